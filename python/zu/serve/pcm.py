"""Speech sample plumbing: any incoming audio to the engine's 16 kHz mono, and 20 ms packets."""
from __future__ import annotations

from typing import Iterator, Optional, Tuple

import av
import numpy as np

ENGINE_RATE = 16000
PACKET_SAMPLES = ENGINE_RATE // 50  # 20 ms


def _frame_from_int16(pcm: np.ndarray, rate: int) -> av.AudioFrame:
    frame = av.AudioFrame.from_ndarray(np.ascontiguousarray(pcm, dtype=np.int16).reshape(1, -1), format="s16",
                                       layout="mono")
    frame.sample_rate = rate
    return frame


def resample_mono(pcm: np.ndarray, rate_in: int, rate_out: int) -> np.ndarray:
    """Mono int16 samples at ``rate_in`` as mono int16 samples at ``rate_out`` (PyAV's resampler)."""
    if rate_in == rate_out:
        return np.ascontiguousarray(pcm, dtype=np.int16)
    resampler = av.AudioResampler(format="s16", layout="mono", rate=rate_out)
    parts = [f.to_ndarray().reshape(-1) for f in resampler.resample(_frame_from_int16(pcm, rate_in))]
    parts += [f.to_ndarray().reshape(-1) for f in resampler.resample(None)]
    return np.concatenate(parts).astype(np.int16, copy=False) if parts else np.zeros(0, np.int16)


class EngineResampler:
    """Turns audio frames of any format, layout and rate into 16 kHz mono int16 samples. A peer may
    change its format mid-stream (a renegotiated codec): the resampler is rebuilt for the new one."""

    def __init__(self) -> None:
        self._key: Optional[Tuple[str, str, int]] = None
        self._resampler: Optional[av.AudioResampler] = None

    def __call__(self, frame: av.AudioFrame) -> np.ndarray:
        key = (frame.format.name, frame.layout.name, frame.sample_rate)
        if key != self._key:
            self._key = key
            self._resampler = av.AudioResampler(format="s16", layout="mono", rate=ENGINE_RATE)
        out = [f.to_ndarray().reshape(-1) for f in self._resampler.resample(frame)]
        return np.concatenate(out).astype(np.int16, copy=False) if out else np.zeros(0, np.int16)


class Packetizer:
    """Cuts a stream of samples into packets of a fixed size, carrying the remainder over."""

    def __init__(self, size: int = PACKET_SAMPLES) -> None:
        self.size = size
        self._held = np.zeros(0, np.int16)

    def feed(self, samples: np.ndarray) -> Iterator[np.ndarray]:
        data = np.concatenate([self._held, samples]) if self._held.size else samples
        whole = data.size - data.size % self.size
        for at in range(0, whole, self.size):
            yield data[at:at + self.size]
        self._held = data[whole:].copy()


def parse_wav(data: bytes) -> Tuple[np.ndarray, int]:
    """16-bit PCM WAV bytes -> (mono int16 samples, rate). A streamed WAV (espeak-ng --stdout)
    declares a placeholder data size; the samples then run to the end of the bytes."""
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a WAV stream")
    at, rate, channels, bits = 12, 0, 0, 0
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        body = at + 8
        if tag == b"fmt ":
            fmt = data[body:body + 16]
            channels = int.from_bytes(fmt[2:4], "little")
            rate = int.from_bytes(fmt[4:8], "little")
            bits = int.from_bytes(fmt[14:16], "little")
        elif tag == b"data":
            if bits != 16 or channels < 1 or rate <= 0:
                raise ValueError(f"unsupported WAV: {bits}-bit, {channels} channel(s), {rate} Hz")
            end = min(len(data), body + size)
            end -= (end - body) % (2 * channels)
            pcm = np.frombuffer(data[body:end], dtype="<i2").reshape(-1, channels)
            mono = pcm[:, 0] if channels == 1 else pcm.mean(axis=1)
            return np.ascontiguousarray(mono, dtype=np.int16), rate
        at = body + size + (size & 1)
    raise ValueError("the WAV stream holds no data chunk")

