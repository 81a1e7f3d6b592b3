"""The offline stream runner: a whole clip of speech to finished frames, in order."""
from __future__ import annotations

import ctypes
import os
import queue
import threading
from typing import Callable, Iterator, Optional, Union

import numpy as np

from . import _arrays
from ._errors import StreamError
from ._handle import Handle
from ._native import STREAM_FRAME_FN, lib
from .context import Context

PathLike = Union[str, "os.PathLike[str]"]
FrameCallback = Callable[[int, np.ndarray], None]
_DONE = object()


class Stream(Handle):
    """An offline stream on a bundle (``zu_stream_create_director``): the director
    "model_<model>.onnx" on backend ``ep`` ("" CPU, "neon" the native backend), the FCA engine
    (``encoder`` and the bundle's "fca_stream.onnx") and the bundle's target keypoints.

    ``skip`` frames at the start of every clip are computed but not delivered; every delta is
    multiplied by ``scale``. One run at a time; a stream serves one thread at a time.
    """

    _kind = "stream"
    _error = StreamError
    _last_error_fn = "zu_stream_last_error"

    def __init__(self, bundle: PathLike, encoder: PathLike, threads: int = 0, skip: int = 0,
                 scale: float = 1.0, model: str = "render", ep: str = "") -> None:
        super().__init__()
        for what, path in (("bundle", bundle), ("encoder", encoder)):
            if not os.path.exists(os.fspath(path)):
                raise FileNotFoundError(f"zu.Stream: no {what} at {os.fspath(path)}")
        if int(skip) < 0:
            raise ValueError(f"zu.Stream: skip must be >= 0, got {skip}")
        if not np.isfinite(scale):
            raise ValueError(f"zu.Stream: scale must be finite, got {scale}")
        self.bundle = os.fspath(bundle)
        self._adopt(lib().zu_stream_create_director(os.fsencode(self.bundle), os.fsencode(os.fspath(encoder)),
                                                    model.encode(), int(threads), (ep or "").encode(), int(skip),
                                                    float(scale)), "zu_stream_create failed")
        self.width: int = lib().zu_stream_width(self._ptr)
        self.height: int = lib().zu_stream_height(self._ptr)

    def _release(self, ptr: int) -> None:
        lib().zu_stream_destroy(ptr)

    @staticmethod
    def frame_count(n_samples: int, skip: int = 0) -> int:
        """Frames a clip of n_samples delivers: ceil(n / 640) - skip, at least 0."""
        return max(0, -(-n_samples // _arrays.SAMPLES_PER_FRAME) - skip)

    def run(self, pcm: object, on_frame: Optional[FrameCallback] = None, rate: int = _arrays.SAMPLE_RATE) -> int:
        """Renders a clip (mono 16 kHz, int16 or float) and calls ``on_frame(index, frame)`` for every
        frame, in order, on this thread. ``frame`` is a read-only (H, W, 3) uint8 view of the
        engine's buffer, valid only during the call: copy what you keep. Returns the frame count."""
        audio = _arrays.pcm_float(pcm, "Stream.run", rate)
        shape = (self.height, self.width, 3)
        failure: list = []

        def deliver(_user: Optional[int], index: int, rgb: "ctypes._Pointer[ctypes.c_uint8]", width: int,
                    height: int) -> int:
            if failure or on_frame is None:
                return 0
            try:
                view = np.ctypeslib.as_array(rgb, shape)
                view.flags.writeable = False
                on_frame(index, view)
            except BaseException as e:  # noqa: BLE001 - carried out of the C callback, raised below
                failure.append(e)
            return 0

        callback = STREAM_FRAME_FN(deliver)
        with self._use() as ptr:
            n = lib().zu_stream_run(ptr, _arrays.pointer(audio, ctypes.c_float), audio.size, callback, None)
            if n < 0:
                raise self._failure("zu_stream_run failed")
        if failure:
            raise failure[0]
        return n

    def frames(self, pcm: object, rate: int = _arrays.SAMPLE_RATE, lookahead: int = 2) -> Iterator[np.ndarray]:
        """Yields every frame of a clip, in order, as an (H, W, 3) uint8 array the caller owns.

        The clip renders on a worker thread while the caller consumes; at most ``lookahead`` frames
        wait between them. Leaving the loop early discards the remaining frames (the clip still
        renders to its end before the stream is free again)."""
        audio = _arrays.pcm_float(pcm, "Stream.frames", rate)
        handoff: "queue.Queue[object]" = queue.Queue(maxsize=max(1, lookahead))
        stop = threading.Event()

        def keep(index: int, frame: np.ndarray) -> None:
            if stop.is_set():
                return
            copy = frame.copy()
            while not stop.is_set():
                try:
                    handoff.put(copy, timeout=0.05)
                    return
                except queue.Full:
                    continue

        def work() -> None:
            try:
                self.run(audio, keep)
                result: object = _DONE
            except BaseException as e:  # noqa: BLE001 - handed to the consuming thread
                result = e
            while True:
                try:
                    handoff.put(result, timeout=0.05)
                    return
                except queue.Full:
                    if stop.is_set():
                        _drain(handoff)

        worker = threading.Thread(target=work, name="zu-stream", daemon=True)
        worker.start()
        try:
            while True:
                item = handoff.get()
                if item is _DONE:
                    return
                if isinstance(item, BaseException):
                    raise item
                yield item  # type: ignore[misc]
        finally:
            stop.set()
            _drain(handoff)
            worker.join()


def _drain(q: "queue.Queue[object]") -> None:
    try:
        while True:
            q.get_nowait()
    except queue.Empty:
        pass


def stream(bundle: Union[Context, PathLike], pcm: object, fca_encoder: PathLike, skip: int = 0, scale: float = 1.0,
           threads: int = 0, rate: int = _arrays.SAMPLE_RATE, model: Optional[str] = None,
           ep: Optional[str] = None) -> Iterator[np.ndarray]:
    """Renders a whole clip offline and yields its frames in order ((H, W, 3) uint8 each).

    ``bundle`` is a bundle path or a :class:`~zu.Context` (its bundle is opened again by the
    stream with the context's director and backend unless ``model`` / ``ep`` say otherwise). The
    stream is created for this clip and released when the loop ends."""
    ctx = bundle if isinstance(bundle, Context) else None
    path = ctx.bundle if ctx else bundle
    model = model or (ctx.model if ctx else "render")
    ep = ep if ep is not None else (ctx.ep if ctx else "")
    audio = _arrays.pcm_float(pcm, "zu.stream", rate)
    with Stream(path, fca_encoder, threads=threads, skip=skip, scale=scale, model=model, ep=ep) as s:
        yield from s.frames(audio)
