"""Real-time sessions through the package: the idle / speech / ramp sequence, barge-in, threads."""
from __future__ import annotations

import threading
import time

import numpy as np
import pytest

import zu
from zu import FrameKind


@pytest.fixture()
def driver_frames(bundle):
    with zu.Context(bundle) as ctx:
        return [ctx.target_frame(i) for i in range(ctx.nt)]


@pytest.fixture()
def session(bundle, engine):
    ctx = zu.Context(bundle)
    s = zu.Session(ctx, engine, steady_model="-", end_ramp=6, interrupt_ramp=4)
    assert s.wait_ready(60), "the session's warm-up did not finish in 60 s"
    yield s
    ctx.close()  # closes the session first
    assert s.closed


def _pull_until(s: zu.Session, done, limit: int = 2000):
    """Pulls frames (sleeping briefly when none waits) until done(frames) or the limit."""
    got = []
    for _ in range(limit):
        item = s.pull()
        if item is None:
            time.sleep(0.002)
            continue
        got.append(item)
        if done(got):
            break
    return got


def test_idle_speech_ramp_sequence(session, driver_frames, speech):
    idle = _pull_until(session, lambda g: len(g) >= 3)
    for frame, info in idle:
        assert info.kind == FrameKind.IDLE and info.seq == -1
        assert frame.tobytes() == driver_frames[info.frame].tobytes(), "an idle frame is not the driver frame"
    for k in range(0, speech.size, 640):
        session.push(speech[k:k + 640])
    session.end_utterance()
    expected = -(-speech.size // 640)
    rest = _pull_until(session, lambda g: sum(i.kind == FrameKind.SPEECH for _, i in g) >= expected and
                       g[-1][1].kind == FrameKind.IDLE)
    frames = idle + rest
    serials = [i.serial for _, i in frames]
    assert serials == list(range(serials[0], serials[0] + len(frames))), "serials skip or repeat"
    kinds = [int(i.kind) for _, i in frames]
    first_speech, last_speech = kinds.index(1), len(kinds) - 1 - kinds[::-1].index(1)
    assert set(kinds[:first_speech]) == {0}
    assert set(kinds[first_speech:last_speech + 1]) == {1}, "speech frames are interleaved with others"
    ramp = kinds[last_speech + 1:]
    assert ramp[:6] == [2] * 6 and ramp[-1] == 0, f"expected a 6-frame ramp back to idle, got {ramp}"
    seqs = [i.seq for _, i in frames if i.kind == FrameKind.SPEECH]
    assert seqs == list(range(expected))
    speech_frames = [f for f, i in frames if i.kind == FrameKind.SPEECH]
    assert any(f.tobytes() != driver_frames[i.frame].tobytes()
               for f, (_, i) in zip(speech_frames, [x for x in frames if x[1].kind == FrameKind.SPEECH]))
    stats = session.stats
    assert stats.utterances == 1 and stats.speech_frames_pulled == expected
    assert stats.frames_pulled == len(frames) and stats.first_frame_latency_ms > 0
    status = session.render_status
    assert not status.fatal and status.failures == 0


def test_interrupt_ends_speech_within_the_ramp(session, speech):
    long_speech = np.concatenate([speech] * 3)
    session.push(long_speech)
    before = _pull_until(session, lambda g: sum(i.kind == FrameKind.SPEECH for _, i in g) >= 5)
    assert sum(i.kind == FrameKind.SPEECH for _, i in before) >= 5
    session.interrupt()
    after = _pull_until(session, lambda g: g[-1][1].kind == FrameKind.IDLE)
    kinds = [int(i.kind) for _, i in after]
    # Frames already queued when the interrupt came may still be speech; the ring holds 8.
    last_speech = max((k for k, kind in enumerate(kinds) if kind == 1), default=-1)
    assert last_speech < 8, f"speech went on after the interrupt: {kinds}"
    assert kinds.count(2) >= 1 and kinds[-1] == 0
    assert session.stats.speech_frames_pulled < -(-long_speech.size // 640)


def test_push_and_pull_threads_progress_together(session, speech):
    """A pushing thread (20 ms packets at real-time pace) and a pulling thread run at once: speech
    frames come out while the other thread is still pushing."""
    long_speech = np.concatenate([speech] * 3)
    packet = 320
    done = threading.Event()

    def pusher() -> None:
        start = time.monotonic()
        for k, at in enumerate(range(0, long_speech.size, packet)):
            session.push(long_speech[at:at + packet])
            time.sleep(max(0.0, start + (k + 1) * 0.02 - time.monotonic()))
        done.set()

    t = threading.Thread(target=pusher)
    t.start()
    speech_while_pushing = 0
    deadline = time.monotonic() + 120
    while not done.is_set() and time.monotonic() < deadline:
        item = session.pull()
        if item is None:
            time.sleep(0.005)
        elif item[1].kind == FrameKind.SPEECH:
            speech_while_pushing += 1
    t.join()
    assert speech_while_pushing >= 3, "no speech frames were pulled while the other thread pushed"


def test_long_library_calls_release_the_gil(bundle, speech):
    """A Python thread keeps counting while this thread is inside one long C call."""
    counter = [0]
    stop = threading.Event()

    def count() -> None:
        while not stop.is_set():
            counter[0] += 1

    clip = np.concatenate([speech] * 4)
    with zu.FCA(bundle / "fca_encoder.onnx", bundle / "fca_stream.onnx") as fca:
        fca.deltas(clip[:640])  # warm
        t = threading.Thread(target=count)
        t.start()
        time.sleep(0.05)
        start = counter[0]
        fca.deltas(clip)
        during = counter[0] - start
        stop.set()
        t.join()
    assert during > 10000, f"the counting thread advanced only {during} times during the call"


def test_session_keeps_its_context_and_owns_it(bundle, engine):
    ctx = zu.Context(bundle)
    s = zu.Session(ctx, engine, steady_model="-")
    del ctx  # the session keeps it alive
    assert s.context.width == 160
    with pytest.raises(zu.ContextError, match="session is open"):
        s.context.render_drive_crop(0)
    with pytest.raises(zu.ContextError, match="session is open"):
        zu.Session(s.context, engine)
    s.close()
    s.close()  # twice is harmless
    assert s.context.render_drive_crop(0).shape == (3, 64, 64)
    with pytest.raises(zu.ClosedError):
        s.pull()
    s.context.close()
    with pytest.raises(zu.ClosedError):
        s.context.target_frame(0)


def test_teeth_borrow_is_absent_until_attached(session):
    teeth = session.teeth
    assert teeth.state == 0 and teeth.applied == 0 and teeth.geometry == "" and teeth.synth_w is None
