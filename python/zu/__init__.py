"""zu: Python hosts of the zu_core talking-avatar engine, with numpy arrays.

    import zu
    with zu.Context("bundle") as ctx, zu.Session(ctx, "engine") as s:
        s.wait_ready()
        s.push(zu.load_audio("speech.wav"))
        got = s.pull()            # (frame (H, W, 3) uint8, FrameInfo) or None

Every class wraps one handle family of the C interface; failures raise the family's subclass of
:class:`zu.Error` with the library's own message. Handles are context managers.
"""
from __future__ import annotations

from ._errors import (A2XError, AudioError, BusyError, ClosedError, ContextError, Error, FCAError,
                      LibraryNotFoundError, MotionError, PriorError, SessionError, StreamError, TeethError)
from ._native import lib as _lib
from ._native import library_path, text as _text
from .audio import load_audio
from .bundle import Prior, resolve_bundle, resolve_member
from .context import Context
from .encoder import find_speech_encoder
from .engines import A2X, FCA, Motion, MotionFrames, preload_speech_encoder
from .log import log_to_logging, set_log_callback
from .session import FrameInfo, FrameKind, RenderStatus, Session, State, Stats, TeethStats
from .stream import Stream, stream
from .teeth import TeethCarriage, TeethMembers, slot_keys, teeth_run

__version__ = "0.1.0"

SAMPLE_RATE = 16000       #: samples per second of the speech every engine takes
SAMPLES_PER_FRAME = 640   #: one video frame (25 per second) of speech
KP_ROWS = 21              #: keypoint rows per frame; a keypoint set is (21, 3) = 63 floats


def version() -> str:
    """The library's version, "major.minor.patch"."""
    return _text(_lib().zu_version())


def system_info() -> str:
    """The library version, the ONNX Runtime version in use and each SIMD kernel family's target."""
    return _text(_lib().zu_system_info())


__all__ = [
    "A2X", "A2XError", "AudioError", "BusyError", "ClosedError", "Context", "ContextError", "Error", "FCA",
    "FCAError", "FrameInfo", "FrameKind", "KP_ROWS", "LibraryNotFoundError", "Motion", "MotionError",
    "MotionFrames", "Prior", "PriorError", "RenderStatus", "SAMPLES_PER_FRAME", "SAMPLE_RATE", "Session",
    "SessionError", "State", "Stats", "Stream", "StreamError", "TeethCarriage", "TeethError", "TeethMembers",
    "TeethStats", "find_speech_encoder", "library_path", "load_audio", "log_to_logging", "preload_speech_encoder",
    "resolve_bundle", "resolve_member", "set_log_callback", "slot_keys", "stream", "system_info", "teeth_run",
    "version",
]
