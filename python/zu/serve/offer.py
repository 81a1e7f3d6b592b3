"""Checks a request body before anything is opened for it: JSON of a bounded size, and for an
offer the usual signalling shape with an SDP that carries audio and video sections."""
from __future__ import annotations

import json
from typing import Any, Dict

from aiohttp import web

MAX_BODY = 64 * 1024


class Refused(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


async def read_json(request: web.Request) -> Dict[str, Any]:
    """The body as a JSON object: 415 for another content type, 413 beyond ``MAX_BODY`` bytes,
    400 for a body that is not a JSON object."""
    if request.content_type != "application/json":
        raise Refused(415, f"the body must be application/json, got {request.content_type or 'no content type'}")
    if request.content_length is not None and request.content_length > MAX_BODY:
        raise Refused(413, f"the body holds {request.content_length} bytes; at most {MAX_BODY} are read")
    body = await request.content.read(MAX_BODY + 1)
    if len(body) > MAX_BODY:
        raise Refused(413, f"the body holds more than {MAX_BODY} bytes")
    try:
        value = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise Refused(400, f"the body is not JSON: {e}") from e
    if not isinstance(value, dict):
        raise Refused(400, f"the body must be a JSON object, got {type(value).__name__}")
    return value


def media_kinds(sdp: str) -> set:
    return {line[2:].split(" ", 1)[0] for line in sdp.splitlines() if line.startswith("m=")}


def extension_conflicts(sdp: str) -> list:
    """Header extension ids that name different extensions in different media sections: with the
    sections bundled on one transport, packets of one would be parsed as the other."""
    seen: dict = {}
    conflicts = []
    for line in sdp.splitlines():
        if line.startswith("a=extmap:"):
            head, _, uri = line[len("a=extmap:"):].partition(" ")
            ext_id = head.split("/", 1)[0]
            uri = uri.split(" ", 1)[0]
            if seen.setdefault(ext_id, uri) != uri:
                conflicts.append(f"{ext_id} ({seen[ext_id]} and {uri})")
    return conflicts


def offer_sdp(body: Dict[str, Any]) -> str:
    """The SDP of ``{"sdp": ..., "type": "offer"}``: 400 without one, with another type, or without
    an audio section (the microphone and the Say sound) or a video section (the avatar)."""
    sdp = body.get("sdp")
    if not isinstance(sdp, str) or not sdp.strip():
        raise Refused(400, "the offer holds no \"sdp\" text")
    if body.get("type") != "offer":
        raise Refused(400, f"\"type\" must be \"offer\", got {body.get('type')!r}")
    if not sdp.lstrip().startswith("v=0"):
        raise Refused(400, "the \"sdp\" text is not a session description (it must start with v=0)")
    kinds = media_kinds(sdp)
    for needed, why in (("audio", "the microphone and the spoken sound"), ("video", "the avatar")):
        if needed not in kinds:
            raise Refused(400, f"the offer has no {needed} section ({why} travel on it); "
                               f"it offers {', '.join(sorted(kinds)) or 'no media'}")
    conflicts = extension_conflicts(sdp)
    if conflicts and "a=group:BUNDLE" in sdp:
        raise Refused(400, f"the offer bundles its sections but gives one RTP header extension id two meanings: "
                           f"{'; '.join(conflicts)}")
    return sdp
