"""bench_serve.py: what zu-serve adds to a session, measured against the session alone.

    python python/bench/bench_serve.py <bundle> <engine> <speech.wav> [--steady-model KEY]

Peer: the same speech pushed in 20 ms packets at real-time pace straight into a zu.Session that is
pulled at 25 frames per second in this process (what any host pays for render + paste). Then the
server: zu-serve in its own process, an aiortc client on loopback sending the speech as its
microphone. Printed: the mouth latency split (engine look-ahead, session, the server's road of
encode + network + decode), the Say sync offset, and the server's processor time per session
beyond the peer's, as a share of one core."""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE.parent / "tests")]

import zu  # noqa: E402
from serve_client import Call, ScriptedMic, Server, psnr, wait_health  # noqa: E402

LEAD_S, TAIL_S = 3.0, 4.0


def cpu_seconds() -> float:
    t = os.times()
    return t.user + t.system


def engine_lookahead_ms(engine: str) -> float:
    """Audio the a2x engine needs before it releases the first frame: whole 8-frame blocks beyond
    max(encoder look-ahead, feature right context)."""
    meta = json.loads((Path(engine) / "a2x_meta.json").read_text())
    need = max(int(meta["window"]) * int(meta["layers"]), int(os.environ.get("ZU_A2X_W2V_RIGHT", "12")) + 8)
    blocks = need // 8 + 1
    return blocks * 8 * 40.0


def session_alone(bundle: str, engine: str, speech: np.ndarray, steady: str):
    """The peer: pushes at real-time pace, pulls at 25 fps. (first speech frame after the onset in
    ms, processor seconds, wall seconds, stage-A ms)."""
    pcm = np.concatenate([np.zeros(int(LEAD_S * 16000), np.int16), speech, np.zeros(int(TAIL_S * 16000), np.int16)])
    with zu.Context(bundle) as ctx, zu.Session(ctx, engine, steady_model=steady) as s:
        s.wait_ready(120)
        buf = np.empty(s.frame_shape, np.uint8)
        onset = {}

        def mic():
            start = time.monotonic()
            for k, at in enumerate(range(0, pcm.size, 320)):
                if at >= LEAD_S * 16000 and "t" not in onset:
                    onset["t"] = time.monotonic()
                if at >= LEAD_S * 16000 - 1600 and at < (LEAD_S * 16000 + speech.size + 8000):
                    s.push(pcm[at:at + 320])  # the server's gate pushes speech with 100 ms before it
                elif at == LEAD_S * 16000 + speech.size + 8000:
                    s.end_utterance()
                time.sleep(max(0.0, start + (k + 1) * 0.02 - time.monotonic()))

        cpu0, wall0 = cpu_seconds(), time.monotonic()
        pusher = threading.Thread(target=mic)
        pusher.start()
        first = None
        tick = time.monotonic()
        while pusher.is_alive():
            got = s.pull(out=buf)
            if got is not None and got[1].kind == zu.FrameKind.SPEECH and first is None:
                first = time.monotonic()
            tick += 0.04
            time.sleep(max(0.0, tick - time.monotonic()))
        pusher.join()
        stats = s.stats
        return (first - onset["t"]) * 1000.0, cpu_seconds() - cpu0, time.monotonic() - wall0, stats


async def through_server(bundle: str, engine: str, speech: np.ndarray, steady: str, log: Path):
    with zu.Context(bundle) as ctx:
        drivers = [ctx.target_frame(i) for i in range(ctx.nt)]
    srv = Server(Path(bundle), Path(engine), log, "--max-sessions", "1", *(["--steady-model", steady] if steady else []))
    try:
        mic = ScriptedMic(speech, LEAD_S, TAIL_S)
        call = await Call(srv.url, mic).open(timeout=120)
        await call.wait_frames(10, timeout=120)
        cpu0, wall0 = srv.cpu_seconds(), time.monotonic()
        while not mic.finished:
            await asyncio.sleep(0.1)
        cpu, wall = srv.cpu_seconds() - cpu0, time.monotonic() - wall0
        talk_status = await call.status()
        # Say: sound onset against the first changed frame, at the client
        said = time.monotonic()
        code, reply = await call.post(f"/session/{call.session}/say", {"text": "Hello there, how are you today?"})
        await asyncio.sleep(reply.get("seconds", 2) + 3.0)
        say_status = await call.status()
        await call.close()
        await wait_health(srv.url, 0)
    finally:
        srv.stop()

    def best(frame):
        return max(psnr(frame, d) for d in drivers)

    idle = [best(f) for at, f in call.frames if at < mic.onset]
    threshold = float(np.median(idle)) - 5.0  # a speech frame differs by far more than the codec's noise
    def first_changed(since: float) -> float:
        """The first of three frames in a row that are no driver frame: a lone keyframe of lower
        quality is not a mouth."""
        scored = [(at, best(f) < threshold) for at, f in call.frames if at >= since]
        return next(scored[i][0] for i in range(len(scored) - 2) if all(c for _, c in scored[i:i + 3]))

    first = first_changed(mic.onset)
    if os.environ.get("BENCH_SERVE_TRACE"):
        for at, f in call.frames:
            if first - 1.0 <= at <= first + 0.3:
                print(f"[trace] {1000 * (at - mic.onset):7.0f} ms  {best(f):5.1f} dB", flush=True)
    say_first = first_changed(said)
    sound = [(at, float(np.sqrt(np.mean(s ** 2)))) for at, s in call.sound if at >= said]
    peak = max(r for _, r in sound)
    sound_on = next(at for at, r in sound if r > 0.1 * peak)
    return ((first - mic.onset) * 1000.0, cpu, wall, talk_status, say_status, (sound_on - say_first) * 1000.0,
            float(np.median(idle)), mic.onset)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("bundle")
    p.add_argument("engine")
    p.add_argument("speech")
    p.add_argument("--steady-model", default=None)
    a = p.parse_args()
    print(f"[bench] load average {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}; "
          f"{open('/proc/cpuinfo').read().split('model name')[1].split(':', 1)[1].splitlines()[0].strip()}, "
          f"{os.cpu_count()} cores", flush=True)
    speech = zu.load_audio(a.speech)
    lookahead = engine_lookahead_ms(a.engine)
    alone_ms, alone_cpu, alone_wall, stats = session_alone(a.bundle, a.engine, speech, a.steady_model)
    print(f"[bench] session alone: first speech frame {alone_ms:.0f} ms after the onset (session latency "
          f"{stats.first_frame_latency_ms:.0f} ms, stage A {stats.stage_a_ms:.1f} ms/frame); "
          f"{100 * alone_cpu / alone_wall:.0f}% of a core", flush=True)
    served_ms, cpu, wall, talk, say, say_offset, idle_db, onset_at = asyncio.run(
        through_server(a.bundle, a.engine, speech, a.steady_model, Path("/tmp") / f"bench_serve_{os.getpid()}.log"))
    print(f"[bench] through zu-serve: first changed frame {served_ms:.0f} ms after the onset at the client "
          f"(session latency {talk['first_frame_latency_ms']} ms, late frames {talk['late_frames']}, "
          f"idle frames {idle_db:.1f} dB from the driver frames (median)); server {100 * cpu / wall:.0f}% of a core")
    clock = talk["utterance_clock"]
    mic_road = (clock["first_push"] - onset_at) * 1000.0
    session_ms = (clock["first_frame"] - clock["first_push"]) * 1000.0
    queue_ms = (clock["first_frame_sent"] - clock["first_frame"]) * 1000.0
    print(f"[bench] mouth latency split through zu-serve: microphone road (client encode, network, jitter buffer, "
          f"decode, gate) {mic_road:.0f} ms + session to the pump's pull {session_ms:.0f} ms (of it engine look-ahead "
          f"{lookahead:.0f} ms; the session alone needs {alone_ms:.0f} ms from the onset) + wait for the encoder "
          f"{queue_ms:.0f} ms + encode, network, client jitter buffer and decode "
          f"{served_ms - mic_road - session_ms - queue_ms:.0f} ms = {served_ms:.0f} ms")
    print(f"[bench] Say: sound onset {say_offset:+.0f} ms from the first changed frame at the client "
          f"(server side {say['say_sound_offset_ms']} ms)")
    overhead = (cpu / wall - alone_cpu / alone_wall) * 100.0
    print(f"[bench] server overhead beyond the session: {overhead:.0f}% of a core per session "
          f"(ratio server/peer processor time {cpu / wall / (alone_cpu / alone_wall):.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
