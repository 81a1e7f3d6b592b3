"""Teeth members, the borrow's refusals and the library's log lines through the package."""
from __future__ import annotations

import json
import logging
import time

import numpy as np
import pytest

import zu

STAMP = {"canvas_w": 64, "canvas_h": 64, "window_x0": 16, "window_y0": 24, "window_w": 32, "window_h": 16,
         "pad": 4, "band_r0": 2, "band_r1": 14, "band_c0": 4, "band_c1": 28, "shift_margin": 2}


@pytest.fixture()
def teeth_bundle(tmp_path):
    manifest = {"zezezod": {"geometry": STAMP, "bank_container": "mov", "bank_pix_fmt": "rgb24"}}
    sidecar = {"format": "zezezod_bank.v1", "geometry": STAMP, "n_donors": 3, "track_order": [2, 0, 1],
               "cent": [[30.5, 31.0], [32.0, 33.5], [29.0, 30.0]], "aperture": [0.1, 0.2, 0.3],
               "c_canon": [31.0, 32.0], "codec": {"codec": "h264", "pix_fmt": "yuv444p"}}
    (tmp_path / "manifest.json").write_text(json.dumps(manifest))
    (tmp_path / "zezezod_bank.v1.mp4").write_bytes(b"track")
    (tmp_path / "zezezod_bank.v1.json").write_text(json.dumps(sidecar))
    (tmp_path / "zezezod_head.v1.pt").write_bytes(b"PK-head-bytes")
    (tmp_path / "zezezod_head.v1.json").write_text('{"retrieval": {}}')
    return tmp_path


def test_carriage_and_members(teeth_bundle, bundle):
    assert zu.slot_keys() == ["bank_track", "bank_sidecar", "head_weights", "head_config"]
    with zu.TeethCarriage(teeth_bundle) as c:
        assert c.complete and c.declared and c.missing == []
        assert c.path("bank_track") == str(teeth_bundle / "zezezod_bank.v1.mp4")
    with zu.TeethCarriage(bundle) as c:
        assert not c.complete and c.missing == zu.slot_keys()
    with zu.TeethMembers(teeth_bundle) as m:
        assert m.n_donors == 3 and (m.band_h, m.band_w) == (16, 28)
        np.testing.assert_array_equal(m.cent, [[30.5, 31.0], [32.0, 33.5], [29.0, 30.0]])
        np.testing.assert_array_equal(m.aperture, [0.1, 0.2, 0.3])
        assert m.c_canon.tolist() == [31.0, 32.0] and m.stamp.tolist() == list(STAMP.values())
        assert m.head_pt == b"PK-head-bytes" and m.bank_packing == "rgb24_frames" and m.bank_codec == "h264"
        assert m.band_bytes == 3 * 16 * 28 * 3
        track = np.stack([np.full((16, 28, 3), k, np.uint8) for k in range(3)])  # frame k is donor order[k]
        bank = m.reorder(track)
        assert [int(bank[d, 0, 0, 0]) for d in range(3)] == [1, 2, 0]
        with pytest.raises(ValueError, match="bytes"):
            m.reorder(track[:2])


def test_members_of_a_bundle_without_teeth_are_refused(bundle):
    with pytest.raises(zu.TeethError) as e:
        zu.TeethMembers(bundle)
    assert "bank" in str(e.value) or "teeth" in str(e.value)


def test_attach_refusal_reaches_the_caller_and_the_session_goes_on(bundle, engine, teeth_bundle):
    with zu.TeethMembers(teeth_bundle) as m, zu.Context(bundle) as ctx:
        s = zu.Session(ctx, engine, steady_model="-")
        bank = np.zeros((3, 16, 28, 3), np.uint8)
        with pytest.raises(zu.TeethError) as e:
            s.attach_teeth(m, bank)  # the head weights are no archive
        assert str(e.value)
        assert s.teeth.state in (0, -1)
        with pytest.raises(ValueError, match="bank holds"):
            s.attach_teeth(m, bank[:2])
        assert s.wait_ready(60)
        deadline = time.monotonic() + 10
        while s.pull() is None:
            assert time.monotonic() < deadline, "the session delivered no frame after the refused attach"
            time.sleep(0.005)


def test_log_lines_reach_python_logging(bundle, caplog):
    with caplog.at_level(logging.INFO, logger="zu"):
        zu.log_to_logging()
        try:
            with zu.Context(bundle, threads=0) as ctx:
                ctx.render_drive_crop(0)  # the first render logs how the director was built
        finally:
            zu.set_log_callback(None)
    lines = [r.getMessage() for r in caplog.records if r.name == "zu"]
    assert any(line.startswith("[zu] director") for line in lines), lines


def test_version_and_system_info():
    assert zu.version() == "0.1.0"
    info = zu.system_info()
    assert "onnxruntime" in info and "simd" in info
