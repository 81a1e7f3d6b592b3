"""Bad input gives one clear Python exception, with the library's message where it has one."""
from __future__ import annotations

import threading
import time

import numpy as np
import pytest

import zu


@pytest.fixture(scope="module")
def ctx(bundle):
    with zu.Context(bundle) as c:
        yield c


KP = np.zeros(63, np.float32)

CONTEXT_CASES = [
    # (name, call, exception, message fragment)
    ("complex keypoints", lambda c: c.render_kp_crop(0, KP.astype(np.complex64), KP), TypeError, "real numbers"),
    ("keypoints of 62", lambda c: c.render_kp_crop(0, KP[:62], KP), ValueError, "shape"),
    ("keypoints 2 x 63", lambda c: c.render_kp_crop(0, np.zeros((2, 63)), KP), ValueError, "shape"),
    ("NaN keypoints", lambda c: c.render_kp_crop(0, KP, np.full(63, np.nan)), ValueError, "NaN"),
    ("frame index past NT", lambda c: c.render_kp_crop(6, KP, KP), IndexError, "out of range"),
    ("negative frame index", lambda c: c.target_frame(-1), IndexError, "out of range"),
    ("float frame index", lambda c: c.target_frame(1.0), TypeError, "integer"),
    ("drive row past the table", lambda c: c.render_drive_crop(10), IndexError, "out of range"),
    ("crop of float64", lambda c: c.paste_crop(0, np.zeros((3, 64, 64))), ValueError, "float32"),
    ("crop of the wrong side", lambda c: c.paste_crop(0, np.zeros((3, 32, 32), np.float32)), ValueError, "shape"),
    ("out of the wrong dtype", lambda c: c.target_frame(0, out=np.zeros((120, 160, 3), np.float32)), ValueError,
     "uint8"),
    ("out too small", lambda c: c.target_frame(0, out=np.zeros((120, 160, 4), np.uint8)), ValueError, "shape"),
    ("out not contiguous", lambda c: c.target_frame(0, out=np.zeros((120, 320, 3), np.uint8)[:, ::2]), ValueError,
     "contiguous"),
    ("out read-only", lambda c: c.target_frame(0, out=_read_only((120, 160, 3))), ValueError, "writeable"),
    ("out a list", lambda c: c.target_frame(0, out=[0] * 10), TypeError, "numpy array"),
]


def _read_only(shape):
    a = np.zeros(shape, np.uint8)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("name,call,exc,fragment", CONTEXT_CASES, ids=[c[0] for c in CONTEXT_CASES])
def test_context_refuses(ctx, name, call, exc, fragment):
    with pytest.raises(exc, match=fragment):
        call(ctx)
    assert ctx.target_frame(0).shape == (120, 160, 3), "the context no longer works after the refusal"


def test_paste_last_before_any_render_carries_the_library_message(bundle):
    with zu.Context(bundle) as c, pytest.raises(zu.ContextError) as e:
        c.paste_last(0)
    assert str(e.value) == "zu_paste_last: bad args / no prior render"


OPEN_CASES = [
    ("missing bundle", lambda b, e: zu.Context(b / "nope"), FileNotFoundError, "no bundle"),
    ("unknown director", lambda b, e: zu.Context(b, model="nope").render_drive_crop(0), zu.ContextError,
     "model_nope.onnx"),
    ("bundle without a manifest", lambda b, e: zu.Context(e), zu.ContextError, "^zu_create: "),
    ("missing engine directory", lambda b, e: zu.Session(zu.Context(b), b / "nope"), FileNotFoundError,
     "no engine directory"),
    ("session on a non-context", lambda b, e: zu.Session(str(b), e), TypeError, "zu.Context"),
    ("FCA without its decoder", lambda b, e: zu.FCA(b / "fca_encoder.onnx", b / "nope.onnx"), FileNotFoundError,
     "decoder"),
    ("FCA on a file that is no network", lambda b, e: zu.FCA(b / "manifest.json", b / "fca_stream.onnx"),
     zu.FCAError, "^zu_fca_create: "),
    ("motion engine on an a2x directory", lambda b, e: zu.Motion(e), zu.MotionError, "^zu_motion_create: "),
    ("stream with a NaN scale", lambda b, e: zu.Stream(b, b / "fca_encoder.onnx", scale=float("nan")), ValueError,
     "finite"),
    ("stream with a negative skip", lambda b, e: zu.Stream(b, b / "fca_encoder.onnx", skip=-1), ValueError, "skip"),
    ("stream on a missing director",
     lambda b, e: zu.Stream(b, b / "fca_encoder.onnx", model="nope").run(np.zeros(1280, np.float32)),
     zu.StreamError, "^zu_stream_run: render/paste failed: .*model_nope.onnx"),
    ("context with too many threads", lambda b, e: zu.Context(b, threads=100000), zu.ContextError, "256"),
    ("FCA with too many threads", lambda b, e: zu.FCA(b / "fca_encoder.onnx", b / "fca_stream.onnx", threads=1000),
     zu.FCAError, "256"),
    ("session with a NaN silence timeout", lambda b, e: zu.Session(zu.Context(b), e, silence_timeout=float("nan")),
     zu.SessionError, "silence_timeout"),
    ("session on an unknown provider", lambda b, e: zu.Session(zu.Context(b), e, ep="bogus"), zu.SessionError,
     "bogus"),
    ("audio file that is missing", lambda b, e: zu.load_audio(b / "nope.wav"), FileNotFoundError, "no such file"),
    ("audio file that is no audio", lambda b, e: zu.load_audio(b / "manifest.json"), zu.AudioError, "manifest.json"),
    ("audio path that is a directory", lambda b, e: zu.load_audio(b), zu.AudioError, "directory"),
]


@pytest.mark.parametrize("name,call,exc,fragment", OPEN_CASES, ids=[c[0] for c in OPEN_CASES])
def test_opening_refuses(bundle, engine, name, call, exc, fragment):
    with pytest.raises(exc, match=fragment):
        call(bundle, engine)


SAMPLE_CASES = [
    ("NaN samples", np.array([0.0, np.nan], np.float32), 16000, ValueError, "NaN"),
    ("infinite samples", np.array([np.inf], np.float64), 16000, ValueError, "NaN or infinite"),
    ("int32 samples", np.zeros(10, np.int32), 16000, TypeError, "int16 or floating"),
    ("stereo samples", np.zeros((10, 2), np.int16), 16000, ValueError, "one channel"),
    ("a 22.05 kHz rate", np.zeros(10, np.int16), 22050, ValueError, "16000 Hz"),
    ("strings", np.array(["a", "b"]), 16000, TypeError, "int16 or floating"),
]


@pytest.mark.parametrize("name,samples,rate,exc,fragment", SAMPLE_CASES, ids=[c[0] for c in SAMPLE_CASES])
def test_samples_are_refused_by_every_family(bundle, engine, name, samples, rate, exc, fragment):
    ctx = zu.Context(bundle)
    with zu.Session(ctx, engine, steady_model="-") as s, \
            zu.FCA(bundle / "fca_encoder.onnx", bundle / "fca_stream.onnx") as fca, \
            zu.Motion(bundle / "motion") as motion, \
            zu.Stream(bundle, bundle / "fca_encoder.onnx") as stream:
        for call in (lambda: s.push(samples, rate=rate), lambda: fca.deltas(samples, rate=rate),
                     lambda: motion.push(samples, rate=rate), lambda: stream.run(samples, rate=rate)):
            with pytest.raises(exc, match=fragment):
                call()
        assert motion.total is None, "a refused push reached the engine"
    ctx.close()


def test_non_contiguous_and_loud_samples_are_taken(bundle):
    """A strided view is copied, floats beyond [-1, 1] are clipped: both are ordinary input."""
    with zu.FCA(bundle / "fca_encoder.onnx", bundle / "fca_stream.onnx") as fca:
        wide = np.zeros(2 * 1280, np.float32)
        wide[::2] = np.sin(np.arange(1280) / 10.0).astype(np.float32)
        np.testing.assert_array_equal(fca.deltas(wide[::2]), fca.deltas(np.ascontiguousarray(wide[::2])))
    loud = zu._arrays.pcm_int16(np.array([1e30, -1e30, 0.5], np.float64), "test")
    assert loud.tolist() == [32767, -32767, 16384]


def test_motion_push_after_finish_carries_the_library_message(bundle):
    with zu.Motion(bundle / "motion") as m:
        m.push(np.zeros(640, np.float32))
        m.finish()
        with pytest.raises(zu.MotionError, match="zu_motion_push: bad args / already finished"):
            m.push(np.zeros(640, np.float32))


def test_closed_handles_raise_and_never_crash(bundle, engine):
    ctx = zu.Context(bundle)
    fca = zu.FCA(bundle / "fca_encoder.onnx", bundle / "fca_stream.onnx")
    a2x = zu.A2X(engine)
    for handle in (ctx, fca, a2x):
        handle.close()
        assert handle.closed
    for call in (lambda: ctx.render_drive_crop(0), lambda: fca.deltas(np.zeros(640, np.float32)),
                 lambda: a2x.push(np.zeros(640, np.float32)), lambda: a2x.total):
        with pytest.raises(zu.ClosedError, match="closed"):
            call()


def test_a_second_thread_on_a_busy_handle_is_refused(bundle, speech):
    """One handle, one thread at a time: the second thread gets BusyError, the first is not hurt."""
    clip = np.concatenate([speech] * 6)
    with zu.FCA(bundle / "fca_encoder.onnx", bundle / "fca_stream.onnx") as fca:
        result = {}

        def long_call() -> None:
            result["rows"] = fca.deltas(clip)

        t = threading.Thread(target=long_call)
        t.start()
        while fca._active == 0 and t.is_alive():  # until the worker is inside its call
            time.sleep(0.0005)
        refused = None
        try:
            fca.deltas(np.zeros(640, np.float32))
        except zu.BusyError as e:
            refused = e
        t.join()
        assert refused is not None, "the second thread was never refused while the first call ran"
        assert "another thread" in str(refused)
        assert result["rows"].shape == (-(-clip.size // 640), 63)
