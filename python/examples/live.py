"""live.py: a real-time session the way a host drives it, at 25 frames per second.

    python live.py <bundle> <engine> <audio> [--out frames.rgb] [--steady-model -]

A pushing thread plays the "microphone": 20 ms packets of the speech at real-time pace. The main
thread is the "display": every 40 ms it pulls one finished frame. Before and after the speech the
session plays the driver video (idle frames); during it, the rendered face (speech frames); then it
eases back (ramp frames). The speech encoder of an a2x engine is found beside it."""
import argparse
import sys
import threading
import time

import numpy as np

import zu


def microphone(session: zu.Session, pcm: np.ndarray) -> None:
    packet = zu.SAMPLE_RATE // 50  # 20 ms
    start = time.monotonic()
    for k, at in enumerate(range(0, pcm.size, packet)):
        session.push(pcm[at:at + packet])
        time.sleep(max(0.0, start + (k + 1) * 0.02 - time.monotonic()))
    session.end_utterance()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("bundle")
    p.add_argument("engine")
    p.add_argument("audio")
    p.add_argument("--out", help="append every pulled frame here as raw RGB24")
    p.add_argument("--steady-model", default="-",
                   help="chunk director key: '-' none (the default: the demo bundle has none), '' the library's")
    a = p.parse_args()

    pcm = zu.load_audio(a.audio)
    out = open(a.out, "wb") if a.out else None
    with zu.Context(a.bundle) as ctx, zu.Session(ctx, a.engine, steady_model=a.steady_model) as session:
        session.wait_ready()
        mic = threading.Thread(target=microphone, args=(session, pcm))
        mic.start()
        frame = np.empty(session.frame_shape, np.uint8)  # one buffer, filled in place
        counts = {kind: 0 for kind in zu.FrameKind}
        missed, tick, last = 0, time.monotonic(), None
        at_least = int(pcm.size / zu.SAMPLE_RATE * 25) + 50  # the speech and 2 s after it,
        for t in range(at_least + 250):                    # and up to 10 s more while it still talks
            got = session.pull(out=frame)
            if got is None:
                missed += 1  # a display would show the previous frame again
            else:
                last = got[1].kind
                counts[last] += 1
                if out:
                    out.write(frame.tobytes())
            if t >= at_least and not mic.is_alive() and last == zu.FrameKind.IDLE and \
                    session.stats.state == zu.State.IDLE:
                break
            tick += 0.04
            time.sleep(max(0.0, tick - time.monotonic()))
        mic.join()
        stats = session.stats
    if out:
        out.close()
    print(f"live: {counts[zu.FrameKind.IDLE]} idle, {counts[zu.FrameKind.SPEECH]} speech, "
          f"{counts[zu.FrameKind.RAMP]} ramp frames, {missed} ticks without a frame; first speech frame "
          f"{stats.first_frame_latency_ms:.0f} ms after the first push")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (zu.Error, OSError, ValueError) as e:
        sys.exit(f"live: {e}")
