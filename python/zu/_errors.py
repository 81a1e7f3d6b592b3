"""Exceptions of the package: one class per family of the C interface.

A failed C call becomes the family's exception carrying the text the library left in that
family's last-error slot on the calling thread. Arguments the package can check itself (dtype,
shape, range) raise ``TypeError`` or ``ValueError`` before anything reaches the library.
"""
from __future__ import annotations


class Error(Exception):
    """A failure reported by the engine; ``family`` names the C interface family."""

    family = "zu"

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class ContextError(Error):
    """Bundle contexts and their frame operations (``zu_create``, ``zu_render_*``, ...)."""

    family = "context"


class PriorError(Error):
    """Bundle resolution and the video-coded prior reader (``zu_bundle_*``, ``zu_prior_*``)."""

    family = "prior"


class SessionError(Error):
    """Real-time sessions (``zu_utt_*``)."""

    family = "session"


class StreamError(Error):
    """The offline stream runner (``zu_stream_*``)."""

    family = "stream"


class FCAError(Error):
    """FCA deltas (``zu_fca_*``)."""

    family = "fca"


class A2XError(Error):
    """The streaming audio-to-expression engine (``zu_a2x_*``)."""

    family = "a2x"


class MotionError(Error):
    """The motion engine (``zu_motion_*``)."""

    family = "motion"


class TeethError(Error):
    """Teeth members, the borrow and the offline teeth runner (``zu_zezezod_*``)."""

    family = "teeth"


class AudioError(Error):
    """An audio file that cannot be decoded."""

    family = "audio"


class ClosedError(Error, ValueError):
    """A handle used after ``close()``."""


class BusyError(Error, RuntimeError):
    """A handle used by a second thread while a call of the first one is still running."""


class LibraryNotFoundError(Error, OSError):
    """``libzu_core.so`` could not be found or loaded."""
