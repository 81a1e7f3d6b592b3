"""Real-time sessions: push speech whenever it arrives, pull finished frames at the host's pace."""
from __future__ import annotations

import ctypes
import enum
import os
import time
from dataclasses import dataclass
from typing import Optional, Tuple, Union

import numpy as np

from . import _arrays
from ._errors import SessionError, TeethError
from ._handle import Handle
from ._native import UttFrameInfo, UttOpts, UttStats, lib, text
from .context import Context
from .encoder import use_engine_speech_encoder
from .teeth import TeethMembers

PathLike = Union[str, "os.PathLike[str]"]


class FrameKind(enum.IntEnum):
    """What a pulled frame shows."""

    IDLE = 0    #: the driver video unchanged
    SPEECH = 1  #: a rendered face during speech
    RAMP = 2    #: easing back onto the driver video


class State(enum.IntEnum):
    """The session's frame-production state."""

    IDLE = 0
    OPENED = 1
    SPEAKING = 2
    RAMPING = 3


@dataclass(frozen=True)
class FrameInfo:
    """Facts of one pulled frame."""

    serial: int      #: delivery number over the session's life, from 0
    kind: FrameKind  #: idle, speech or ramp
    frame: int       #: driver frame index the frame was built on
    seq: int         #: speech: number within its utterance from 0; -1 otherwise


@dataclass(frozen=True)
class Stats:
    """The session's counters (``zu_utt_get_stats``)."""

    frames_pulled: int
    speech_frames_pulled: int
    utterances: int
    first_frame_latency_ms: float  #: latest utterance: first push to first speech frame
    stage_a_ms: float              #: moving average of the per-speech-frame render + hand-off
    state: State


@dataclass(frozen=True)
class RenderStatus:
    """Render failures inside the session's own threads (``zu_utt_render_status``)."""

    fatal: bool
    failures: int
    text: str


@dataclass(frozen=True)
class TeethStats:
    """The teeth borrow's state and counters (``zu_utt_zezezod_*``)."""

    state: int  #: 0 no borrow, 1 armed, -1 failed
    applied: int
    refused: int
    text: str
    geometry: str
    synth_w: Optional[Tuple[float, float, int]]  #: (mean, max, frames), None before any frame


_TEXT_CAP = 1024


class Session(Handle):
    """A real-time session on a context (``zu_utt_create``).

    ``engine_dir`` is the audio-to-motion engine directory. An a2x engine needs the speech
    encoder: ``$W2V_ONNX`` when set, else the engine directory's ``w2v8.onnx`` (as ``zu live``).
    The session owns the context's renderer, compositor and cursor until it is closed, and keeps
    the context alive. Pushes and pulls may come from different threads at once (the C calls lock
    internally); every call releases the GIL while the engine works.
    """

    _kind = "session"
    _exclusive = False
    _error = SessionError
    _last_error_fn = "zu_utt_last_error"

    def __init__(self, ctx: Context, engine_dir: PathLike, *, eager: int = 0, steady_model: Optional[str] = None,
                 silence_timeout: float = 0.0, end_ramp: int = 0, interrupt_ramp: int = 0, threads: int = 0,
                 ep: str = "") -> None:
        super().__init__()
        if not isinstance(ctx, Context):
            raise TypeError(f"zu.Session needs a zu.Context, got {type(ctx).__name__}")
        if not os.path.isdir(os.fspath(engine_dir)):
            raise FileNotFoundError(f"zu.Session: no engine directory at {os.fspath(engine_dir)}")
        self.context = ctx
        self.engine_dir = os.fspath(engine_dir)
        use_engine_speech_encoder(self.engine_dir)
        self._steady = steady_model.encode() if steady_model else None
        self._opts = UttOpts(os.fsencode(self.engine_dir), int(threads), ep.encode(), self._steady, int(eager),
                             float(silence_timeout), int(end_ramp), int(interrupt_ramp))
        self._frame_bytes = ctx.width * ctx.height * 3
        self._info = UttFrameInfo()
        with ctx._frame_op() as ctx_ptr:  # no other session, and no frame operation in flight
            self._adopt(lib().zu_utt_create(ctx_ptr, ctypes.byref(self._opts)), "zu_utt_create failed")
            ctx._sessions.add(self)

    def __repr__(self) -> str:
        return f"zu.Session({self.engine_dir!r}, {'closed' if self.closed else 'open'})"

    def _release(self, ptr: int) -> None:
        lib().zu_utt_destroy(ptr)

    @property
    def frame_shape(self) -> tuple:
        """(height, width, 3)."""
        return self.context.frame_shape

    # ---- warm-up ------------------------------------------------------------------------------

    @property
    def ready(self) -> bool:
        """True once the engine is built; raises :class:`~zu.SessionError` when the warm-up failed."""
        with self._use() as ptr:
            r = lib().zu_utt_ready(ptr)
            if r < 0:
                raise self._failure("the session's warm-up failed")
        return r == 1

    def wait_ready(self, timeout: Optional[float] = None, poll: float = 0.01) -> bool:
        """Waits until the engine is built: True when ready, False on timeout; raises when the
        warm-up failed. Frames can be pulled meanwhile from another thread."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self.ready:
            if deadline is not None and time.monotonic() >= deadline:
                return False
            time.sleep(poll)
        return True

    # ---- speech in ------------------------------------------------------------------------------

    def push(self, pcm: object, rate: int = _arrays.SAMPLE_RATE) -> None:
        """Appends mono 16 kHz speech: int16, or floats in [-1, 1]. Audio pushed before the session
        is ready is dropped by the engine (wait with :meth:`wait_ready`)."""
        samples = _arrays.pcm_int16(pcm, "Session.push", rate)
        with self._use() as ptr:
            for start in range(0, samples.size, 1 << 30):
                part = samples[start:start + (1 << 30)]
                if not lib().zu_utt_push_audio(ptr, _arrays.pointer(part, ctypes.c_int16), part.size):
                    raise self._failure("zu_utt_push_audio refused the samples")

    def end_utterance(self) -> None:
        """Ends the current utterance now, without waiting for the silence timeout."""
        with self._use() as ptr:
            lib().zu_utt_end_utterance(ptr)

    def interrupt(self) -> None:
        """Barge-in: drops pending audio and queued frames; the face ramps back to the driver video."""
        with self._use() as ptr:
            lib().zu_utt_interrupt(ptr)

    # ---- frames out -----------------------------------------------------------------------------

    @property
    def frames_available(self) -> int:
        """Frames waiting to be pulled."""
        with self._use() as ptr:
            return lib().zu_utt_frames_available(ptr)

    def pull(self, out: Optional[np.ndarray] = None) -> Optional[Tuple[np.ndarray, FrameInfo]]:
        """The oldest waiting frame as ((H, W, 3) uint8, FrameInfo), or None when none is waiting.
        ``out`` receives the frame in place of a new array."""
        dest = _arrays.output(out, self.frame_shape, np.uint8, "Session.pull")
        info = UttFrameInfo()
        with self._use() as ptr:
            if not lib().zu_utt_pull_frame(ptr, _arrays.pointer(dest, ctypes.c_uint8), dest.nbytes,
                                           ctypes.byref(info)):
                return None
        return dest, FrameInfo(int(info.serial), FrameKind(info.kind), int(info.frame), int(info.seq))

    # ---- counters -------------------------------------------------------------------------------

    @property
    def stats(self) -> Stats:
        """The session's counters."""
        s = UttStats()
        with self._use() as ptr:
            lib().zu_utt_get_stats(ptr, ctypes.byref(s))
        return Stats(int(s.frames_pulled), int(s.speech_frames_pulled), int(s.utterances),
                     float(s.first_frame_latency_ms), float(s.stage_a_ms), State(s.state))

    @property
    def render_status(self) -> RenderStatus:
        """Render failures of the session's threads: fatal flag, count and the latest text."""
        buf = ctypes.create_string_buffer(_TEXT_CAP)
        failures = ctypes.c_uint64(0)
        with self._use() as ptr:
            r = lib().zu_utt_render_status(ptr, buf, _TEXT_CAP, ctypes.byref(failures))
        return RenderStatus(r < 0, int(failures.value), text(buf.value))

    # ---- teeth borrow ---------------------------------------------------------------------------

    def attach_teeth(self, members: TeethMembers, bank: Optional[np.ndarray] = None) -> None:
        """Arms the teeth borrow from a bundle's teeth members. ``bank`` is the decoded bank in donor
        order (``members.decode_bank()`` when omitted). Replaces an earlier borrow safely."""
        if bank is None:
            bank = members.decode_bank()
        bank = np.ascontiguousarray(bank, dtype=np.uint8)
        if bank.nbytes != members.band_bytes:
            raise ValueError(f"attach_teeth: the bank holds {bank.nbytes} bytes, the members describe "
                             f"{members.band_bytes}")
        err = ctypes.create_string_buffer(_TEXT_CAP)
        with self._use() as ptr, members._use() as _:
            cent = np.ascontiguousarray(members.cent, dtype=np.float64)
            canon = np.ascontiguousarray(members.c_canon, dtype=np.float64)
            aperture = np.ascontiguousarray(members.aperture, dtype=np.float64)
            stamp = np.ascontiguousarray(members.stamp, dtype=np.int32)
            head = np.frombuffer(members.head_pt, dtype=np.uint8) if members.head_pt else np.zeros(1, np.uint8)
            r = lib().zu_utt_zezezod_attach(
                ptr, _arrays.pointer(bank, ctypes.c_uint8), members.n_donors, _arrays.pointer(cent, ctypes.c_double),
                _arrays.pointer(canon, ctypes.c_double), _arrays.pointer(aperture, ctypes.c_double),
                _arrays.pointer(stamp, ctypes.c_int32), _arrays.pointer(head, ctypes.c_uint8), len(members.head_pt),
                members.head_json.encode(), members.manifest_json.encode(), err, _TEXT_CAP)
        if r != 0:
            raise TeethError(text(err.value) or "zu_utt_zezezod_attach refused the borrow")

    @property
    def teeth(self) -> TeethStats:
        """The teeth borrow's state, counters, failure text and geometry."""
        buf = ctypes.create_string_buffer(_TEXT_CAP)
        geometry = ctypes.create_string_buffer(_TEXT_CAP)
        applied, refused = ctypes.c_uint64(0), ctypes.c_uint64(0)
        mean, peak, count = ctypes.c_double(0), ctypes.c_double(0), ctypes.c_uint64(0)
        with self._use() as ptr:
            state = lib().zu_utt_zezezod_stats(ptr, ctypes.byref(applied), ctypes.byref(refused), buf, _TEXT_CAP)
            lib().zu_utt_zezezod_geometry(ptr, geometry, _TEXT_CAP)
            has_w = lib().zu_utt_zezezod_synth_w(ptr, ctypes.byref(mean), ctypes.byref(peak), ctypes.byref(count))
        synth = (mean.value, peak.value, int(count.value)) if has_w else None
        return TeethStats(state, int(applied.value), int(refused.value), text(buf.value), text(geometry.value), synth)
