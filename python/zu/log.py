"""The library's diagnostic lines: standard error by default, or a Python function."""
from __future__ import annotations

import atexit
import logging
import threading
from typing import Callable, Optional

from ._native import LOG_FN, lib

LogFunction = Callable[[int, str], None]

DEBUG, INFO, WARNING, ERROR = 0, 1, 2, 3
_TO_LOGGING = {DEBUG: logging.DEBUG, INFO: logging.INFO, WARNING: logging.WARNING, ERROR: logging.ERROR}
_lock = threading.Lock()
_installed: Optional[object] = None  # keeps the C callback alive while the library holds it


def set_log_callback(fn: Optional[LogFunction]) -> None:
    """Routes every diagnostic line of the library to ``fn(level, line)`` (levels 0 debug ..
    3 error); None restores standard error. ``fn`` runs on whichever engine thread logs, one line at
    a time; an exception it raises is dropped."""
    global _installed
    with _lock:
        if fn is None:
            lib().zu_set_log_callback(LOG_FN(), None)
            _installed = None
            return

        def deliver(level: int, line: bytes, _user: Optional[int]) -> None:
            try:
                fn(level, line.decode("utf-8", "replace") if line else "")
            except Exception:  # noqa: BLE001 - a logging failure must not reach the engine
                pass

        callback = LOG_FN(deliver)
        lib().zu_set_log_callback(callback, None)
        _installed = callback


def log_to_logging(logger: Optional[logging.Logger] = None) -> None:
    """Routes the library's lines to Python ``logging`` (the "zu" logger unless given)."""
    target = logger or logging.getLogger("zu")
    set_log_callback(lambda level, line: target.log(_TO_LOGGING.get(level, logging.INFO), "%s", line))


def _restore_at_exit() -> None:
    if _installed is not None:
        set_log_callback(None)


atexit.register(_restore_at_exit)
