"""ICE settings of the server's peer connections: no STUN or TURN servers, loopback-only host
candidates when the server listens on a loopback address, and how long a silent peer keeps its
session (the consent-freshness timeout)."""
from __future__ import annotations

import ipaddress
from typing import List

import aioice.ice
from aiortc import RTCConfiguration

LOOPBACK_V4 = "127.0.0.1"
_original_host_addresses = aioice.ice.get_host_addresses


def configuration() -> RTCConfiguration:
    """No ICE servers: without this aiortc would ask a public STUN server for a reflexive address."""
    return RTCConfiguration(iceServers=[])


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _loopback_addresses(use_ipv4: bool, use_ipv6: bool) -> List[str]:
    return [LOOPBACK_V4] if use_ipv4 else []


def restrict_to_loopback(enabled: bool = True) -> None:
    """Host candidates on 127.0.0.1 only (``enabled``) or on every interface, for every peer
    connection of this process."""
    aioice.ice.get_host_addresses = _loopback_addresses if enabled else _original_host_addresses


def set_silence_timeout(seconds: float) -> None:
    """A peer that answers no consent check for about ``seconds`` is dropped (its connection fails)."""
    aioice.ice.CONSENT_INTERVAL = max(0.2, seconds / aioice.ice.CONSENT_FAILURES)
