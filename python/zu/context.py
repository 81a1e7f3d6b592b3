"""Bundle contexts: render face crops, paste them into driver frames, fetch driver frames."""
from __future__ import annotations

import ctypes
import os
import weakref
from typing import TYPE_CHECKING, Optional, Union

import numpy as np

from . import _arrays
from ._errors import ContextError
from ._handle import Handle
from ._native import lib

if TYPE_CHECKING:
    from .session import Session

PathLike = Union[str, "os.PathLike[str]"]


def _encode(path: PathLike) -> bytes:
    return os.fsencode(os.fspath(path))


class Context(Handle):
    """One opened identity bundle (``zu_create``).

    ``bundle`` is a bundle directory, a ``.zubundle`` path or a container; ``model`` the director
    member ``model_<model>.onnx``; ``threads`` 0 lets the engine choose; ``ep`` "" is the CPU
    provider, "neon" the native backend. A context serves one thread at a time (a second thread
    gets :class:`~zu.BusyError`); while a :class:`~zu.Session` is open on it, the session owns it and
    the frame operations here are refused.

    Renders and pastes return arrays that own their memory; ``out=`` fills a caller's array.
    """

    _kind = "context"
    _error = ContextError
    _last_error_fn = "zu_last_error"

    def __init__(self, bundle: PathLike, model: str = "render", threads: int = 0, ep: str = "") -> None:
        super().__init__()
        if not os.path.exists(os.fspath(bundle)):
            raise FileNotFoundError(f"zu.Context: no bundle at {os.fspath(bundle)}")
        self.bundle: str = os.fspath(bundle)
        self.model: str = model
        self.threads: int = int(threads)
        self.ep: str = ep or ""
        self._sessions: "weakref.WeakSet[Session]" = weakref.WeakSet()
        self._adopt(lib().zu_create(_encode(bundle), model.encode(), self.threads, self.ep.encode()),
                    "zu_create failed")
        c = lib()
        ptr = self._ptr
        self.width: int = c.zu_width(ptr)
        self.height: int = c.zu_height(ptr)
        self.nt: int = c.zu_nt(ptr)
        self.crop: int = c.zu_crop(ptr)
        self.drive_frames: int = c.zu_drive_frames(ptr)

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self.width}x{self.height}, nt={self.nt}, crop={self.crop}"
        return f"zu.Context({self.bundle!r}, model={self.model!r}, {state})"

    @property
    def frame_shape(self) -> tuple:
        """(height, width, 3): the shape of a full RGB frame."""
        return (self.height, self.width, 3)

    @property
    def crop_shape(self) -> tuple:
        """(3, crop, crop): the shape of a rendered crop (R, G, B planes of floats, nominally 0..1)."""
        return (3, self.crop, self.crop)

    def _release(self, ptr: int) -> None:
        lib().zu_destroy(ptr)

    def _before_close(self) -> None:
        for session in list(self._sessions):
            session.close()

    def _frame_op(self):
        if any(not s.closed for s in list(self._sessions)):
            raise ContextError("a session is open on this context and owns its renderer, compositor and cursor; "
                               "close the session first")
        return self._use()

    def _fail(self, fallback: str) -> ContextError:
        return self._failure(fallback)  # type: ignore[return-value]

    # ---- renders ------------------------------------------------------------------------------

    def _crop_copy(self, crop: Optional["ctypes._Pointer[ctypes.c_float]"], out: Optional[np.ndarray],
                   what: str) -> np.ndarray:
        if not crop:
            raise self._fail(f"{what} failed")
        dest = _arrays.output(out, self.crop_shape, np.float32, what)
        ctypes.memmove(dest.ctypes.data, crop, dest.nbytes)
        return dest

    def render_kp_crop(self, i: int, xs: object, xd: object, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Renders identity frame ``i`` from source keypoints ``xs`` and driven keypoints ``xd``
        ((63,) or (21, 3)); returns the crop as a (3, crop, crop) float32 array."""
        i = _arrays.index(i, self.nt, "frame index")
        src = _arrays.keypoints(xs, "xs")
        drv = _arrays.keypoints(xd, "xd")
        with self._frame_op() as ptr:
            crop = lib().zu_render_kp_crop(ptr, i, _arrays.pointer(src, ctypes.c_float),
                                           _arrays.pointer(drv, ctypes.c_float))
            return self._crop_copy(crop, out, "zu_render_kp_crop")

    def render_drive_crop(self, d: int, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Renders drive-table row ``d`` (identity frame si[d]); returns a (3, crop, crop) float32 crop."""
        d = _arrays.index(d, self.drive_frames, "drive frame")
        with self._frame_op() as ptr:
            return self._crop_copy(lib().zu_render_drive_crop(ptr, d), out, "zu_render_drive_crop")

    def render_kp_rgba(self, i: int, xs: object, xd: object, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Renders, pastes into driver frame ``i`` and returns the (H, W, 4) uint8 RGBA frame."""
        i = _arrays.index(i, self.nt, "frame index")
        src = _arrays.keypoints(xs, "xs")
        drv = _arrays.keypoints(xd, "xd")
        dest = _arrays.output(out, (self.height, self.width, 4), np.uint8, "render_kp_rgba")
        with self._frame_op() as ptr:
            ok = lib().zu_render_kp_rgba(ptr, i, _arrays.pointer(src, ctypes.c_float),
                                         _arrays.pointer(drv, ctypes.c_float),
                                         _arrays.pointer(dest, ctypes.c_uint8), dest.nbytes)
            if not ok:
                raise self._fail("zu_render_kp_rgba failed")
        return dest

    def render_drive_rgba(self, d: int, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Renders drive row ``d`` and pastes it into driver frame si[d]: an (H, W, 4) uint8 frame."""
        d = _arrays.index(d, self.drive_frames, "drive frame")
        dest = _arrays.output(out, (self.height, self.width, 4), np.uint8, "render_drive_rgba")
        with self._frame_op() as ptr:
            if not lib().zu_render_drive_rgba(ptr, d, _arrays.pointer(dest, ctypes.c_uint8), dest.nbytes):
                raise self._fail("zu_render_drive_rgba failed")
        return dest

    # ---- pastes and driver frames ------------------------------------------------------------

    def paste_crop(self, i: int, crop: np.ndarray, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Pastes a (3, crop, crop) float32 crop into driver frame ``i``: an (H, W, 3) uint8 frame."""
        i = _arrays.index(i, self.nt, "frame index")
        crop_array = np.asarray(crop)
        if crop_array.dtype != np.float32 or crop_array.shape != self.crop_shape:
            raise ValueError(f"paste_crop: crop must be a float32 array of shape {self.crop_shape}, "
                             f"got a {crop_array.dtype} array of shape {crop_array.shape}")
        crop_array = np.ascontiguousarray(crop_array)
        dest = _arrays.output(out, self.frame_shape, np.uint8, "paste_crop")
        with self._frame_op() as ptr:
            if not lib().zu_paste_crop(ptr, i, _arrays.pointer(crop_array, ctypes.c_float),
                                       _arrays.pointer(dest, ctypes.c_uint8), dest.nbytes):
                raise self._fail("zu_paste_crop failed")
        return dest

    def _lent_frame(self, entry: str, i: int, out: Optional[np.ndarray]) -> np.ndarray:
        """Copies the frame a C entry point lends for identity frame ``i`` into an owned array."""
        i = _arrays.index(i, self.nt, "frame index")
        dest = _arrays.output(out, self.frame_shape, np.uint8, entry)
        with self._frame_op() as ptr:
            frame = getattr(lib(), entry)(ptr, i)
            if not frame:
                raise self._fail(f"{entry} failed")
            ctypes.memmove(dest.ctypes.data, frame, dest.nbytes)
        return dest

    def paste_last(self, i: int, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Pastes the most recent render into driver frame ``i``: an (H, W, 3) uint8 frame."""
        return self._lent_frame("zu_paste_last", i, out)

    def target_frame(self, i: int, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Driver frame ``i`` as an (H, W, 3) uint8 array."""
        return self._lent_frame("zu_target_frame", i, out)
