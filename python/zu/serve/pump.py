"""One connection's session thread: opens the context and session, pulls a frame every 40 ms on
its own clock and carries out the connection's commands (speech in, Say, barge-in) between ticks.
Every library call of the connection happens on this thread, never on the event loop."""
from __future__ import annotations

import collections
import queue
import threading
import time
from fractions import Fraction
from typing import Any, Callable, Deque, Dict, Optional

import av
import numpy as np

import zu

FPS = 25
VIDEO_CLOCK = 90000                 # RTP video clock: 90 kHz
TICKS_PER_FRAME = VIDEO_CLOCK // FPS
VIDEO_TIME_BASE = Fraction(1, VIDEO_CLOCK)
STATS_EVERY = FPS // 2              # the session's counters are read twice a second
SLIP_RESYNC_S = 0.2                 # a clock this far behind starts again from now
SAY_SILENT_LIMIT_S = 10.0           # a Say that never reaches the mouth stops holding the microphone
FRAME_POOL = 8                      # video frames in rotation: more than the track's queue plus the encoder's


class FramePool:
    """Video frames reused in rotation: the session's pull writes straight into a frame's picture,
    so a frame costs no allocation and no copy beyond the pull itself. A frame is written again only
    after ``FRAME_POOL`` others, by which time the encoder is done with it."""

    def __init__(self, width: int, height: int, size: int = FRAME_POOL) -> None:
        self.frames = [av.VideoFrame(width, height, "rgb24") for _ in range(size)]
        self.views = []
        for frame in self.frames:
            plane = frame.planes[0]
            rows = np.frombuffer(plane, np.uint8).reshape(height, plane.line_size)
            self.views.append(rows[:, :width * 3].reshape(height, width, 3))
        self.contiguous = self.views[0].flags.c_contiguous
        self.scratch = None if self.contiguous else np.empty((height, width, 3), np.uint8)
        self.next = 0

    def take(self):
        """(frame, view of its picture) of the next frame in rotation."""
        k = self.next
        self.next = (k + 1) % len(self.frames)
        return self.frames[k], self.views[k]


class SessionPump(threading.Thread):
    """``deliver(frame)`` receives every video frame (an ``av.VideoFrame`` with 90 kHz timestamps),
    ``notify(event, payload)`` the events "speech-start" (an utterance's first speech frame, by its
    timestamp), "say-start" (the same for a Say), "interrupted" and "failed"; both are called on this thread and must only hand over."""

    def __init__(self, bundle: str, engine: str, deliver: Callable[[av.VideoFrame], None],
                 notify: Callable[[str, Dict[str, Any]], None], steady_model: Optional[str] = None,
                 name: str = "zu-serve-session") -> None:
        super().__init__(name=name, daemon=True)
        self.bundle, self.engine, self.steady_model = bundle, engine, steady_model
        self._deliver, self._notify = deliver, notify
        self._commands: "queue.SimpleQueue[tuple]" = queue.SimpleQueue()
        self.opened = threading.Event()
        self.open_error: Optional[str] = None
        self._lock = threading.Lock()
        self._status: Dict[str, Any] = {"ready": False, "state": "warming", "frames": 0, "late_frames": 0,
                                        "clock_slips": 0, "utterances": 0, "first_frame_latency_ms": None,
                                        "latencies_ms": [], "utterance_clock": None, "stage_a_ms": 0.0, "render_failures": 0,
                                        "speaking": False, "say_active": False}
        self._latencies: Deque[float] = collections.deque(maxlen=8)
        self._say_waiting: Optional[tuple] = None  # a Say that came during the warm-up
        self._say_token: Optional[int] = None   # a Say pushed, its first mouth frame not yet sent
        self._say_active = False                # a Say owns the mouth: microphone speech waits
        self._say_pushed_at = 0.0
        self._speech_since_say = False
        self._utterance_open = False            # speech pushed since the last end: the next push is not a first
        self._first_push_at = 0.0

    # ---- commands, from any thread ------------------------------------------------------------

    def push(self, pcm: np.ndarray) -> None:
        self._commands.put(("push", pcm))

    def end_utterance(self) -> None:
        self._commands.put(("end",))

    def say(self, pcm16k: np.ndarray, token: int) -> None:
        self._commands.put(("say", pcm16k, token))

    def interrupt(self) -> None:
        self._commands.put(("interrupt",))

    def stop(self) -> None:
        self._commands.put(("stop",))

    def status(self) -> Dict[str, Any]:
        with self._lock:
            out = dict(self._status)
            if out["utterance_clock"] is not None:
                out["utterance_clock"] = dict(out["utterance_clock"])
            return out

    # ---- the thread -----------------------------------------------------------------------------

    def run(self) -> None:
        try:
            ctx = zu.Context(self.bundle)
        except Exception as e:  # noqa: BLE001 - reported to the waiting offer
            self.open_error = f"cannot open the bundle: {e}"
            self.opened.set()
            return
        try:
            try:
                session = zu.Session(ctx, self.engine, steady_model=self.steady_model)
            except Exception as e:  # noqa: BLE001
                self.open_error = f"cannot open a session: {e}"
                self.opened.set()
                return
            self.opened.set()
            try:
                self._pump(session)
            except Exception as e:  # noqa: BLE001 - a failed warm-up, above all: the connection is over
                self._set(state="failed", error=str(e))
                self._notify("failed", {"reason": f"{type(e).__name__}: {e}"})
            finally:
                session.close()
        finally:
            ctx.close()

    def _pump(self, session: zu.Session) -> None:
        pool = FramePool(session.context.width, session.context.height)
        last: Optional[np.ndarray] = None
        ready, tick = False, 0
        next_tick = time.monotonic()
        while True:
            wait = next_tick - time.monotonic()
            try:
                command = self._commands.get(timeout=wait) if wait > 0 else self._commands.get_nowait()
            except queue.Empty:
                command = None
            if command is not None:
                if command[0] == "stop":
                    return
                self._carry_out(session, command, ready)
                if wait > 0:
                    continue
            # a tick: one frame out
            if not ready:
                ready = session.ready  # raises when the warm-up failed
                if ready:
                    self._set(ready=True)
                    if self._say_waiting is not None:
                        self._start_say(session, *self._say_waiting)
            frame, view = pool.take()
            got = session.pull(out=view if pool.contiguous else pool.scratch)
            late = got is None
            if got is not None:
                if not pool.contiguous:
                    np.copyto(view, pool.scratch)
                self._on_frame(session, got[1], tick * TICKS_PER_FRAME)
            elif last is not None:
                np.copyto(view, last)  # no new frame in time: the picture stays
            if got is not None or last is not None:
                last = view
                frame.pts, frame.time_base = tick * TICKS_PER_FRAME, VIDEO_TIME_BASE
                self._deliver(frame)
            tick += 1
            next_tick += 1.0 / FPS
            slip = time.monotonic() - next_tick
            with self._lock:
                self._status["frames"] = tick
                self._status["late_frames"] += int(late and last is not None)
                if slip > SLIP_RESYNC_S:
                    self._status["clock_slips"] += 1
            if slip > SLIP_RESYNC_S:
                next_tick = time.monotonic()
            if tick % STATS_EVERY == 0:
                self._read_stats(session)

    def _carry_out(self, session: zu.Session, command: tuple, ready: bool) -> None:
        kind = command[0]
        if kind == "push":
            if ready and not self._say_active:
                self._mark_first_push()
                session.push(command[1])
        elif kind == "end":
            if not self._say_active:
                session.end_utterance()
                self._utterance_open = False
        elif kind == "say":
            if ready:
                self._start_say(session, command[1], command[2])
            else:
                self._say_waiting = (command[1], command[2])
        elif kind == "interrupt":
            session.interrupt()
            self._utterance_open = False
            self._say_waiting, self._say_token, self._say_active = None, None, False
            self._set(say_active=False)
            self._notify("interrupted", {})

    def _mark_first_push(self) -> None:
        if not self._utterance_open:
            self._utterance_open, self._first_push_at = True, time.monotonic()

    def _start_say(self, session: zu.Session, pcm16k: np.ndarray, token: int) -> None:
        session.interrupt()  # a Say starts a fresh utterance, whatever was speaking
        self._utterance_open = False
        self._mark_first_push()
        session.push(pcm16k)
        session.end_utterance()
        self._utterance_open = False
        self._say_waiting = None
        self._say_token, self._say_active = token, True
        self._say_pushed_at, self._speech_since_say = time.monotonic(), False
        self._set(say_active=True)

    def _on_frame(self, session: zu.Session, info: zu.FrameInfo, pts: int) -> None:
        speaking = info.kind != zu.FrameKind.IDLE
        if info.kind == zu.FrameKind.SPEECH and info.seq == 0:
            stats = session.stats
            self._latencies.append(round(stats.first_frame_latency_ms, 1))
            # clock times (this machine's monotonic clock) of the latest utterance's first push and
            # of its first speech frame leaving for the video track
            self._set(first_frame_latency_ms=round(stats.first_frame_latency_ms, 1),
                      latencies_ms=list(self._latencies), utterances=stats.utterances,
                      utterance_clock={"first_push": self._first_push_at, "first_frame": time.monotonic(),
                                       "first_frame_sent": None})
            self._notify("speech-start", {"pts": pts})
            if self._say_token is not None:
                self._notify("say-start", {"token": self._say_token, "pts": pts,
                                           "latency_ms": round(stats.first_frame_latency_ms, 1)})
                self._say_token = None
        if self._say_active:
            if info.kind == zu.FrameKind.SPEECH:
                self._speech_since_say = True
            elif info.kind == zu.FrameKind.IDLE and (self._speech_since_say or
                                                     time.monotonic() - self._say_pushed_at > SAY_SILENT_LIMIT_S):
                self._say_active, self._say_token = False, None
                self._set(say_active=False)
        if speaking != self._status["speaking"]:
            self._set(speaking=speaking)

    def _read_stats(self, session: zu.Session) -> None:
        stats = session.stats
        failures = session.render_status.failures
        self._set(state=stats.state.name.lower(), utterances=stats.utterances,
                  stage_a_ms=round(stats.stage_a_ms, 2), render_failures=failures)

    def frame_sent(self, key: str) -> None:
        """Records, in the latest utterance's clock, when its first speech frame left for the encoder."""
        with self._lock:
            clock = self._status.get("utterance_clock")
            if clock is not None and clock.get(key) is None:
                clock[key] = time.monotonic()

    def _set(self, **values: Any) -> None:
        with self._lock:
            self._status.update(values)
