"""The microphone's voice gate: a live microphone never stops sending samples, silence included,
so the gate decides where an utterance starts and ends.

Speech opens an utterance (the packets just before it go along, so the first syllable is not cut);
a stretch of silence as long as the hang-over closes it. While closed, nothing reaches the session."""
from __future__ import annotations

import collections
from typing import Deque, List, Tuple, Union

import numpy as np

Action = Union[Tuple[str, np.ndarray], Tuple[str]]


class VoiceGate:
    """Energy gate over 20 ms packets of int16 speech.

    ``feed(packet)`` returns the actions for the session, in order: ("push", samples) and ("end",).
    ``hold()`` (after a barge-in) drops the open utterance and keeps the gate shut until silence."""

    def __init__(self, threshold_dbfs: float = -45.0, hangover_ms: int = 480, preroll_ms: int = 100,
                 packet_ms: int = 20) -> None:
        self.threshold = 32768.0 * 10.0 ** (threshold_dbfs / 20.0)
        self.hangover = max(1, hangover_ms // packet_ms)
        self._preroll: Deque[np.ndarray] = collections.deque(maxlen=max(0, preroll_ms // packet_ms))
        self.open = False
        self._quiet = 0
        self._held = False

    def loud(self, packet: np.ndarray) -> bool:
        if packet.size == 0:
            return False
        return float(np.sqrt(np.mean(np.square(packet, dtype=np.float64)))) >= self.threshold

    def feed(self, packet: np.ndarray) -> List[Action]:
        loud = self.loud(packet)
        if self._held:
            if loud:
                self._quiet = 0
            else:
                self._quiet += 1
                if self._quiet >= self.hangover:
                    self._held, self._quiet = False, 0
            return []
        if not self.open:
            if not loud:
                self._preroll.append(packet)
                return []
            self.open, self._quiet = True, 0
            actions: List[Action] = [("push", p) for p in self._preroll]
            self._preroll.clear()
            actions.append(("push", packet))
            return actions
        actions = [("push", packet)]
        self._quiet = 0 if loud else self._quiet + 1
        if self._quiet >= self.hangover:
            self.open, self._quiet = False, 0
            actions.append(("end",))
        return actions

    def hold(self) -> None:
        self.open, self._quiet, self._held = False, 0, True
        self._preroll.clear()
