"""Helpers of the zu-serve tests: the server in its own process, and an aiortc client peer on
loopback that plays a WAV as its microphone and records the video and sound it receives."""
from __future__ import annotations

import asyncio
import json
import os
import signal
import subprocess
import time
from fractions import Fraction
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import numpy as np

import aiohttp
import av
from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc.codecs import HEADER_EXTENSIONS
from aiortc.mediastreams import MediaStreamError, MediaStreamTrack

from conftest import PYTHON, REPO, build_dir
from zu.serve import ice

ice.restrict_to_loopback()  # the client's candidates: loopback only, as the server's

# aiortc's own offers give the audio level and the video send time the same header extension id 2
# in bundled sections, which the server refuses; the client peer numbers its audio level 3.
for _ext in HEADER_EXTENSIONS["audio"]:
    if _ext.uri == "urn:ietf:params:rtp-hdrext:ssrc-audio-level":
        _ext.id = 3

MOUTH_BOX = (0.40, 0.56, 0.60, 0.72)  # the kit face's lips: x0, y0, x1, y1 as fractions of the frame


class Server:
    """``python -m zu.serve`` on 127.0.0.1 and a free port; its diagnostics go to a log file."""

    def __init__(self, bundle: Path, engine: Path, log: Path, *args: str) -> None:
        env = dict(os.environ, PYTHONPATH=str(REPO / "python"))
        env.setdefault("ZU_CORE_LIBRARY", str(build_dir() / "libzu_core.so"))
        self.log = log
        self._err = open(log, "wb")
        self.proc = subprocess.Popen([PYTHON, "-m", "zu.serve", str(bundle), str(engine), "--host", "127.0.0.1",
                                      "--port", "0", "--steady-model", "-", *args],
                                     stdout=subprocess.PIPE, stderr=self._err, env=env)
        line = self.proc.stdout.readline().decode()
        if "http://" not in line:
            self.stop()
            raise RuntimeError(f"zu-serve did not start: {line!r}\n{log.read_text(errors='replace')[-3000:]}")
        self.url = line.split("open ", 1)[1].split(" ", 1)[0].rstrip("/")

    @property
    def pid(self) -> int:
        return self.proc.pid

    def threads(self) -> int:
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def fds(self) -> int:
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def rss_mib(self) -> float:
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
        return 0.0

    def cpu_seconds(self) -> float:
        fields = Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self) -> Tuple[int, str]:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        out = self.proc.stdout.read().decode(errors="replace")
        self.proc.stdout.close()
        self._err.close()
        return self.proc.returncode, out


class ScriptedMic(MediaStreamTrack):
    """A microphone that plays silence, the speech, then silence, at real-time pace, in 20 ms frames
    of ``rate`` Hz and ``layout``. ``onset`` is the clock time the first speech sample left."""

    kind = "audio"

    def __init__(self, speech16k: np.ndarray, lead_s: float, tail_s: float, rate: int = 48000,
                 layout: str = "mono") -> None:
        super().__init__()
        self.rate, self.layout = rate, layout
        lead, tail = np.zeros(int(lead_s * 16000), np.int16), np.zeros(int(tail_s * 16000), np.int16)
        pcm = np.concatenate([lead, speech16k.astype(np.int16), tail])
        if rate != 16000:
            from zu.serve.pcm import resample_mono
            pcm = resample_mono(pcm, 16000, rate)
        self.pcm = pcm
        self.lead_samples = int(lead_s * rate)
        self.step = rate // 50
        self.sent = 0
        self.start: Optional[float] = None
        self.onset: Optional[float] = None

    @property
    def finished(self) -> bool:
        return self.sent >= self.pcm.size

    async def recv(self) -> av.AudioFrame:
        if self.readyState != "live":
            raise MediaStreamError
        if self.start is None:
            self.start = time.monotonic()
        await asyncio.sleep(max(0.0, self.start + self.sent / self.rate - time.monotonic()))
        chunk = np.zeros(self.step, np.int16)
        part = self.pcm[self.sent:self.sent + self.step]
        chunk[:part.size] = part
        if self.onset is None and self.sent + self.step > self.lead_samples:
            self.onset = time.monotonic() + (self.lead_samples - self.sent) / self.rate
        channels = 2 if self.layout == "stereo" else 1
        data = np.repeat(chunk, channels).reshape(1, -1)
        frame = av.AudioFrame.from_ndarray(data, format="s16", layout=self.layout)
        frame.sample_rate = self.rate
        frame.pts, frame.time_base = self.sent, Fraction(1, self.rate)
        self.sent += self.step
        return frame


class Call:
    """One client connection and what it received: ``frames`` [(arrival, rgb)], ``sound``
    [(arrival, mono float samples at 48 kHz)]."""

    def __init__(self, url: str, mic: Optional[MediaStreamTrack] = None, codec: Optional[str] = None) -> None:
        self.url, self.mic, self.codec = url, mic, codec
        self.pc = RTCPeerConnection(ice.configuration())
        self.frames: List[Tuple[float, np.ndarray]] = []
        self.sound: List[Tuple[float, np.ndarray]] = []
        self.session: Optional[str] = None
        self._tasks: List[asyncio.Task] = []
        self.http: Optional[aiohttp.ClientSession] = None

    async def open(self, timeout: float = 60.0, wait: bool = True) -> "Call":
        self.http = aiohttp.ClientSession()
        pc = self.pc
        if self.mic is not None:
            transceiver = pc.addTransceiver(self.mic, direction="sendrecv")
        else:
            transceiver = pc.addTransceiver("audio", direction="recvonly")
        if self.codec:
            codecs = [c for c in RTCRtpSender.getCapabilities("audio").codecs if c.mimeType == f"audio/{self.codec}"]
            transceiver.setCodecPreferences(codecs)
        pc.addTransceiver("video", direction="recvonly")
        pc.on("track", self._on_track)
        await pc.setLocalDescription(await pc.createOffer())
        status, answer = await self.post("/offer", {"sdp": pc.localDescription.sdp, "type": "offer"})
        if status != 200:
            raise RuntimeError(f"offer refused ({status}): {answer}")
        self.session = answer["session"]
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type=answer["type"]))
        if not wait:
            return self
        deadline = time.monotonic() + timeout
        while pc.connectionState != "connected":
            if time.monotonic() > deadline or pc.connectionState in ("failed", "closed"):
                raise RuntimeError(f"the call did not connect ({pc.connectionState})")
            await asyncio.sleep(0.05)
        return self

    def _on_track(self, track: MediaStreamTrack) -> None:
        self._tasks.append(asyncio.ensure_future(self._record(track)))

    async def _record(self, track: MediaStreamTrack) -> None:
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            now = time.monotonic()
            if track.kind == "video":
                self.frames.append((now, frame.to_ndarray(format="rgb24")))
            else:
                data = frame.to_ndarray().astype(np.float32).reshape(-1, len(frame.layout.channels)).mean(axis=1)
                self.sound.append((now, data / 32768.0))

    async def post(self, path: str, body: object = None, **kw) -> Tuple[int, Dict]:
        data = json.dumps(body if body is not None else {})
        async with self.http.post(self.url + path, data=data, headers={"Content-Type": "application/json"},
                                  **kw) as r:
            return r.status, await r.json(content_type=None)

    async def status(self) -> Dict:
        async with self.http.get(f"{self.url}/session/{self.session}/status") as r:
            return await r.json()

    async def wait_frames(self, n: int, timeout: float = 60.0) -> None:
        deadline = time.monotonic() + timeout
        while len(self.frames) < n:
            if time.monotonic() > deadline:
                raise AssertionError(f"only {len(self.frames)} of {n} frames arrived in {timeout:.0f} s")
            await asyncio.sleep(0.05)

    async def close(self, hang_up: bool = True) -> None:
        if hang_up and self.session and self.http:
            try:
                await self.post(f"/session/{self.session}/close")
            except aiohttp.ClientError:
                pass
        await self.pc.close()
        for task in self._tasks:
            task.cancel()
        if self.http:
            await self.http.close()


async def health(url: str) -> Dict:
    async with aiohttp.ClientSession() as http:
        async with http.get(url + "/health") as r:
            return await r.json()


async def wait_health(url: str, sessions: int, timeout: float = 60.0) -> Dict:
    deadline = time.monotonic() + timeout
    while True:
        h = await health(url)
        if h["sessions"] == sessions or time.monotonic() > deadline:
            return h
        await asyncio.sleep(0.1)


# ---- image and sound measures ---------------------------------------------------------------

def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = float(np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2))
    return 99.0 if mse == 0 else 10.0 * np.log10(255.0 ** 2 / mse)


def box(frame: np.ndarray, fractions=MOUTH_BOX) -> np.ndarray:
    h, w = frame.shape[:2]
    x0, y0, x1, y1 = fractions
    return frame[int(y0 * h):int(y1 * h), int(x0 * w):int(x1 * w)]


def driver_match(frame: np.ndarray, drivers: List[np.ndarray]) -> Tuple[int, float, float]:
    """(best driver index, PSNR of the whole frame against it, best PSNR of the mouth box)."""
    whole = [psnr(frame, d) for d in drivers]
    mouth = max(psnr(box(frame), box(d)) for d in drivers)
    best = int(np.argmax(whole))
    return best, whole[best], mouth


def envelope(samples: np.ndarray, rate: int, step_s: float = 0.02) -> np.ndarray:
    step = int(rate * step_s)
    n = samples.size // step
    return np.sqrt(np.mean(samples[:n * step].astype(np.float64).reshape(n, step) ** 2, axis=1))
