"""One browser connection: its peer connection, session thread, tracks and commands, and a clean
close whichever way the connection ends (hang-up, peer gone, ICE failure or timeout)."""
from __future__ import annotations

import asyncio
import logging
import time
from typing import Any, Callable, Dict, Optional

import av
from aiortc import RTCPeerConnection, RTCSessionDescription

from . import ice
from .gate import VoiceGate
from .mic import Microphone
from .pcm import ENGINE_RATE, resample_mono
from .pump import SessionPump
from .tracks import AUDIO_RATE, AvatarVideoTrack, SayAudioTrack
from .tts import speak

log = logging.getLogger("zu.serve")

OPEN_TIMEOUT_S = 120.0     # opening the bundle and the session


class PeerRefused(Exception):
    """An offer that cannot become a session; ``status`` answers it."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


class AvatarPeer:
    def __init__(self, sid: str, bundle: str, engine: str, steady_model: Optional[str],
                 on_closed: Callable[["AvatarPeer"], None], connect_timeout: float = 30.0) -> None:
        self.sid = sid
        self.connect_timeout = connect_timeout  # from the answer to a connected peer
        self.pc = RTCPeerConnection(ice.configuration())
        self.video = AvatarVideoTrack()
        self.sound = SayAudioTrack()
        self.pump = SessionPump(bundle, engine, self._deliver, self._notify, steady_model, name=f"zu-serve-{sid[:8]}")
        self.mic = Microphone(self.pump, VoiceGate())
        self.close_reason: Optional[str] = None
        self.closed = asyncio.Event()
        self._on_closed = on_closed
        self._loop = asyncio.get_running_loop()
        self._tasks: set = set()
        self._say_token = 0
        self._say_sound: Optional[tuple] = None
        self._say_sync: Dict[str, Any] = {}
        self._opened_at = time.monotonic()

    # ---- opening --------------------------------------------------------------------------------

    async def open(self, offer_sdp: str) -> RTCSessionDescription:
        """Answers the offer: refuses an SDP aiortc cannot take (400), opens the session on its thread,
        attaches the tracks. On any failure everything opened so far is closed again."""
        try:
            return await self._open(offer_sdp)
        except BaseException:
            await self.close("the offer failed")
            raise

    async def _open(self, offer_sdp: str) -> RTCSessionDescription:
        pc = self.pc
        pc.on("track", self._on_track)
        pc.on("connectionstatechange", self._on_state)
        try:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer_sdp, type="offer"))
        except Exception as e:  # noqa: BLE001 - aiortc raises assorted errors for a bad SDP
            raise PeerRefused(400, f"the offer's SDP cannot be used: {e}") from e
        self.pump.start()
        opened = await self._loop.run_in_executor(None, self.pump.opened.wait, OPEN_TIMEOUT_S)
        if not opened or self.pump.open_error:
            raise PeerRefused(500, self.pump.open_error or f"the session did not open in {OPEN_TIMEOUT_S:.0f} s")
        pc.addTrack(self.video)
        pc.addTrack(self.sound)
        answer = await pc.createAnswer()
        await pc.setLocalDescription(answer)
        for transceiver in pc.getTransceivers():
            transport = transceiver.sender.transport
            if transport is not None:
                transport.on("statechange", self._on_transport_state(transport))
        self._spawn(self._watch_connect())
        return pc.localDescription

    def _on_track(self, track) -> None:
        if track.kind == "audio":
            self._spawn(self.mic.listen(track))

    def _on_state(self) -> None:
        if self.pc.connectionState in ("failed", "closed"):
            self._spawn(self.close(f"connection {self.pc.connectionState}"))

    def _on_transport_state(self, transport) -> Callable[[], None]:
        def changed() -> None:
            if transport.state in ("closed", "failed"):
                self._spawn(self.close(f"peer transport {transport.state}"))
        return changed

    async def _watch_connect(self) -> None:
        await asyncio.sleep(self.connect_timeout)
        if self.pc.connectionState != "connected":
            await self.close(f"no connection within {self.connect_timeout:g} s")

    def _spawn(self, coro) -> None:
        task = asyncio.ensure_future(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    # ---- from the session thread ----------------------------------------------------------------

    def _deliver(self, frame: av.VideoFrame) -> None:
        self._call_soon(self.video.put, frame)

    def _notify(self, event: str, payload: Dict[str, Any]) -> None:
        self._call_soon(self._on_event, event, payload)

    def _call_soon(self, fn, *args) -> None:
        try:
            self._loop.call_soon_threadsafe(fn, *args)
        except RuntimeError:  # the loop is gone: the server is shutting down
            pass

    def _on_event(self, event: str, payload: Dict[str, Any]) -> None:
        if event == "speech-start":
            self.video.at_pts(payload["pts"], lambda: self.pump.frame_sent("first_frame_sent"))
        elif event == "say-start":
            token = payload["token"]
            self._say_sync = {"token": token, "first_frame_latency_ms": payload["latency_ms"]}
            self.video.at_pts(payload["pts"], lambda: self._start_sound(token))
        elif event == "failed":
            self._spawn(self.close(f"the session failed: {payload.get('reason', '')}"))

    def _start_sound(self, token: int) -> None:
        if self._say_sound is None or self._say_sound[0] != token:
            return
        self.sound.play(self._say_sound[1])
        self._say_sync["mouth_sent"] = time.monotonic()

    # ---- commands -------------------------------------------------------------------------------

    async def say(self, text: str) -> Dict[str, Any]:
        """Speaks checked text: the speech goes into the session, the sound waits for the mouth."""
        pcm, rate = await speak(text)
        pcm16, pcm48 = await self._loop.run_in_executor(
            None, lambda: (resample_mono(pcm, rate, ENGINE_RATE), resample_mono(pcm, rate, AUDIO_RATE)))
        self._say_token += 1
        token = self._say_token
        self.sound.silence()
        self._say_sound = (token, pcm48)
        self.pump.say(pcm16, token)
        return {"say": token, "seconds": round(pcm16.size / ENGINE_RATE, 3)}

    def interrupt(self) -> None:
        """Barge-in: the session ramps back, the Say sound and any pending Say stop, and the
        microphone's current utterance is dropped until its speaker pauses."""
        self._say_sound = None
        self.sound.silence()
        self.video.forget_marks()
        self.mic.gate.hold()
        self.pump.interrupt()

    def status(self) -> Dict[str, Any]:
        out = self.pump.status()
        sync = self._say_sync
        offset = None
        if "mouth_sent" in sync and self.sound.sound_started is not None:
            offset = round((self.sound.sound_started - sync["mouth_sent"]) * 1000.0, 1)
        out.update(connection=self.pc.connectionState, sent_frames=self.video.sent, dropped_frames=self.video.dropped,
                   say_playing=self.sound.playing, say_sound_offset_ms=offset, mic_packets=self.mic.packets,
                   mic_formats=sorted(self.mic.formats), seconds=round(time.monotonic() - self._opened_at, 1))
        return out

    # ---- closing --------------------------------------------------------------------------------

    async def close(self, reason: str) -> None:
        """Stops everything of the connection; safe to call more than once and from its own tasks."""
        if self.close_reason is not None:
            await self.closed.wait()
            return
        self.close_reason = reason
        self.pump.stop()
        current = asyncio.current_task()
        for task in list(self._tasks):
            if task is not current:
                task.cancel()
        try:
            await self.pc.close()
        except Exception as e:  # noqa: BLE001 - closing must go on
            log.warning("session %s: closing the peer connection: %s", self.sid[:8], e)
        self.video.stop()
        self.sound.stop()
        if self.pump.is_alive() or self.pump.ident is not None:
            await self._loop.run_in_executor(None, self.pump.join)
        self._on_closed(self)
        self.closed.set()
