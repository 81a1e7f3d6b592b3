"""Contexts through the package give the same bytes as the C interface used from C."""
from __future__ import annotations

import numpy as np
import pytest

import zu
from conftest import run


@pytest.fixture()
def ctx(bundle):
    with zu.Context(bundle) as c:
        yield c


def _keypoints(seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((21, 3)) * 0.05).astype(np.float32)


def test_facts_match_the_kit(ctx):
    assert (ctx.width, ctx.height, ctx.nt, ctx.crop, ctx.drive_frames) == (160, 120, 6, 64, 10)
    assert ctx.frame_shape == (120, 160, 3) and ctx.crop_shape == (3, 64, 64)


def test_render_and_paste_are_the_c_hosts_bytes(ctx, bundle, c_oracle, tmp_path):
    xs = _keypoints(1)
    xd = xs + _keypoints(2) * 0.2
    xs.tofile(tmp_path / "xs.f32")
    xd.tofile(tmp_path / "xd.f32")
    run([c_oracle, "kp", bundle, 3, tmp_path / "xs.f32", tmp_path / "xd.f32", tmp_path])
    crop = ctx.render_kp_crop(3, xs, xd.reshape(63))
    frame = ctx.paste_crop(3, crop)
    assert crop.shape == (3, 64, 64) and crop.dtype == np.float32
    assert crop.tobytes() == (tmp_path / "crop.f32").read_bytes()
    assert frame.shape == (120, 160, 3) and frame.dtype == np.uint8
    assert frame.tobytes() == (tmp_path / "paste.u8").read_bytes()


def test_drive_renders_are_the_c_hosts_bytes(ctx, bundle, c_oracle, tmp_path):
    run([c_oracle, "drive", bundle, 7, tmp_path])
    assert ctx.render_drive_crop(7).tobytes() == (tmp_path / "crop.f32").read_bytes()
    assert ctx.render_drive_rgba(7).tobytes() == (tmp_path / "rgba.u8").read_bytes()


def test_returned_arrays_own_their_memory(ctx):
    first = ctx.render_drive_crop(0)
    kept = first.copy()
    second = ctx.render_drive_crop(5)
    assert not np.array_equal(kept, second), "two drive rows rendered alike: the check below would prove nothing"
    np.testing.assert_array_equal(first, kept)
    assert first.flags.owndata and first.flags.writeable
    frame0 = ctx.target_frame(0)
    ctx.target_frame(1)
    assert frame0.flags.owndata


def test_out_arrays_are_filled_in_place(ctx):
    out = np.zeros(ctx.frame_shape, np.uint8)
    crop = ctx.render_drive_crop(2)
    got = ctx.paste_crop(2, crop, out=out)
    assert got is out and out.any()
    np.testing.assert_array_equal(out, ctx.paste_crop(2, crop))
    last = ctx.paste_last(2)
    np.testing.assert_array_equal(last, out)
    rgba = np.zeros((ctx.height, ctx.width, 4), np.uint8)
    assert ctx.render_drive_rgba(2, out=rgba) is rgba
    np.testing.assert_array_equal(rgba[..., :3], ctx.paste_crop(ctx_index_of_drive(ctx, 2), crop))
    assert (rgba[..., 3] == 255).all()


def ctx_index_of_drive(ctx, d: int) -> int:
    """The identity frame drive row d pastes into: the one whose driver frame the RGBA form used."""
    crop = ctx.render_drive_crop(d)
    rgba = ctx.render_drive_rgba(d)
    for i in range(ctx.nt):
        if np.array_equal(ctx.paste_crop(i, crop), rgba[..., :3]):
            return i
    raise AssertionError(f"drive row {d} pasted into no identity frame")


def test_target_frame_is_the_driver_frame_under_the_paste(ctx):
    frame = ctx.target_frame(4)
    pasted = ctx.paste_crop(4, ctx.render_drive_crop(0))
    differs = (frame != pasted).any(axis=2)
    assert differs.any(), "the paste changed nothing"
    assert not differs.all(), "the paste covered the whole frame: the driver frame is not under it"


def test_prior_and_member_queries(bundle):
    resolved = zu.resolve_bundle(bundle)
    assert resolved.rstrip("/").endswith("bundle")
    assert zu.resolve_member(bundle, "mask_512.u8").endswith("mask_512.u8")
    assert zu.resolve_member(bundle, "no_such_member.bin") is None
    with pytest.raises(zu.PriorError):
        zu.Prior(bundle)  # the kit's prior is raw halfs, not video-coded


def test_prior_rows_of_a_video_coded_prior(kit_root):
    from conftest import KIT, PYTHON, _place_once
    hevc = _place_once(kit_root / "hevc_bundle", lambda d: run(
        [PYTHON, KIT / "bundlekit.py", d, "--nt", "4", "--crop", "64", "--width", "160", "--height", "120",
         "--frames", "4", "--prior", "hevc"]))
    with zu.Prior(hevc) as prior:
        assert prior.row_bytes == 64 * 64 * 3 * 2 and prior.backend
        rows = [prior.row(i) for i in range(4)]
    assert all(r.shape == (64, 64, 3) and r.dtype == np.float16 for r in rows)
    assert np.isfinite(np.stack(rows).astype(np.float32)).all()
    assert not np.array_equal(rows[0], rows[3])
