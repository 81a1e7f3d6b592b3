"""Bundle paths, members and the video-coded warp prior."""
from __future__ import annotations

import ctypes
import os
from typing import Optional, Union

import numpy as np

from . import _arrays
from ._errors import PriorError
from ._handle import Handle
from ._native import lib, text

PathLike = Union[str, "os.PathLike[str]"]
_PATH_CAP = 4096


def resolve_bundle(path: PathLike) -> str:
    """The directory the engine uses for a bundle path (a container is unwrapped first)."""
    buf = ctypes.create_string_buffer(_PATH_CAP)
    if lib().zu_bundle_resolve_handle(os.fsencode(os.fspath(path)), buf, _PATH_CAP) != 1:
        raise PriorError(text(lib().zu_last_error()) or f"zu_bundle_resolve_handle: cannot resolve {path}")
    return os.fsdecode(buf.value)


def resolve_member(bundle: PathLike, member: str) -> Optional[str]:
    """The path of a bundle member (either spelling) when it opens, else None."""
    buf = ctypes.create_string_buffer(_PATH_CAP)
    result = lib().zu_bundle_resolve_member(os.fsencode(os.fspath(bundle)), member.encode(), buf, _PATH_CAP)
    if result < 0:
        raise PriorError(f"zu_bundle_resolve_member: cannot resolve member {member!r} of {os.fspath(bundle)} "
                         "(the bundle does not resolve, or the path is too long)")
    return os.fsdecode(buf.value) if result == 1 else None


class Prior(Handle):
    """The bundle's video-coded warp prior, decoded ahead on a thread of its own (``zu_prior_*``).

    ``row(i)`` returns frame i as a (crop, crop, 3) float16 array. One thread at a time.
    """

    _kind = "prior reader"
    _error = PriorError
    _last_error_fn = "zu_last_error"

    def __init__(self, bundle: PathLike, ahead: int = 2, back: int = 0) -> None:
        super().__init__()
        self._adopt(lib().zu_prior_open(os.fsencode(os.fspath(bundle)), int(ahead), int(back)), "zu_prior_open failed")
        self.row_bytes: int = lib().zu_prior_row_bytes(self._ptr)
        self.backend: str = text(lib().zu_prior_backend(self._ptr))
        side = int(round((self.row_bytes // 6) ** 0.5))
        self.shape = (side, side, 3)

    def _release(self, ptr: int) -> None:
        lib().zu_prior_close(ptr)

    def row(self, i: int, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Prior frame ``i`` (crop x crop x 3 halfs)."""
        if isinstance(i, bool) or not isinstance(i, (int, np.integer)):
            raise TypeError(f"prior row index must be an integer, got {type(i).__name__}")
        dest = _arrays.output(out, self.shape, np.float16, "Prior.row")
        with self._use() as ptr:
            if not lib().zu_prior_row(ptr, int(i), _arrays.pointer(dest, ctypes.c_uint8), dest.nbytes):
                raise self._failure(f"zu_prior_row failed for row {i}")
        return dest
