"""The life of one C handle: close once, refuse use after close, guard its threading rule."""
from __future__ import annotations

import threading
from contextlib import contextmanager
from typing import Iterator, Optional, Type, TypeVar

from ._errors import BusyError, ClosedError, Error
from ._native import lib, text

T = TypeVar("T", bound="Handle")


class Handle:
    """Owns one pointer of the C interface and releases it with ``close()`` or ``with``.

    ``exclusive`` handles follow the rule "one thread at a time": a call while another thread's
    call on the same handle is running raises :class:`BusyError` instead of racing. Shared handles
    (sessions, whose C calls lock internally) let calls overlap. Either way ``close()`` waits for
    the calls in flight and later calls raise :class:`ClosedError`.
    """

    _kind = "handle"
    _exclusive = True
    _error: Type[Error] = Error
    _last_error_fn = ""

    def __init__(self) -> None:
        self._ptr: Optional[int] = None
        self._cond = threading.Condition()
        self._active = 0
        self._owner: Optional[int] = None

    def _adopt(self, ptr: Optional[int], failure: str) -> None:
        if not ptr:
            raise self._failure(failure)
        self._ptr = ptr

    @classmethod
    def _failure(cls, fallback: str) -> Error:
        """The family's exception with this thread's last-error text (fallback when it is empty)."""
        message = text(getattr(lib(), cls._last_error_fn)()) if cls._last_error_fn else ""
        return cls._error(message or fallback)

    @contextmanager
    def _use(self) -> Iterator[int]:
        """Yields the live pointer for the length of one call."""
        me = threading.get_ident()
        with self._cond:
            if self._ptr is None:
                raise ClosedError(f"this {self._kind} is closed")
            if self._exclusive and self._active and self._owner != me:
                raise BusyError(f"this {self._kind} is in use by another thread; a {self._kind} serves one "
                                "thread at a time (give each thread its own)")
            self._active += 1
            self._owner = me
        try:
            yield self._ptr
        finally:
            with self._cond:
                self._active -= 1
                if not self._active:
                    self._owner = None
                    self._cond.notify_all()

    @property
    def closed(self) -> bool:
        """True once the handle was released."""
        return self._ptr is None

    def _release(self, ptr: int) -> None:  # pragma: no cover - every subclass has its own
        raise NotImplementedError

    def _before_close(self) -> None:
        """Hook for handles that must release dependants first."""

    def close(self) -> None:
        """Releases the handle (waits for calls in flight); closing twice does nothing."""
        self._before_close()
        with self._cond:
            if self._ptr is None:
                return
            if self._active and self._owner == threading.get_ident() and self._exclusive:
                raise BusyError(f"cannot close this {self._kind} from inside one of its own calls")
            self._cond.wait_for(lambda: self._active == 0)
            ptr, self._ptr = self._ptr, None
        self._release(ptr)

    def __enter__(self: T) -> T:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_ptr", None) is not None:
                self.close()
        except Exception:  # noqa: BLE001 - nothing can be reported from a finaliser
            pass

