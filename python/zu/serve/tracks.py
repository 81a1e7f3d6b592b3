"""The two tracks a connection sends: the avatar's video and the spoken sound of Say."""
from __future__ import annotations

import asyncio
import time
from fractions import Fraction
from typing import Callable, List, Optional, Tuple

import av
import numpy as np
from aiortc.mediastreams import MediaStreamError, MediaStreamTrack

VIDEO_QUEUE = 3      # frames waiting for the encoder (empty while it keeps up); older ones are dropped when it lags
AUDIO_RATE = 48000
AUDIO_SAMPLES = AUDIO_RATE // 50  # 20 ms
AUDIO_TIME_BASE = Fraction(1, AUDIO_RATE)
AUDIO_RESYNC_S = 0.2


class AvatarVideoTrack(MediaStreamTrack):
    """Frames from the session thread, sent in the order and with the timestamps they were made.
    ``at_pts(pts, action)`` runs ``action`` when the frame stamped ``pts`` (or a later one) leaves
    for the encoder: the Say sound starts with its first mouth frame."""

    kind = "video"

    def __init__(self) -> None:
        super().__init__()
        self._frames: "asyncio.Queue[av.VideoFrame]" = asyncio.Queue()
        self._marks: List[Tuple[int, Callable[[], None]]] = []
        self.dropped = 0
        self.sent = 0

    def put(self, frame: av.VideoFrame) -> None:
        if self.readyState != "live":
            return
        while self._frames.qsize() >= VIDEO_QUEUE:
            self._frames.get_nowait()
            self.dropped += 1
        self._frames.put_nowait(frame)

    def at_pts(self, pts: int, action: Callable[[], None]) -> None:
        self._marks.append((pts, action))

    def forget_marks(self) -> None:
        self._marks.clear()

    async def recv(self) -> av.VideoFrame:
        if self.readyState != "live":
            raise MediaStreamError
        frame = await self._frames.get()
        self.sent += 1
        if self._marks:
            due = [action for pts, action in self._marks if frame.pts >= pts]
            self._marks = [(pts, action) for pts, action in self._marks if frame.pts < pts]
            for action in due:
                action()
        return frame


class SayAudioTrack(MediaStreamTrack):
    """20 ms frames of 48 kHz mono sound at real-time pace: silence, or the Say being played.
    ``sound_started`` holds the clock time the current Say's first samples went out."""

    kind = "audio"

    def __init__(self) -> None:
        super().__init__()
        self._start: Optional[float] = None
        self._epoch = 0.0
        self._count = 0
        self._sound: Optional[np.ndarray] = None
        self._pos = 0
        self.sound_started: Optional[float] = None
        self.playing = False

    def play(self, pcm48k: np.ndarray) -> None:
        self._sound, self._pos, self.sound_started, self.playing = pcm48k, 0, None, True

    def silence(self) -> None:
        self._sound, self.playing = None, False

    async def recv(self) -> av.AudioFrame:
        if self.readyState != "live":
            raise MediaStreamError
        now = time.monotonic()
        if self._start is None:
            self._epoch = now
        if self._start is None or now - (self._start + self._count / 50) > AUDIO_RESYNC_S:
            self._start, self._count = now, 0  # first frame, or a stalled loop: the clock restarts
        else:
            await asyncio.sleep(max(0.0, self._start + self._count / 50 - now))
        chunk = np.zeros(AUDIO_SAMPLES, np.int16)
        if self._sound is not None:
            part = self._sound[self._pos:self._pos + AUDIO_SAMPLES]
            chunk[:part.size] = part
            if self._pos == 0:
                self.sound_started = time.monotonic()
            self._pos += AUDIO_SAMPLES
            if self._pos >= self._sound.size:
                self._sound, self.playing = None, False
        frame = av.AudioFrame.from_ndarray(chunk.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = AUDIO_RATE
        frame.pts, frame.time_base = self._pts(), AUDIO_TIME_BASE
        self._count += 1
        return frame

    def _pts(self) -> int:
        return int(round((self._start + self._count / 50 - self._epoch) * AUDIO_RATE))
