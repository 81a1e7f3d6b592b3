"""Teeth-borrow members of a bundle and the offline teeth runner (``zu_zezezod_*``)."""
from __future__ import annotations

import ctypes
import os
from typing import List, Optional, Tuple, Union

import numpy as np

from . import _arrays
from ._errors import TeethError
from ._handle import Handle
from ._native import lib, text

PathLike = Union[str, "os.PathLike[str]"]
_ERR_CAP = 1024


def slot_keys() -> List[str]:
    """The keys of the four teeth member slots."""
    c = lib()
    return [text(c.zu_zezezod_slot_key(i)) for i in range(c.zu_zezezod_slot_count())]


class TeethCarriage(Handle):
    """Which teeth members a bundle carries, without loading them."""

    _kind = "teeth carriage"
    _error = TeethError

    def __init__(self, bundle: PathLike) -> None:
        super().__init__()
        self._adopt(lib().zu_zezezod_carriage_open(os.fsencode(os.fspath(bundle))), "zu_zezezod_carriage_open failed")

    def _release(self, ptr: int) -> None:
        lib().zu_zezezod_carriage_close(ptr)

    @property
    def complete(self) -> bool:
        """True when all four members open for reading."""
        with self._use() as ptr:
            return bool(lib().zu_zezezod_carriage_complete(ptr))

    @property
    def declared(self) -> bool:
        """True when the manifest declares the teeth members."""
        with self._use() as ptr:
            return bool(lib().zu_zezezod_carriage_declared(ptr))

    def path(self, slot_key: str) -> str:
        """The resolved path of a slot ("" for an unknown key)."""
        with self._use() as ptr:
            return os.fsdecode(lib().zu_zezezod_carriage_path(ptr, slot_key.encode()) or b"")

    @property
    def missing(self) -> List[str]:
        """The keys of the slots whose member does not open."""
        with self._use() as ptr:
            c = lib()
            return [text(c.zu_zezezod_carriage_missing(ptr, i)) for i in range(c.zu_zezezod_carriage_missing_count(ptr))]


class TeethMembers(Handle):
    """The loaded teeth members of a bundle: donors, geometry, head weights and the bank track."""

    _kind = "teeth members"
    _error = TeethError

    def __init__(self, bundle: PathLike) -> None:
        super().__init__()
        err = ctypes.create_string_buffer(_ERR_CAP)
        ptr = lib().zu_zezezod_members_open(os.fsencode(os.fspath(bundle)), err, _ERR_CAP)
        if not ptr:
            raise TeethError(text(err.value) or "zu_zezezod_members_open failed")
        self._ptr = ptr
        c = lib()
        self.n_donors: int = c.zu_zezezod_members_n_donors(ptr)
        n = self.n_donors
        self.cent: np.ndarray = np.ctypeslib.as_array(c.zu_zezezod_members_cent(ptr), (n, 2)).copy() if n else \
            np.zeros((0, 2))
        self.aperture: np.ndarray = np.ctypeslib.as_array(c.zu_zezezod_members_aperture(ptr), (n,)).copy() if n else \
            np.zeros(0)
        self.c_canon: np.ndarray = np.ctypeslib.as_array(c.zu_zezezod_members_c_canon(ptr), (2,)).copy()
        self.stamp: np.ndarray = np.ctypeslib.as_array(c.zu_zezezod_members_stamp(ptr), (12,)).copy()
        head_len = c.zu_zezezod_members_head_pt_len(ptr)
        self.head_pt: bytes = ctypes.string_at(c.zu_zezezod_members_head_pt(ptr), head_len) if head_len else b""
        self.head_json: str = text(c.zu_zezezod_members_head_json(ptr))
        self.manifest_json: str = text(c.zu_zezezod_members_manifest_json(ptr))
        self.bank_track_path: str = text(c.zu_zezezod_members_bank_track_path(ptr))
        self.bank_container: str = text(c.zu_zezezod_members_bank_container(ptr))
        self.bank_codec: str = text(c.zu_zezezod_members_bank_codec(ptr))
        self.bank_pix_fmt: str = text(c.zu_zezezod_members_bank_pix_fmt(ptr))
        self.bank_packing: str = text(c.zu_zezezod_members_bank_packing(ptr))
        self.band_w: int = c.zu_zezezod_members_band_w(ptr)
        self.band_h: int = c.zu_zezezod_members_band_h(ptr)
        self.band_bytes: int = int(c.zu_zezezod_members_band_bytes(ptr))

    def _release(self, ptr: int) -> None:
        lib().zu_zezezod_members_close(ptr)

    def reorder(self, track: np.ndarray) -> np.ndarray:
        """The decoded bank track (track order, ``band_bytes`` bytes of RGB24) in donor order:
        an (n_donors, band_h, band_w, 3) uint8 array."""
        frames = np.ascontiguousarray(track, dtype=np.uint8)
        if frames.nbytes != self.band_bytes:
            raise ValueError(f"reorder: the track holds {frames.nbytes} bytes, the bank needs {self.band_bytes}")
        out = np.empty((self.n_donors, self.band_h, self.band_w, 3), np.uint8)
        err = ctypes.create_string_buffer(_ERR_CAP)
        with self._use() as ptr:
            if lib().zu_zezezod_members_reorder(ptr, _arrays.pointer(frames, ctypes.c_uint8),
                                                _arrays.pointer(out, ctypes.c_uint8), err, _ERR_CAP) != 0:
                raise TeethError(text(err.value) or "zu_zezezod_members_reorder failed")
        return out

    def decode_bank(self) -> np.ndarray:
        """Decodes the bank track with PyAV and returns the bank in donor order."""
        import av  # PyAV: only teeth hosts need it

        frames = []
        try:
            with av.open(self.bank_track_path) as container:
                for frame in container.decode(video=0):
                    frames.append(frame.to_ndarray(format="rgb24"))
        except (av.error.FFmpegError, OSError) as e:
            raise TeethError(f"cannot decode the bank track {self.bank_track_path}: {e}") from e
        if not frames:
            raise TeethError(f"the bank track {self.bank_track_path} holds no frames")
        return self.reorder(np.stack(frames))


def teeth_run(members: TeethMembers, bank: np.ndarray, frames: np.ndarray, masks: np.ndarray,
              shifts: Optional[np.ndarray] = None) -> Tuple[np.ndarray, np.ndarray]:
    """The offline teeth pass over a clip: ``frames`` (n, canvas_h, canvas_w, 3) uint8, ``masks``
    (n, canvas_h, canvas_w) uint8, optional ``shifts`` (n, 2) int32 (dy = -10000: no shift).
    Returns (windows (n, window_h, window_w, 3) uint8, skipped (n,) bool)."""
    stamp = np.ascontiguousarray(members.stamp, dtype=np.int32)
    canvas_w, canvas_h, window_w, window_h = int(stamp[0]), int(stamp[1]), int(stamp[4]), int(stamp[5])
    frames = np.ascontiguousarray(frames, dtype=np.uint8)
    masks = np.ascontiguousarray(masks, dtype=np.uint8)
    n = frames.shape[0] if frames.ndim == 4 else -1
    if frames.shape != (n, canvas_h, canvas_w, 3) or masks.shape != (n, canvas_h, canvas_w):
        raise ValueError(f"teeth_run: frames must be (n, {canvas_h}, {canvas_w}, 3) and masks (n, {canvas_h}, "
                         f"{canvas_w}), got {frames.shape} and {masks.shape}")
    bank = np.ascontiguousarray(bank, dtype=np.uint8)
    windows = np.zeros((n, window_h, window_w, 3), np.uint8)
    flags = np.zeros(n, np.int32)
    cent = np.ascontiguousarray(members.cent, dtype=np.float64)
    canon = np.ascontiguousarray(members.c_canon, dtype=np.float64)
    aperture = np.ascontiguousarray(members.aperture, dtype=np.float64)
    head = np.frombuffer(members.head_pt, dtype=np.uint8) if members.head_pt else np.zeros(1, np.uint8)
    err = ctypes.create_string_buffer(_ERR_CAP)
    common = (_arrays.pointer(bank, ctypes.c_uint8), members.n_donors, _arrays.pointer(cent, ctypes.c_double),
              _arrays.pointer(canon, ctypes.c_double), _arrays.pointer(aperture, ctypes.c_double),
              _arrays.pointer(stamp, ctypes.c_int32), _arrays.pointer(head, ctypes.c_uint8), len(members.head_pt),
              members.head_json.encode(), _arrays.pointer(frames, ctypes.c_uint8), _arrays.pointer(masks, ctypes.c_uint8))
    tail = (n, _arrays.pointer(windows, ctypes.c_uint8), _arrays.pointer(flags, ctypes.c_int32), err, _ERR_CAP)
    if shifts is None:
        r = lib().zu_zezezod_run(*common, *tail)
    else:
        s = np.ascontiguousarray(shifts, dtype=np.int32)
        if s.shape != (n, 2):
            raise ValueError(f"teeth_run: shifts must be ({n}, 2), got {s.shape}")
        r = lib().zu_zezezod_run_shift(*common, _arrays.pointer(s, ctypes.c_int32), *tail)
    if r != 0:
        raise TeethError(text(err.value) or "zu_zezezod_run failed")
    return windows, flags.astype(bool)
