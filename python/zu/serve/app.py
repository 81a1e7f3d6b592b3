"""The server's routes: the page, the offer/answer exchange, the per-session commands and the
health answer a load balancer reads."""
from __future__ import annotations

import logging
import secrets
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Optional

from aiohttp import web

from .offer import MAX_BODY, Refused, offer_sdp, read_json
from .peer import AvatarPeer, PeerRefused
from .registry import Registry
from .tts import SayRefused, checked_text

log = logging.getLogger("zu.serve")
STATIC = Path(__file__).resolve().parent / "static"


@dataclass(frozen=True)
class ServeConfig:
    bundle: str
    engine: str
    capacity: int
    steady_model: Optional[str] = None
    ice_timeout: float = 30.0  # a peer silent this long, or not connected this long after the answer, is dropped


def _error(status: int, message: str, headers: Optional[Dict[str, str]] = None, **extra: Any) -> web.Response:
    return web.json_response({"error": message, **extra}, status=status, headers=headers)


def create_app(config: ServeConfig) -> web.Application:
    app = web.Application(client_max_size=MAX_BODY, middlewares=[_refusals])
    app["config"] = config
    app["registry"] = Registry(config.capacity)
    app.router.add_get("/", _page)
    app.router.add_get("/app.js", _script)
    app.router.add_get("/health", _health)
    app.router.add_post("/offer", _offer)
    app.router.add_get("/session/{sid}/status", _status)
    app.router.add_post("/session/{sid}/say", _say)
    app.router.add_post("/session/{sid}/interrupt", _interrupt)
    app.router.add_post("/session/{sid}/close", _close)
    app.on_shutdown.append(_close_all)
    return app


@web.middleware
async def _refusals(request: web.Request, handler) -> web.StreamResponse:
    """Every refusal is a JSON body with an "error" text, the page shows it as is."""
    try:
        return await handler(request)
    except (Refused, SayRefused, PeerRefused) as e:
        return _error(e.status, str(e))
    except web.HTTPException as e:
        if e.status >= 400 and e.content_type != "application/json":
            return _error(e.status, e.reason)
        raise
    except Exception as e:  # noqa: BLE001 - one request fails, the server serves on
        log.exception("%s %s failed", request.method, request.path)
        return _error(500, f"{type(e).__name__}: {e}")


def _registry(request: web.Request) -> Registry:
    return request.app["registry"]


async def _page(request: web.Request) -> web.FileResponse:
    return web.FileResponse(STATIC / "index.html", headers={"Cache-Control": "no-store"})


async def _script(request: web.Request) -> web.FileResponse:
    return web.FileResponse(STATIC / "app.js", headers={"Cache-Control": "no-store"})


async def _health(request: web.Request) -> web.Response:
    registry = _registry(request)
    return web.json_response({"sessions": registry.in_use, "capacity": registry.capacity})


async def _offer(request: web.Request) -> web.Response:
    sdp = offer_sdp(await read_json(request))
    registry: Registry = _registry(request)
    if not registry.take_place():
        return _error(503, f"the server is serving its capacity of {registry.capacity} session(s); "
                           f"try again later or another server", sessions=registry.in_use,
                      capacity=registry.capacity, headers={"Retry-After": "5"})
    config: ServeConfig = request.app["config"]

    def closed(peer: AvatarPeer) -> None:
        registry.remove(peer)
        registry.give_back_place()
        log.info("session %s closed (%s); %d of %d in use", peer.sid[:8], peer.close_reason,
                 registry.in_use, registry.capacity)

    try:
        peer = AvatarPeer(secrets.token_urlsafe(16), config.bundle, config.engine, config.steady_model, closed,
                           connect_timeout=config.ice_timeout)
    except BaseException:
        registry.give_back_place()
        raise
    registry.add(peer)
    answer = await peer.open(sdp)
    log.info("session %s opened; %d of %d in use", peer.sid[:8], registry.in_use, registry.capacity)
    return web.json_response({"sdp": answer.sdp, "type": answer.type, "session": peer.sid})


def _peer(request: web.Request) -> AvatarPeer:
    peer = _registry(request).get(request.match_info["sid"])
    if peer is None or peer.close_reason is not None:
        raise Refused(404, "no such session (it ended or never existed)")
    return peer


async def _status(request: web.Request) -> web.Response:
    return web.json_response(_peer(request).status())


async def _say(request: web.Request) -> web.Response:
    peer = _peer(request)
    text = checked_text((await read_json(request)).get("text"))
    try:
        result: Dict[str, Any] = await peer.say(text)
    except RuntimeError as e:  # espeak-ng missing or failing
        return _error(503, str(e))
    return web.json_response(result)


async def _interrupt(request: web.Request) -> web.Response:
    _peer(request).interrupt()
    return web.json_response({"interrupted": True})


async def _close(request: web.Request) -> web.Response:
    peer = _peer(request)
    await peer.close("the page hung up")
    return web.json_response({"closed": True})


async def _close_all(app: web.Application) -> None:
    for peer in app["registry"].peers():
        await peer.close("the server is shutting down")
