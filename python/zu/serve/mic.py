"""Talk: the peer's microphone track, resampled to the engine's 16 kHz mono and cut into 20 ms
packets, gated into utterances and handed to the session thread."""
from __future__ import annotations

from aiortc.mediastreams import MediaStreamError, MediaStreamTrack

from .gate import VoiceGate
from .pcm import EngineResampler, Packetizer
from .pump import SessionPump


class Microphone:
    def __init__(self, pump: SessionPump, gate: VoiceGate) -> None:
        self.pump, self.gate = pump, gate
        self.frames = 0
        self.packets = 0
        self.formats: set = set()

    async def listen(self, track: MediaStreamTrack) -> None:
        """Runs until the track ends (the peer left or closed it)."""
        resample, packets = EngineResampler(), Packetizer()
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            self.frames += 1
            self.formats.add(f"{frame.sample_rate} Hz {frame.layout.name}")
            for packet in packets.feed(resample(frame)):
                self.packets += 1
                for action in self.gate.feed(packet):
                    if action[0] == "push":
                        self.pump.push(action[1])
                    else:
                        self.pump.end_utterance()
