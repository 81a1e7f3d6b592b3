"""zu.serve: the avatar live in a browser over WebRTC.

    zu-serve <bundle> <engine-dir> [--host 127.0.0.1] [--port 8080] [--max-sessions N]

An aiohttp server hands out one page (static/) and answers WebRTC offers; every connection gets
its own context and session on the bundle, pumped at 25 frames per second by a thread of its own.
The microphone track feeds the session ("Talk"), typed text is spoken by espeak-ng and sent back
in step with the mouth ("Say"), and "Interrupt" is the session's barge-in.
"""
from __future__ import annotations

from .app import ServeConfig, create_app

__all__ = ["ServeConfig", "create_app"]
