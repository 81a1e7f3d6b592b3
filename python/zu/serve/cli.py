"""zu-serve <bundle> <engine-dir> [--host 127.0.0.1] [--port 8080] [--max-sessions N]"""
from __future__ import annotations

import argparse
import asyncio
import logging
import os
import shutil
import signal
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import List, Optional

from aiohttp import web

from . import ice
from .app import ServeConfig, create_app


def default_capacity() -> int:
    """One session per two cores: a session renders and pastes on about two threads."""
    return max(1, (os.cpu_count() or 1) // 2)


def parse_args(argv: Optional[List[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="zu-serve", description="The avatar live in a browser over WebRTC.")
    p.add_argument("bundle", help="identity bundle (directory or .zubundle)")
    p.add_argument("engine", help="audio-to-motion engine directory")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=8080, help="port to listen on; 0 picks a free one (default 8080)")
    p.add_argument("--max-sessions", type=int, default=default_capacity(),
                   help=f"sessions served at once; more are answered 503 (default {default_capacity()} here)")
    p.add_argument("--steady-model", default=None,
                   help="director member of the steady chunk renderer, '-' for none (default: the library's)")
    p.add_argument("--ice-timeout", type=float, default=30.0,
                   help="seconds a silent or never-connecting peer keeps its session (default 30)")
    a = p.parse_args(argv)
    if a.max_sessions < 1:
        p.error(f"--max-sessions must be at least 1, got {a.max_sessions}")
    if not 0 <= a.port <= 65535:
        p.error(f"--port must be 0..65535, got {a.port}")
    if a.ice_timeout <= 0:
        p.error(f"--ice-timeout must be positive, got {a.ice_timeout}")
    return a


def start_worker_pool(loop: asyncio.AbstractEventLoop, capacity: int) -> ThreadPoolExecutor:
    """The event loop's worker threads (aiortc encodes every frame on one; a session's opening and
    closing wait on one), started whole, so the server's thread count depends only on its sessions:
    two encoders and one wait per session, and two spare."""
    workers = 3 * capacity + 2
    pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="zu-serve-worker")
    gate = threading.Barrier(workers)
    for _ in range(workers):
        pool.submit(gate.wait, 30)
    loop.set_default_executor(pool)
    return pool


async def serve(config: ServeConfig, host: str, port: int) -> int:
    start_worker_pool(asyncio.get_running_loop(), config.capacity)
    app = create_app(config)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, host, port)
    await site.start()
    bound = site._server.sockets[0].getsockname()[1] if site._server and site._server.sockets else port
    shown = f"[{host}]" if ":" in host else host
    print(f"zu-serve: open http://{shown}:{bound}/ in a browser ({config.capacity} session(s) at most; "
          f"Ctrl-C stops)", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    try:
        await stop.wait()
    finally:
        await runner.cleanup()
    print(f"zu-serve: stopped after serving {app['registry'].opened_total} session(s)", flush=True)
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    a = parse_args(argv)
    if not os.path.exists(a.bundle):
        print(f"zu-serve: no bundle at {a.bundle}", file=sys.stderr)
        return 2
    if not os.path.isdir(a.engine):
        print(f"zu-serve: no engine directory at {a.engine}", file=sys.stderr)
        return 2
    if not shutil.which("espeak-ng"):
        print("zu-serve: espeak-ng is not installed: Say will answer 503 (Talk works)", file=sys.stderr)
    logging.basicConfig(level=logging.INFO, format="zu-serve: %(message)s")
    logging.getLogger("aiortc").setLevel(logging.WARNING)
    logging.getLogger("aioice").setLevel(logging.WARNING)
    ice.restrict_to_loopback(ice.is_loopback(a.host))
    ice.set_silence_timeout(a.ice_timeout)
    config = ServeConfig(bundle=os.path.abspath(a.bundle), engine=os.path.abspath(a.engine),
                         capacity=a.max_sessions, steady_model=a.steady_model,
                         ice_timeout=a.ice_timeout)
    try:
        return asyncio.run(serve(config, a.host, a.port))
    except OSError as e:
        print(f"zu-serve: cannot listen on {a.host}:{a.port}: {e}", file=sys.stderr)
        return 1
