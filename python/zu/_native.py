"""Finds ``libzu_core.so`` and declares the C interface to ctypes.

ctypes releases the GIL around every foreign call, so renders, pulls and stream runs let other
Python threads run while the engine works.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path
from typing import List, Optional

from ._errors import LibraryNotFoundError

_LIB_NAME = "libzu_core.so"
_PACKAGE_DIR = Path(__file__).resolve().parent


def _candidates() -> List[Path]:
    """Where the library may be, in the order it is looked for."""
    found: List[Path] = []
    explicit = os.environ.get("ZU_CORE_LIBRARY", "")
    if explicit:
        p = Path(explicit)
        # A file, a lib directory or an install prefix (lib/ or a multiarch lib/<triplet>/).
        if p.is_file():
            return [p]
        # The runtime component of an install holds only the versioned name.
        return [d / name for d in (p, p / "lib", *sorted(p.glob("lib*/*-linux-gnu")))
                for name in (_LIB_NAME, _LIB_NAME + ".0")]
    found.append(_PACKAGE_DIR / "_native" / _LIB_NAME)  # a wheel built from the repository
    found.append(_PACKAGE_DIR.parent.parent / "build" / _LIB_NAME)  # the source checkout's build tree
    return found


def library_path() -> str:
    """The path of the ``libzu_core.so`` the package loads (or would load)."""
    tried = _candidates()
    for p in tried:
        if p.is_file():
            return str(p)
    if not os.environ.get("ZU_CORE_LIBRARY"):
        system = ctypes.util.find_library("zu_core")
        if system:
            return system
    raise LibraryNotFoundError(
        "libzu_core.so not found (looked in " + ", ".join(str(p) for p in tried) +
        " and the system's library path); build it (bash scripts/setup.sh), install it "
        "(cmake --install build --prefix DIR) or set ZU_CORE_LIBRARY to its path")


def _load() -> ctypes.CDLL:
    path = library_path()
    beside = Path(path).parent
    # A wheel carries ONNX Runtime beside the library; loading it first lets the engine find it
    # whatever the library's run path says.
    for ort in sorted(beside.glob("libonnxruntime.so*")):
        ctypes.CDLL(str(ort), mode=ctypes.RTLD_GLOBAL)
        break
    return ctypes.CDLL(path)


c_char_p = ctypes.c_char_p
c_int = ctypes.c_int
c_size_t = ctypes.c_size_t
c_void_p = ctypes.c_void_p
c_float_p = ctypes.POINTER(ctypes.c_float)
c_double_p = ctypes.POINTER(ctypes.c_double)
c_u8_p = ctypes.POINTER(ctypes.c_uint8)
c_i16_p = ctypes.POINTER(ctypes.c_int16)
c_i32_p = ctypes.POINTER(ctypes.c_int32)
c_int_p = ctypes.POINTER(ctypes.c_int)
c_u64_p = ctypes.POINTER(ctypes.c_uint64)


class UttOpts(ctypes.Structure):
    _fields_ = [("motion_dir", c_char_p), ("threads", c_int), ("ep", c_char_p), ("steady_model", c_char_p),
                ("eager", c_int), ("silence_timeout_s", ctypes.c_double), ("end_ramp_frames", c_int),
                ("interrupt_ramp_frames", c_int)]


class UttFrameInfo(ctypes.Structure):
    _fields_ = [("serial", ctypes.c_uint64), ("kind", ctypes.c_int32), ("frame", ctypes.c_int32),
                ("seq", ctypes.c_int32)]


class UttStats(ctypes.Structure):
    _fields_ = [("frames_pulled", ctypes.c_uint64), ("speech_frames_pulled", ctypes.c_uint64),
                ("utterances", ctypes.c_uint64), ("first_frame_latency_ms", ctypes.c_double),
                ("stage_a_ms", ctypes.c_double), ("state", ctypes.c_int32)]


LOG_FN = ctypes.CFUNCTYPE(None, c_int, c_char_p, c_void_p)
STREAM_FRAME_FN = ctypes.CFUNCTYPE(c_int, c_void_p, c_int, c_u8_p, c_int, c_int)

# name: (result type, argument types)
_SIGNATURES = {
    # library facts
    "zu_version": (c_char_p, []),
    "zu_system_info": (c_char_p, []),
    "zu_set_log_callback": (None, [LOG_FN, c_void_p]),
    # context
    "zu_last_error": (c_char_p, []),
    "zu_host_kp_rows": (c_int, []),
    "zu_create": (c_void_p, [c_char_p, c_char_p, c_int, c_char_p]),
    "zu_destroy": (None, [c_void_p]),
    "zu_width": (c_int, [c_void_p]),
    "zu_height": (c_int, [c_void_p]),
    "zu_nt": (c_int, [c_void_p]),
    "zu_crop": (c_int, [c_void_p]),
    "zu_drive_frames": (c_int, [c_void_p]),
    "zu_render_kp_crop": (c_float_p, [c_void_p, c_int, c_float_p, c_float_p]),
    "zu_render_drive_crop": (c_float_p, [c_void_p, c_int]),
    "zu_render_kp_rgba": (c_int, [c_void_p, c_int, c_float_p, c_float_p, c_u8_p, c_size_t]),
    "zu_render_drive_rgba": (c_int, [c_void_p, c_int, c_u8_p, c_size_t]),
    "zu_paste_crop": (c_int, [c_void_p, c_int, c_float_p, c_u8_p, c_size_t]),
    "zu_paste_last": (c_u8_p, [c_void_p, c_int]),
    "zu_target_frame": (c_u8_p, [c_void_p, c_int]),
    # prior and bundle queries
    "zu_bundle_resolve_handle": (c_int, [c_char_p, c_char_p, c_size_t]),
    "zu_bundle_resolve_member": (c_int, [c_char_p, c_char_p, c_char_p, c_size_t]),
    "zu_prior_open": (c_void_p, [c_char_p, c_int, c_int]),
    "zu_prior_row_bytes": (c_size_t, [c_void_p]),
    "zu_prior_row": (c_int, [c_void_p, c_int, c_u8_p, c_size_t]),
    "zu_prior_backend": (c_char_p, [c_void_p]),
    "zu_prior_close": (None, [c_void_p]),
    # session
    "zu_utt_create": (c_void_p, [c_void_p, ctypes.POINTER(UttOpts)]),
    "zu_utt_destroy": (None, [c_void_p]),
    "zu_utt_last_error": (c_char_p, []),
    "zu_utt_ready": (c_int, [c_void_p]),
    "zu_utt_push_audio": (c_int, [c_void_p, c_i16_p, c_int]),
    "zu_utt_end_utterance": (None, [c_void_p]),
    "zu_utt_interrupt": (None, [c_void_p]),
    "zu_utt_frames_available": (c_int, [c_void_p]),
    "zu_utt_pull_frame": (c_int, [c_void_p, c_u8_p, c_size_t, ctypes.POINTER(UttFrameInfo)]),
    "zu_utt_get_stats": (None, [c_void_p, ctypes.POINTER(UttStats)]),
    "zu_utt_render_status": (c_int, [c_void_p, c_char_p, c_int, c_u64_p]),
    "zu_utt_zezezod_attach": (c_int, [c_void_p, c_u8_p, c_int, c_double_p, c_double_p, c_double_p, c_i32_p,
                                      c_u8_p, c_size_t, c_char_p, c_char_p, c_char_p, c_int]),
    "zu_utt_zezezod_stats": (c_int, [c_void_p, c_u64_p, c_u64_p, c_char_p, c_int]),
    "zu_utt_zezezod_geometry": (c_int, [c_void_p, c_char_p, c_int]),
    "zu_utt_zezezod_synth_w": (c_int, [c_void_p, c_double_p, c_double_p, c_u64_p]),
    # offline stream
    "zu_stream_create": (c_void_p, [c_char_p, c_char_p, c_int, ctypes.c_uint, ctypes.c_float]),
    "zu_stream_create_director": (c_void_p, [c_char_p, c_char_p, c_char_p, c_int, c_char_p, ctypes.c_uint,
                                             ctypes.c_float]),
    "zu_stream_run": (c_int, [c_void_p, c_float_p, c_int, STREAM_FRAME_FN, c_void_p]),
    "zu_stream_width": (c_int, [c_void_p]),
    "zu_stream_height": (c_int, [c_void_p]),
    "zu_stream_destroy": (None, [c_void_p]),
    "zu_stream_last_error": (c_char_p, []),
    # FCA
    "zu_fca_create": (c_void_p, [c_char_p, c_char_p, c_int]),
    "zu_fca_deltas": (c_int, [c_void_p, c_float_p, c_int, c_float_p, c_int]),
    "zu_fca_destroy": (None, [c_void_p]),
    "zu_fca_last_error": (c_char_p, []),
    # streaming audio-to-expression engine
    "zu_a2x_create": (c_void_p, [c_char_p, c_int]),
    "zu_a2x_destroy": (None, [c_void_p]),
    "zu_a2x_last_error": (c_char_p, []),
    "zu_a2x_push": (c_int, [c_void_p, c_float_p, c_int]),
    "zu_a2x_finish": (None, [c_void_p]),
    "zu_a2x_avail": (c_int, [c_void_p]),
    "zu_a2x_pull_wn": (c_int, [c_void_p, c_int_p, c_float_p, c_float_p, c_float_p, c_int]),
    "zu_a2x_total": (c_int, [c_void_p]),
    "zu_a2x_nt": (c_int, [c_void_p]),
    "zu_a2x_width": (c_int, [c_void_p]),
    "zu_a2x_reset": (None, [c_void_p, c_int, c_int, c_int]),
    "zu_a2x_set_eager": (None, [c_void_p, c_int]),
    "zu_a2x_deltas": (c_int, [c_void_p, c_float_p, c_int, c_float_p, c_int]),
    "zu_a2x_deltas_wn": (c_int, [c_void_p, c_float_p, c_int, c_float_p, c_float_p, c_int]),
    "zu_a2x_preload_w2v": (c_int, [c_char_p]),
    # motion engine
    "zu_motion_create": (c_void_p, [c_char_p, c_int, c_char_p]),
    "zu_motion_destroy": (None, [c_void_p]),
    "zu_motion_last_error": (c_char_p, []),
    "zu_motion_push": (c_int, [c_void_p, c_float_p, c_int]),
    "zu_motion_finish": (None, [c_void_p]),
    "zu_motion_avail": (c_int, [c_void_p]),
    "zu_motion_pull": (c_int, [c_void_p, c_int_p, c_float_p, c_float_p, c_int]),
    "zu_motion_total": (c_int, [c_void_p]),
    "zu_motion_nt": (c_int, [c_void_p]),
    "zu_motion_reset": (None, [c_void_p, c_int, c_int, c_int]),
    "zu_motion_set_eager": (None, [c_void_p, c_int]),
    # teeth members and the offline teeth runner
    "zu_zezezod_slot_count": (c_int, []),
    "zu_zezezod_slot_key": (c_char_p, [c_int]),
    "zu_zezezod_carriage_open": (c_void_p, [c_char_p]),
    "zu_zezezod_carriage_close": (None, [c_void_p]),
    "zu_zezezod_carriage_complete": (c_int, [c_void_p]),
    "zu_zezezod_carriage_declared": (c_int, [c_void_p]),
    "zu_zezezod_carriage_path": (c_char_p, [c_void_p, c_char_p]),
    "zu_zezezod_carriage_missing_count": (c_int, [c_void_p]),
    "zu_zezezod_carriage_missing": (c_char_p, [c_void_p, c_int]),
    "zu_zezezod_members_open": (c_void_p, [c_char_p, c_char_p, c_int]),
    "zu_zezezod_members_close": (None, [c_void_p]),
    "zu_zezezod_members_n_donors": (c_int, [c_void_p]),
    "zu_zezezod_members_cent": (c_double_p, [c_void_p]),
    "zu_zezezod_members_aperture": (c_double_p, [c_void_p]),
    "zu_zezezod_members_c_canon": (c_double_p, [c_void_p]),
    "zu_zezezod_members_stamp": (c_i32_p, [c_void_p]),
    "zu_zezezod_members_head_pt": (c_u8_p, [c_void_p]),
    "zu_zezezod_members_head_pt_len": (ctypes.c_uint32, [c_void_p]),
    "zu_zezezod_members_head_json": (c_char_p, [c_void_p]),
    "zu_zezezod_members_manifest_json": (c_char_p, [c_void_p]),
    "zu_zezezod_members_bank_track_path": (c_char_p, [c_void_p]),
    "zu_zezezod_members_bank_container": (c_char_p, [c_void_p]),
    "zu_zezezod_members_bank_codec": (c_char_p, [c_void_p]),
    "zu_zezezod_members_bank_pix_fmt": (c_char_p, [c_void_p]),
    "zu_zezezod_members_bank_packing": (c_char_p, [c_void_p]),
    "zu_zezezod_members_band_w": (c_int, [c_void_p]),
    "zu_zezezod_members_band_h": (c_int, [c_void_p]),
    "zu_zezezod_members_band_bytes": (ctypes.c_int64, [c_void_p]),
    "zu_zezezod_members_reorder": (c_int, [c_void_p, c_u8_p, c_u8_p, c_char_p, c_int]),
    "zu_zezezod_run": (c_int, [c_u8_p, c_int, c_double_p, c_double_p, c_double_p, c_i32_p, c_u8_p, c_size_t,
                               c_char_p, c_u8_p, c_u8_p, c_int, c_u8_p, c_i32_p, c_char_p, c_int]),
    "zu_zezezod_run_shift": (c_int, [c_u8_p, c_int, c_double_p, c_double_p, c_double_p, c_i32_p, c_u8_p, c_size_t,
                                     c_char_p, c_u8_p, c_u8_p, c_i32_p, c_int, c_u8_p, c_i32_p, c_char_p, c_int]),
}

_lib: Optional[ctypes.CDLL] = None


def lib() -> ctypes.CDLL:
    """The loaded library with every entry point declared (loaded on first use)."""
    global _lib
    if _lib is None:
        loaded = _load()
        for name, (restype, argtypes) in _SIGNATURES.items():
            fn = getattr(loaded, name)
            fn.restype = restype
            fn.argtypes = argtypes
        _lib = loaded
    return _lib


def text(raw: Optional[bytes]) -> str:
    """A C string the library returned, as Python text ("" for null)."""
    return raw.decode("utf-8", "replace") if raw else ""
