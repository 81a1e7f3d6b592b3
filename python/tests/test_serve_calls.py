"""zu-serve with an aiortc client peer on loopback: Talk, Say, Interrupt, bad input and capacity,
against one server process that serves one session at a time."""
from __future__ import annotations

import asyncio
import subprocess
import time

import numpy as np
import pytest

import zu

pytest.importorskip("aiortc")
pytest.importorskip("aiohttp")

from serve_client import Call, ScriptedMic, Server, driver_match, envelope, health, wait_health  # noqa: E402

SAY_TEXT = "Hello there, how are you today?"
LONG_TEXT = ("This is a long sentence for the avatar to say, so that there is time to interrupt it "
             "well before it would have ended by itself, many seconds from now.")


@pytest.fixture(scope="module")
def server(bundle, engine, tmp_path_factory):
    srv = Server(bundle, engine, tmp_path_factory.mktemp("serve") / "server.log", "--max-sessions", "1")
    yield srv
    code, out = srv.stop()
    assert code == 0, f"zu-serve ended with {code}: {out}\n{srv.log.read_text(errors='replace')[-2000:]}"
    assert "stopped after serving" in out


@pytest.fixture(scope="module")
def drivers(bundle):
    with zu.Context(bundle) as ctx:
        return [ctx.target_frame(i) for i in range(ctx.nt)]


def run(coro, timeout: float = 240.0):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def finish(call: Call, url: str) -> None:
    await call.close()
    h = await wait_health(url, 0)
    assert h["sessions"] == 0, f"the session stayed after the call closed: {h}"


# The server's resampler meets 48 kHz stereo (Opus, whatever the peer recorded) and 8 kHz mono (G.711).
# The client's microphone hands the Opus encoder 48 kHz: aiortc's encoder takes 960 samples from each
# frame it resamples, so at a rate whose 20 ms is no whole number of samples (11 025 Hz) it reads
# past its frame, and the server hears clicks in the silence that can open the voice gate.
@pytest.mark.parametrize("codec, rate, layout", [("opus", 48000, "stereo"), ("PCMU", 8000, "mono")],
                         ids=["opus-48k-stereo", "pcmu-8k-mono"])
def test_talk_mouths_the_microphone_and_returns_to_the_driver_video(server, drivers, speech, codec, rate, layout):
    async def go():
        mic = ScriptedMic(speech, lead_s=4.0, tail_s=5.0, rate=rate, layout=layout)
        call = await Call(server.url, mic, codec=codec).open()
        try:
            while not mic.finished:
                await asyncio.sleep(0.1)
            status = await call.status()
        finally:
            await finish(call, server.url)
        return mic, call, status

    mic, call, status = run(go())
    assert status["utterances"] >= 1 and status["mic_packets"] > 0, f"no utterance: {status}"
    speech_s = speech.size / 16000
    # the first 1.5 s are the encoder's start (its rate control and the receiver's bandwidth estimate
    # settle, the first frames are coarser); the ramp back ends well before the window after the speech
    start = call.frames[0][0] + 1.5
    before = [(at, f) for at, f in call.frames if start <= at < mic.onset]
    during = [(at, f) for at, f in call.frames if mic.onset <= at < mic.onset + speech_s + 2.0]
    after = [(at, f) for at, f in call.frames if at >= mic.onset + speech_s + 3.5]
    assert len(before) >= 15 and len(after) >= 10, (len(before), len(after))
    # every frame without speech is a driver frame within the codec's tolerance; on a starved
    # machine loopback UDP can drop a packet, and one frame in fifty may show the damage
    off = [(at - mic.onset, whole, mouth) for at, frame in before + after
           for _, whole, mouth in [driver_match(frame, drivers)] if whole < 30.0 or mouth < 30.0]
    assert len(off) <= len(before + after) // 50, \
        "frames without speech that are no driver frame (s from the onset, dB, mouth dB): " + \
        ", ".join(f"{t:+.2f} {w:.1f} {m:.1f}" for t, w, m in off)
    # and the idle video walks the driver frames in order (a frozen or shuffled picture would match too)
    walk = [driver_match(f, drivers)[0] for _, f in before]
    steps = [(b - a) % len(drivers) for a, b in zip(walk, walk[1:]) if b != a]
    assert set(walk) == set(range(len(drivers))) and sum(st == 1 for st in steps) >= 0.8 * len(steps), \
        f"the idle video does not walk the driver frames: {walk}"
    moving = [(at, driver_match(f, drivers)[2]) for at, f in during]
    changed = [at for at, mouth in moving if mouth < 27.0]
    assert len(changed) >= 10, f"the mouth hardly moved: {[round(m, 1) for _, m in moving]}"
    print(f"\n[serve] {codec} from {rate} Hz {layout}: first changed mouth frame {1000 * (changed[0] - mic.onset):.0f} ms "
          f"after the speech onset (session first-frame latency {status['first_frame_latency_ms']} ms, "
          f"late frames {status['late_frames']}, mic as {status['mic_formats']})")


def _espeak_envelope(text: str, tmp_path) -> np.ndarray:
    wav = tmp_path / "say.wav"
    subprocess.run(["espeak-ng", "-v", "en", "-w", str(wav), text], check=True)
    return envelope(zu.load_audio(wav).astype(np.float64) / 32768.0, 16000)


def _sound_track(call: Call, since: float):
    parts = [(at, s) for at, s in call.sound if at >= since]
    times = np.concatenate([np.full(s.size // 960, at) for at, s in parts]) if parts else np.zeros(0)
    samples = np.concatenate([s[:s.size // 960 * 960] for _, s in parts]) if parts else np.zeros(0)
    return times, envelope(samples, 48000)


def test_say_speaks_the_text_in_step_with_the_mouth(server, drivers, tmp_path):
    async def go():
        call = await Call(server.url).open()
        try:
            await call.wait_frames(25)
            sent = time.monotonic()
            code, reply = await call.post(f"/session/{call.session}/say", {"text": SAY_TEXT})
            assert code == 200, reply
            await asyncio.sleep(reply["seconds"] + 4.0)
            status = await call.status()
        finally:
            await finish(call, server.url)
        return call, sent, status

    call, sent, status = run(go())
    times, got = _sound_track(call, sent)
    want = _espeak_envelope(SAY_TEXT, tmp_path)
    assert got.size > want.size and got.max() > 0.01, "no sound came back"
    lags = range(0, got.size - want.size + 1)
    corrs = [float(np.corrcoef(got[lag:lag + want.size], want)[0, 1]) if got[lag:lag + want.size].std() > 0 else 0.0
             for lag in lags]
    start = int(np.argmax(corrs))
    corr = corrs[start]
    assert corr >= 0.8, f"the returned sound does not follow the text's envelope (correlation {corr:.2f})"
    sound_on = times[start]
    mouth = [(at, driver_match(f, drivers)[2]) for at, f in call.frames if at >= sent]
    first_mouth = next(at for at, m in mouth if m < 27.0)
    moving = sum(1 for at, m in mouth if m < 27.0 and sound_on <= at <= sound_on + want.size * 0.02)
    assert moving >= 10, "the mouth did not move while the sound played"
    offset_ms = 1000.0 * (sound_on - first_mouth)
    print(f"\n[serve] Say: envelope correlation {corr:.2f}; sound onset {offset_ms:+.0f} ms from the first mouth "
          f"frame at the client (server side {status['say_sound_offset_ms']} ms); Say first-frame latency "
          f"{status['first_frame_latency_ms']} ms")
    assert status["say_sound_offset_ms"] is not None and 0 <= status["say_sound_offset_ms"] <= 100, \
        f"the server did not start the sound with the first mouth frame: {status['say_sound_offset_ms']} ms"
    assert abs(offset_ms) <= 500, f"sound and mouth are {offset_ms:.0f} ms apart at the client"


def test_interrupt_ends_speech_and_sound_within_the_ramp(server, drivers):
    async def go():
        call = await Call(server.url).open()
        try:
            await call.wait_frames(25)
            code, reply = await call.post(f"/session/{call.session}/say", {"text": LONG_TEXT})
            assert code == 200 and reply["seconds"] > 6, reply
            deadline = time.monotonic() + 30
            while not (await call.status())["say_playing"]:
                assert time.monotonic() < deadline, "the Say never started"
                await asyncio.sleep(0.05)
            await asyncio.sleep(1.0)
            asked = time.monotonic()
            code, reply = await call.post(f"/session/{call.session}/interrupt")
            assert code == 200, reply
            cut = time.monotonic()
            await asyncio.sleep(2.5)
            status = await call.status()
        finally:
            await finish(call, server.url)
        return call, asked, cut, status

    call, asked, cut, status = run(go())
    assert not status["say_playing"] and not status["speaking"], status
    before = [driver_match(f, drivers)[2] for at, f in call.frames if asked - 1.0 <= at < asked]
    assert min(before) < 27.0, "the avatar was not speaking when interrupted"
    after = [driver_match(f, drivers)[2] for at, f in call.frames if at >= cut]
    settled = next(i for i in range(len(after)) if all(m >= 30.0 for m in after[i:]))
    # the interrupt ramp is 4 frames; frames already encoded or in flight add a few
    assert settled <= 4 + 10, f"speech frames went on for {settled} frames after the interrupt"
    times, got = _sound_track(call, cut + 0.5)
    assert got.size and got.max() < 0.01, f"sound went on after the interrupt (rms {got.max():.3f})"
    print(f"\n[serve] Interrupt: mouth back on the driver video {settled} frames after the request")


BAD_OFFERS = [
    ("not json", {"Content-Type": "application/json"}, b"{sdp:", 400, "not JSON"),
    ("json list", {"Content-Type": "application/json"}, b"[1, 2]", 400, "JSON object"),
    ("no sdp", {"Content-Type": "application/json"}, b'{"type": "offer"}', 400, "no \"sdp\""),
    ("sdp not text", {"Content-Type": "application/json"}, b'{"sdp": 5, "type": "offer"}', 400, "no \"sdp\""),
    ("answer type", {"Content-Type": "application/json"}, b'{"sdp": "v=0\\r\\n", "type": "answer"}', 400, "\"offer\""),
    ("not sdp", {"Content-Type": "application/json"}, b'{"sdp": "hello", "type": "offer"}', 400, "v=0"),
    ("garbage sdp", {"Content-Type": "application/json"},
     b'{"sdp": "v=0\\r\\nm=audio 9 UDP/TLS/RTP/SAVPF 111\\r\\nm=video x\\r\\n", "type": "offer"}', 400, "SDP"),
    ("huge body", {"Content-Type": "application/json"}, b'{"sdp": "' + b"a" * 70000 + b'"}', 413, "at most 65536"),
    ("wrong content type", {"Content-Type": "text/plain"}, b'{"sdp": "v=0", "type": "offer"}', 415, "application/json"),
]


def test_bad_offers_and_texts_are_refused_and_the_server_serves_on(server):
    async def go():
        import aiohttp
        async with aiohttp.ClientSession() as http:
            for name, headers, body, status, text in BAD_OFFERS:
                async with http.post(server.url + "/offer", data=body, headers=headers) as r:
                    reply = await r.json(content_type=None)
                    assert r.status == status and text in reply["error"], (name, r.status, reply)
            # an SDP without audio, from a real peer
            from aiortc import RTCPeerConnection
            from zu.serve import ice
            pc = RTCPeerConnection(ice.configuration())
            pc.addTransceiver("video", direction="recvonly")
            await pc.setLocalDescription(await pc.createOffer())
            async with http.post(server.url + "/offer", json={"sdp": pc.localDescription.sdp, "type": "offer"}) as r:
                reply = await r.json()
                assert r.status == 400 and "no audio section" in reply["error"], reply
            await pc.close()
            async with http.post(server.url + "/session/nobody/say", json={"text": "hi"}) as r:
                assert r.status == 404
        assert (await health(server.url))["sessions"] == 0
        call = await Call(server.url).open()
        try:
            await call.wait_frames(10)
            texts = [("", 400, "empty"), ("   ", 400, "empty"), ("x" * 10000, 413, "at most 500"),
                     ("bell\x07", 400, "U+0007"), ("nul\x00byte", 400, "U+0000"), (42, 400, "string"),
                     ("--help -w /tmp/x", 200, None)]
            for text, status, needle in texts:
                code, reply = await call.post(f"/session/{call.session}/say", {"text": text})
                assert code == status and (needle is None or needle in reply["error"]), (text, code, reply)
            assert (await call.status())["connection"] == "connected"
        finally:
            await finish(call, server.url)

    run(go())


def test_capacity_answers_503_with_a_reason(server):
    async def go():
        first = await Call(server.url).open()
        try:
            assert await health(server.url) == {"sessions": 1, "capacity": 1}
            second = Call(server.url)
            with pytest.raises(RuntimeError, match="503.*capacity of 1") as refused:
                await second.open()
            await second.close(hang_up=False)
            assert "capacity" in str(refused.value)
        finally:
            await finish(first, server.url)
        third = await Call(server.url).open()
        await third.wait_frames(5)
        await finish(third, server.url)

    run(go())
