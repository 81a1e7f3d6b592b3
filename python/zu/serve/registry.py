"""The server's sessions and its capacity: a place is taken before a session is opened, so an
offer beyond capacity is refused at once rather than accepted and starved."""
from __future__ import annotations

from typing import TYPE_CHECKING, Dict, List, Optional

if TYPE_CHECKING:
    from .peer import AvatarPeer


class Registry:
    def __init__(self, capacity: int) -> None:
        if capacity < 1:
            raise ValueError(f"capacity must be at least 1, got {capacity}")
        self.capacity = capacity
        self.in_use = 0
        self.opened_total = 0
        self._peers: Dict[str, "AvatarPeer"] = {}

    def take_place(self) -> bool:
        if self.in_use >= self.capacity:
            return False
        self.in_use += 1
        return True

    def give_back_place(self) -> None:
        self.in_use -= 1

    def add(self, peer: "AvatarPeer") -> None:
        self._peers[peer.sid] = peer
        self.opened_total += 1

    def remove(self, peer: "AvatarPeer") -> None:
        self._peers.pop(peer.sid, None)

    def get(self, sid: str) -> Optional["AvatarPeer"]:
        return self._peers.get(sid)

    def peers(self) -> List["AvatarPeer"]:
        return list(self._peers.values())
