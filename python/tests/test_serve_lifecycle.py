"""zu-serve sessions come and go without leaving anything behind: hang-ups, peers that leave,
calls dropped during the warm-up or mid-utterance, and a peer killed outright."""
from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import time

import pytest

pytest.importorskip("aiortc")

from conftest import PYTHON, REPO  # noqa: E402
from serve_client import Call, Server, health, wait_health  # noqa: E402

CYCLES = int(os.environ.get("ZU_SERVE_CYCLES", "40"))  # ZU_SERVE_CYCLES=100 for the long run
ICE_TIMEOUT_S = 3


@pytest.fixture(scope="module")
def server(bundle, engine, tmp_path_factory):
    srv = Server(bundle, engine, tmp_path_factory.mktemp("serve") / "server.log", "--max-sessions", "2",
                 "--ice-timeout", str(ICE_TIMEOUT_S))
    yield srv
    code, out = srv.stop()
    assert code == 0, f"zu-serve ended with {code}: {out}"


async def one_cycle(url: str, kind: int) -> float:
    """0 hang-up after some frames, 1 the peer leaves without a word, 2 gone during the warm-up,
    3 gone mid-utterance."""
    call = Call(url)
    try:
        await call.open(wait=kind != 2)
        if kind == 2:
            pass
        elif kind == 3:
            code, reply = await call.post(f"/session/{call.session}/say", {"text": "Gone before the end of this."})
            assert code == 200, reply
            await asyncio.sleep(0.4)
        else:
            await call.wait_frames(3)
    finally:
        await call.close(hang_up=kind == 0)
        left = time.monotonic()
        h = await wait_health(url, 0)
        assert h["sessions"] == 0, f"a cycle of kind {kind} left its session: {h}"
    return time.monotonic() - left


def resources(server: Server):
    return server.threads(), server.fds(), server.rss_mib()


async def settle(server: Server, threads: int, fds: int, timeout: float = 30.0):
    deadline = time.monotonic() + timeout
    while True:
        h = await health(server.url)
        now = resources(server)
        if (h["sessions"] == 0 and now[0] <= threads and now[1] <= fds) or time.monotonic() > deadline:
            return h, now
        await asyncio.sleep(0.2)


def test_connect_disconnect_cycles_leave_nothing_behind(server):
    async def go():
        for kind in range(4):  # warm: the server's worker pools reach their size
            await one_cycle(server.url, kind)
        h = await wait_health(server.url, 0)
        assert h["sessions"] == 0
        await asyncio.sleep(1.0)
        base = resources(server)
        start = time.monotonic()
        release = [[] for _ in range(4)]
        middle = base
        for i in range(CYCLES):
            release[i % 4].append(await one_cycle(server.url, i % 4))
            if i == CYCLES // 2:
                middle = resources(server)
        spent = time.monotonic() - start
        print("\n[serve] release after the peer left, by kind (hang-up, left, warm-up, mid-utterance): " +
              ", ".join(f"{max(r):.1f} s" for r in release if r))
        h, end = await settle(server, base[0], base[1])
        return base, middle, end, h, spent

    base, middle, end, h, spent = asyncio.run(asyncio.wait_for(go(), 900))
    print(f"\n[serve] {CYCLES} cycles in {spent:.0f} s; threads {base[0]} -> {end[0]}, descriptors {base[1]} -> "
          f"{end[1]}, resident {base[2]:.0f} -> {middle[2]:.0f} (half-way) -> {end[2]:.0f} MiB")
    assert h["sessions"] == 0, f"sessions left behind: {h}"
    assert end[0] <= base[0], f"threads left behind: {base[0]} before, {end[0]} after"
    assert end[1] <= base[1], f"descriptors left behind: {base[1]} before, {end[1]} after"
    assert end[2] - base[2] < 64, f"resident memory grew by {end[2] - base[2]:.0f} MiB over {CYCLES} cycles"


VANISHING_PEER = """
import asyncio, sys
sys.path[:0] = [{tests!r}, {python!r}]
from serve_client import Call
async def main():
    call = await Call({url!r}).open()
    await call.wait_frames(5)
    print("connected", call.session, flush=True)
    await asyncio.sleep(3600)
asyncio.run(main())
"""


def test_a_killed_peer_is_dropped_after_the_ice_timeout(server):
    script = VANISHING_PEER.format(tests=str(REPO / "python" / "tests"), python=str(REPO / "python"), url=server.url)
    peer = subprocess.Popen([PYTHON, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=dict(os.environ))
    try:
        line = peer.stdout.readline().decode()
        assert line.startswith("connected"), f"the peer did not connect: {line!r}"
        assert asyncio.run(health(server.url))["sessions"] == 1
        peer.send_signal(signal.SIGKILL)
        peer.wait()
        killed = time.monotonic()
        h = asyncio.run(wait_health(server.url, 0, timeout=60))
        gone = time.monotonic() - killed
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait()
        peer.stdout.close()
    assert h["sessions"] == 0, f"the killed peer's session stayed: {h}"
    print(f"\n[serve] a killed peer's session closed {gone:.1f} s later (ICE timeout {ICE_TIMEOUT_S} s)")
