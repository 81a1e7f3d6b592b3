"""The engines and the offline stream through the package give the C host's rows and frames."""
from __future__ import annotations

import os

import numpy as np
import pytest

import zu
from conftest import run


@pytest.fixture(scope="module")
def pcm_file(speech, tmp_path_factory):
    path = tmp_path_factory.mktemp("pcm") / "speech.f32"
    (speech.astype(np.float32) / np.float32(32768.0)).tofile(path)
    return path


def _rows(path) -> np.ndarray:
    return np.fromfile(path, np.float32).reshape(-1, 63)


def test_load_audio_resamples_the_demo_speech(speech_wav, speech):
    assert speech.dtype == np.int16 and speech.ndim == 1
    import wave
    with wave.open(str(speech_wav)) as w:
        seconds = w.getnframes() / w.getframerate()
        assert w.getframerate() != 16000, "the fixture should be at espeak-ng's own rate"
    assert abs(speech.size / 16000 - seconds) < 0.02
    assert np.abs(speech).max() > 1000


def test_load_audio_without_pyav_uses_the_ffmpeg_program(speech_wav, speech):
    from zu.audio import _with_ffmpeg_program
    via_program = _with_ffmpeg_program(str(speech_wav), 16000)
    assert via_program.dtype == np.int16 and abs(via_program.size - speech.size) <= 16
    n = min(via_program.size, speech.size)
    assert np.abs(via_program[:n].astype(np.int32) - speech[:n]).max() <= 64


def test_fca_rows_are_the_c_hosts(bundle, pcm_file, c_oracle, tmp_path, speech):
    run([c_oracle, "fca", bundle / "fca_encoder.onnx", bundle / "fca_stream.onnx", pcm_file, tmp_path / "rows"])
    with zu.FCA(bundle / "fca_encoder.onnx", bundle / "fca_stream.onnx") as fca:
        rows = fca.deltas(speech)
        assert fca.deltas(np.zeros(0, np.float32)).shape == (0, 63)
    assert rows.shape == (-(-speech.size // 640), 63)
    assert rows.tobytes() == _rows(tmp_path / "rows").tobytes()


@pytest.mark.parametrize("family", ["a2x", "motion"])
def test_streaming_engine_rows_are_the_c_hosts(family, bundle, engine, pcm_file, c_oracle, tmp_path, speech):
    where = engine if family == "a2x" else bundle / "motion"
    run([c_oracle, family, where, pcm_file, tmp_path], env={**os.environ, "W2V_ONNX": str(engine / "w2v8.onnx")})
    cls = zu.A2X if family == "a2x" else zu.Motion
    with cls(where) as eng:
        assert eng.total is None
        half = speech.size // 2
        eng.push(speech[:half])  # int16 is scaled by 1/32768, as the oracle's floats
        eng.push(speech[half:].astype(np.float32) / np.float32(32768.0))
        eng.finish()
        total = eng.total
        got = []
        while sum(len(g.idx) for g in got) < total:
            frames = eng.pull()
            assert len(frames.idx) > 0, "the engine stalled before its total"
            got.append(frames)
    idx = np.concatenate([g.idx for g in got])
    xs = np.concatenate([g.xs for g in got])
    xd = np.concatenate([g.xd for g in got])
    assert total == -(-speech.size // 640) and len(idx) == total
    assert idx.tobytes() == (tmp_path / "idx.i32").read_bytes()
    assert xs.tobytes() == (tmp_path / "xs.f32").read_bytes()
    assert xd.tobytes() == (tmp_path / "xd.f32").read_bytes()
    assert not np.array_equal(xs, xd), "the engine moved nothing"
    if family == "a2x":
        assert np.concatenate([g.wn for g in got]).tobytes() == (tmp_path / "wn.f32").read_bytes()


def test_a2x_offline_deltas_cover_the_clip(engine, speech):
    with zu.A2X(engine) as a2x:
        rows = a2x.deltas(speech)
    assert rows.shape == (-(-speech.size // 640), 63) and np.isfinite(rows).all() and rows.any()


def test_stream_frames_are_the_c_hosts_in_order(bundle, pcm_file, c_oracle, tmp_path, speech):
    encoder = bundle / "fca_encoder.onnx"
    run([c_oracle, "stream", bundle, encoder, pcm_file, tmp_path / "frames.rgb"])
    expected = np.fromfile(tmp_path / "frames.rgb", np.uint8).reshape(-1, 120, 160, 3)
    frames = list(zu.stream(bundle, speech, encoder))
    assert len(frames) == zu.Stream.frame_count(speech.size) == len(expected)
    for k, (got, want) in enumerate(zip(frames, expected)):
        assert got.tobytes() == want.tobytes(), f"frame {k} differs from the C host's"


def test_stream_skip_callback_road_and_early_exit(bundle, speech):
    encoder = bundle / "fca_encoder.onnx"
    with zu.Stream(bundle, encoder, skip=3) as s:
        seen = []
        n = s.run(speech, lambda i, f: seen.append((i, f.flags.writeable, f.sum())))
        assert n == len(seen) == zu.Stream.frame_count(speech.size, 3)
        assert [i for i, _, _ in seen] == list(range(n)) and not any(w for _, w, _ in seen)
        it = s.frames(speech)
        first = next(it)
        it.close()  # leaves early: the stream finishes the clip and is free again
        again = list(s.frames(speech[:640 * 5]))
        assert len(again) == 2 and first.shape == (120, 160, 3)


def test_stream_callback_exception_reaches_the_caller(bundle, speech):
    def boom(i, frame):
        raise KeyError("from the callback")
    with zu.Stream(bundle, bundle / "fca_encoder.onnx") as s, pytest.raises(KeyError, match="from the callback"):
        s.run(speech[:6400], boom)
