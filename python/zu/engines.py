"""Audio-to-motion engines for hosts that drive them themselves: A2X, Motion and FCA."""
from __future__ import annotations

import ctypes
import os
from typing import NamedTuple, Optional, Tuple, Union

import numpy as np

from . import _arrays
from ._errors import A2XError, FCAError, MotionError
from ._handle import Handle
from ._native import lib, text
from .encoder import use_engine_speech_encoder

PathLike = Union[str, "os.PathLike[str]"]
_ROW = _arrays.KP_FLOATS


class MotionFrames(NamedTuple):
    """Frames pulled from an engine: per frame the source frame index, its source keypoints xs and
    the driven keypoints xd (63 floats each), and for the a2x engine the width value wn."""

    idx: np.ndarray  #: (n,) int32
    xs: np.ndarray   #: (n, 63) float32
    xd: np.ndarray   #: (n, 63) float32
    wn: Optional[np.ndarray] = None  #: (n,) float32, a2x only


def _frames_for(n_samples: int) -> int:
    return -(-n_samples // _arrays.SAMPLES_PER_FRAME)


class _StreamingEngine(Handle):
    """What the two streaming engines share: push, finish, pull, total, reset."""

    _push = _finish = _avail = _total = _nt = _reset = _eager = _destroy = ""

    def _release(self, ptr: int) -> None:
        getattr(lib(), self._destroy)(ptr)

    def _last(self) -> str:
        return text(getattr(lib(), self._last_error_fn)())

    def push(self, samples: object, rate: int = _arrays.SAMPLE_RATE) -> None:
        """Appends mono 16 kHz speech (float, or int16 scaled by 1/32768)."""
        audio = _arrays.pcm_float(samples, f"{type(self).__name__}.push", rate)
        with self._use() as ptr:
            if not getattr(lib(), self._push)(ptr, _arrays.pointer(audio, ctypes.c_float), audio.size):
                raise self._failure(f"{self._push} refused the samples")

    def finish(self) -> None:
        """Marks the end of the stream: the remaining frames become available."""
        with self._use() as ptr:
            getattr(lib(), self._finish)(ptr)

    def available(self) -> int:
        """Frames ready to pull now (may advance the computation by one step)."""
        with self._use() as ptr:
            n = getattr(lib(), self._avail)(ptr)
            message = self._last()
        if message:
            raise self._error(message)
        return n

    @property
    def total(self) -> Optional[int]:
        """None before finish(), then the stream's frame count."""
        with self._use() as ptr:
            n = getattr(lib(), self._total)(ptr)
        return None if n < 0 else n

    @property
    def nt(self) -> int:
        """Rows of the engine's base keypoint table."""
        with self._use() as ptr:
            return getattr(lib(), self._nt)(ptr)

    def reset(self, start: int = -1, direction: int = 1, loop: bool = True) -> None:
        """New utterance on the same networks: drops pending samples and frames."""
        with self._use() as ptr:
            getattr(lib(), self._reset)(ptr, int(start), int(direction), 1 if loop else 0)
            message = self._last()
        if message:
            raise self._error(message)

    def set_eager(self, eager: int) -> None:
        """Speculative frames from partial audio (the a2x engine records it only)."""
        with self._use() as ptr:
            getattr(lib(), self._eager)(ptr, int(eager))

    def _pull_into(self, ptr: int, idx: np.ndarray, xs: np.ndarray, xd: np.ndarray,
                   wn: Optional[np.ndarray]) -> int:
        raise NotImplementedError  # pragma: no cover

    def pull(self, max_frames: Optional[int] = None) -> MotionFrames:
        """Up to ``max_frames`` ready frames (all that are ready when None)."""
        limit = self.available() if max_frames is None else int(max_frames)
        if limit < 0:
            raise ValueError(f"pull: max_frames must be >= 0, got {max_frames}")
        idx = np.zeros(limit, np.int32)
        xs = np.zeros((limit, _ROW), np.float32)
        xd = np.zeros((limit, _ROW), np.float32)
        wn = np.zeros(limit, np.float32) if isinstance(self, A2X) else None
        if limit == 0:
            return MotionFrames(idx, xs, xd, wn)
        with self._use() as ptr:
            n = self._pull_into(ptr, idx, xs, xd, wn)
            message = self._last()
        if n == 0 and message:
            raise self._error(message)
        return MotionFrames(idx[:n].copy(), xs[:n].copy(), xd[:n].copy(), None if wn is None else wn[:n].copy())


class A2X(_StreamingEngine):
    """The streaming audio-to-expression engine of an engine directory (``zu_a2x_*``).

    Frames come out in whole blocks of 8 once their look-ahead has arrived. The speech encoder is
    ``$W2V_ONNX``, else the directory's ``w2v8.onnx``. One thread at a time."""

    _kind = "a2x engine"
    _error = A2XError
    _last_error_fn = "zu_a2x_last_error"
    _push, _finish, _avail, _total, _nt = "zu_a2x_push", "zu_a2x_finish", "zu_a2x_avail", "zu_a2x_total", "zu_a2x_nt"
    _reset, _eager, _destroy = "zu_a2x_reset", "zu_a2x_set_eager", "zu_a2x_destroy"

    def __init__(self, engine_dir: PathLike, threads: int = 0) -> None:
        super().__init__()
        if not os.path.exists(os.fspath(engine_dir)):
            raise FileNotFoundError(f"zu.A2X: no engine at {os.fspath(engine_dir)}")
        use_engine_speech_encoder(os.fspath(engine_dir))
        self._adopt(lib().zu_a2x_create(os.fsencode(os.fspath(engine_dir)), int(threads)), "zu_a2x_create failed")

    @property
    def has_width(self) -> bool:
        """True when the encoder has a width (wn) output."""
        with self._use() as ptr:
            return bool(lib().zu_a2x_width(ptr))

    def _pull_into(self, ptr: int, idx: np.ndarray, xs: np.ndarray, xd: np.ndarray,
                   wn: Optional[np.ndarray]) -> int:
        assert wn is not None
        return lib().zu_a2x_pull_wn(ptr, _arrays.pointer(idx, ctypes.c_int), _arrays.pointer(xs, ctypes.c_float),
                                    _arrays.pointer(xd, ctypes.c_float), _arrays.pointer(wn, ctypes.c_float), idx.size)

    def deltas(self, samples: object, rate: int = _arrays.SAMPLE_RATE) -> np.ndarray:
        """Offline: one row of 63 keypoint deltas per frame of a whole clip, (T, 63) float32."""
        return self._offline(samples, rate, with_width=False)[0]

    def deltas_wn(self, samples: object, rate: int = _arrays.SAMPLE_RATE) -> Tuple[np.ndarray, np.ndarray]:
        """Offline deltas (T, 63) and the width values (T,)."""
        rows, wn = self._offline(samples, rate, with_width=True)
        assert wn is not None
        return rows, wn

    def _offline(self, samples: object, rate: int, with_width: bool) -> Tuple[np.ndarray, Optional[np.ndarray]]:
        audio = _arrays.pcm_float(samples, "A2X.deltas", rate)
        t = _frames_for(audio.size)
        out = np.zeros((t, _ROW), np.float32)
        wn = np.zeros(t, np.float32) if with_width else None
        if t == 0:
            return out, wn
        with self._use() as ptr:
            a, o = _arrays.pointer(audio, ctypes.c_float), _arrays.pointer(out, ctypes.c_float)
            if wn is None:
                n = lib().zu_a2x_deltas(ptr, a, audio.size, o, t)
            else:
                n = lib().zu_a2x_deltas_wn(ptr, a, audio.size, o, _arrays.pointer(wn, ctypes.c_float), t)
            if n == -3:
                raise A2XError("zu_a2x_deltas_wn: this engine's encoder has no width output")
            if n < 0:
                raise self._failure("zu_a2x_deltas failed")
        return out[:n], None if wn is None else wn[:n]


def preload_speech_encoder(path: Optional[PathLike] = None) -> None:
    """Loads the process-wide 8 s speech encoder every a2x engine shares (``path``, else $W2V_ONNX)."""
    if not lib().zu_a2x_preload_w2v(os.fsencode(os.fspath(path)) if path else None):
        raise A2XError(text(lib().zu_a2x_last_error()) or "zu_a2x_preload_w2v failed")


class Motion(_StreamingEngine):
    """The motion engine of a motion directory (``zu_motion_*``). One thread at a time."""

    _kind = "motion engine"
    _error = MotionError
    _last_error_fn = "zu_motion_last_error"
    _push, _finish, _avail = "zu_motion_push", "zu_motion_finish", "zu_motion_avail"
    _total, _nt = "zu_motion_total", "zu_motion_nt"
    _reset, _eager, _destroy = "zu_motion_reset", "zu_motion_set_eager", "zu_motion_destroy"

    def __init__(self, motion_dir: PathLike, threads: int = 0, ep: str = "") -> None:
        super().__init__()
        if not os.path.isdir(os.fspath(motion_dir)):
            raise FileNotFoundError(f"zu.Motion: no engine directory at {os.fspath(motion_dir)}")
        self._adopt(lib().zu_motion_create(os.fsencode(os.fspath(motion_dir)), int(threads), (ep or "").encode()),
                    "zu_motion_create failed")

    def _pull_into(self, ptr: int, idx: np.ndarray, xs: np.ndarray, xd: np.ndarray,
                   wn: Optional[np.ndarray]) -> int:
        return lib().zu_motion_pull(ptr, _arrays.pointer(idx, ctypes.c_int), _arrays.pointer(xs, ctypes.c_float),
                                    _arrays.pointer(xd, ctypes.c_float), idx.size)


class FCA(Handle):
    """FCA deltas of whole utterances (``zu_fca_*``): the 8 s speech encoder and the recurrent
    decoder. One thread at a time."""

    _kind = "FCA engine"
    _error = FCAError
    _last_error_fn = "zu_fca_last_error"

    def __init__(self, encoder: PathLike, decoder: PathLike, threads: int = 0) -> None:
        super().__init__()
        for what, path in (("encoder", encoder), ("decoder", decoder)):
            if not os.path.isfile(os.fspath(path)):
                raise FileNotFoundError(f"zu.FCA: no {what} at {os.fspath(path)}")
        self._adopt(lib().zu_fca_create(os.fsencode(os.fspath(encoder)), os.fsencode(os.fspath(decoder)),
                                        int(threads)), "zu_fca_create failed")

    def _release(self, ptr: int) -> None:
        lib().zu_fca_destroy(ptr)

    def deltas(self, samples: object, rate: int = _arrays.SAMPLE_RATE) -> np.ndarray:
        """One row of 63 keypoint deltas per frame (640 samples) of a whole utterance: (T, 63) float32."""
        audio = _arrays.pcm_float(samples, "FCA.deltas", rate)
        t = _frames_for(audio.size)
        out = np.zeros((t, _ROW), np.float32)
        if t == 0:
            return out
        with self._use() as ptr:
            n = lib().zu_fca_deltas(ptr, _arrays.pointer(audio, ctypes.c_float), audio.size,
                                    _arrays.pointer(out, ctypes.c_float), t)
            if n < 0:
                raise self._failure("zu_fca_deltas failed")
        return out[:n]
