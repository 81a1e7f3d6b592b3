"""Checks and conversions of the numpy arrays that cross the C interface."""
from __future__ import annotations

import ctypes
from typing import Optional, Tuple

import numpy as np

KP_ROWS = 21
KP_FLOATS = 3 * KP_ROWS
SAMPLE_RATE = 16000
SAMPLES_PER_FRAME = 640


def pointer(array: np.ndarray, ctype: type) -> ctypes._Pointer:  # type: ignore[name-defined]
    """A typed C pointer to the first element of a C-contiguous array."""
    return array.ctypes.data_as(ctypes.POINTER(ctype))


def _kind_name(array: np.ndarray) -> str:
    return f"{array.dtype} array of shape {array.shape}"


def keypoints(value: object, name: str) -> np.ndarray:
    """One keypoint set as 63 contiguous float32: accepts shape (63,) or (21, 3), any real dtype."""
    array = np.asarray(value)
    if array.dtype.kind not in "fiu":
        raise TypeError(f"{name}: keypoints must be real numbers, got a {_kind_name(array)}")
    if array.shape not in ((KP_FLOATS,), (KP_ROWS, 3)):
        raise ValueError(f"{name}: keypoints must have shape (63,) or (21, 3), got {array.shape}")
    out = np.ascontiguousarray(array, dtype=np.float32).reshape(KP_FLOATS)
    if not np.isfinite(out).all():
        raise ValueError(f"{name}: keypoints hold NaN or infinite values")
    return out


def _mono(array: np.ndarray, name: str) -> np.ndarray:
    if array.ndim == 2 and 1 in array.shape:
        array = array.reshape(-1)
    if array.ndim != 1:
        raise ValueError(f"{name}: samples must be one channel, shape (n,), got {array.shape}")
    return array


def _check_rate(rate: int, name: str) -> None:
    if rate != SAMPLE_RATE:
        raise ValueError(f"{name}: the engine takes {SAMPLE_RATE} Hz mono speech, got {rate} Hz "
                         "(zu.load_audio(path) decodes and resamples any file)")


def pcm_int16(value: object, name: str, rate: int = SAMPLE_RATE) -> np.ndarray:
    """Mono 16 kHz samples as contiguous int16.

    int16 passes through; float samples in [-1, 1] are scaled by 32767 (values beyond are
    clipped); NaN or infinite samples are refused.
    """
    _check_rate(rate, name)
    array = _mono(np.asarray(value), name)
    if array.dtype == np.int16:
        return np.ascontiguousarray(array)
    if array.dtype.kind == "f":
        if not np.isfinite(array).all():
            raise ValueError(f"{name}: samples hold NaN or infinite values")
        return np.ascontiguousarray(np.round(np.clip(array, -1.0, 1.0) * 32767.0).astype(np.int16))
    raise TypeError(f"{name}: samples must be int16 or floating point, got a {_kind_name(array)}")


def pcm_float(value: object, name: str, rate: int = SAMPLE_RATE) -> np.ndarray:
    """Mono 16 kHz samples as contiguous float32 (int16 is divided by 32768); refuses NaN or inf."""
    _check_rate(rate, name)
    array = _mono(np.asarray(value), name)
    if array.dtype == np.int16:
        return np.ascontiguousarray(array, dtype=np.float32) / np.float32(32768.0)
    if array.dtype.kind != "f":
        raise TypeError(f"{name}: samples must be int16 or floating point, got a {_kind_name(array)}")
    out = np.ascontiguousarray(array, dtype=np.float32)
    if not np.isfinite(out).all():
        raise ValueError(f"{name}: samples hold NaN or infinite values")
    if out.size > np.iinfo(np.int32).max:
        raise ValueError(f"{name}: {out.size} samples are more than one call takes")
    return out


def output(out: Optional[np.ndarray], shape: Tuple[int, ...], dtype: type, name: str) -> np.ndarray:
    """The caller's output array after checking it, or a new one."""
    if out is None:
        return np.empty(shape, dtype=dtype)
    if not isinstance(out, np.ndarray):
        raise TypeError(f"{name}: out must be a numpy array, got {type(out).__name__}")
    if out.dtype != np.dtype(dtype) or out.shape != shape:
        raise ValueError(f"{name}: out must be a {np.dtype(dtype)} array of shape {shape}, got a {_kind_name(out)}")
    if not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError(f"{name}: out must be C-contiguous and writeable")
    return out


def index(value: object, limit: int, name: str) -> int:
    """An integer index in [0, limit)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    i = int(value)
    if not 0 <= i < limit:
        raise IndexError(f"{name} {i} is out of range [0, {limit})")
    return i
