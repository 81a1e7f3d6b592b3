"""The server's small pieces alone: the microphone's voice gate, the Say text check, the offer
check and the WAV reader."""
from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("aiortc")

from zu.serve.gate import VoiceGate  # noqa: E402
from zu.serve.offer import Refused, offer_sdp  # noqa: E402
from zu.serve.pcm import Packetizer, parse_wav  # noqa: E402
from zu.serve.tts import MAX_SAY_CHARS, SayRefused, checked_text  # noqa: E402

LOUD = (np.sin(np.arange(320) * 0.3) * 8000).astype(np.int16)
QUIET = np.zeros(320, np.int16)


def _run(gate: VoiceGate, packets):
    out = []
    for p in packets:
        out += [a[0] for a in gate.feed(p)]
    return "".join("p" if a == "push" else "E" for a in out)


def test_voice_gate_opens_on_speech_with_its_preroll_and_closes_after_the_hangover():
    gate = VoiceGate(hangover_ms=100, preroll_ms=60)
    assert _run(gate, [QUIET] * 10) == ""
    assert _run(gate, [LOUD]) == "pppp", "three packets of pre-roll and the loud one"
    assert _run(gate, [QUIET] * 4) == "pppp"
    assert _run(gate, [QUIET]) == "pE", "the fifth quiet packet (100 ms) ends the utterance"
    assert _run(gate, [QUIET] * 3) == ""
    assert _run(gate, [LOUD, QUIET, LOUD]) == "pppppp", "a short pause keeps the utterance open"


def test_voice_gate_held_after_a_barge_in_waits_for_silence():
    gate = VoiceGate(hangover_ms=60, preroll_ms=0)
    assert _run(gate, [LOUD]) == "p"
    gate.hold()
    assert _run(gate, [LOUD, LOUD, QUIET, QUIET, LOUD]) == "", "speech going on after the barge-in is dropped"
    assert _run(gate, [QUIET] * 3 + [LOUD]) == "p", "after a 60 ms pause the next speech opens a new utterance"


@pytest.mark.parametrize("text, status", [
    ("", 400), ("  \n ", 400), (None, 400), (["a"], 400), ("a" * (MAX_SAY_CHARS + 1), 413), ("x" * 10000, 413),
    ("ring\x07", 400), ("esc\x1b[2J", 400), ("zero\u200bwidth", 400), ("tab\tinside", 400),
])
def test_say_text_refusals(text, status):
    with pytest.raises(SayRefused) as refused:
        checked_text(text)
    assert refused.value.status == status


def test_say_text_accepted_as_given():
    assert checked_text("  Grüß dich, -v --stdout; $(rm -rf /) `x`  ") == "Grüß dich, -v --stdout; $(rm -rf /) `x`"
    assert checked_text("a" * MAX_SAY_CHARS) == "a" * MAX_SAY_CHARS


AUDIO_VIDEO = "v=0\r\na=group:BUNDLE 0 1\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=extmap:1 urn:a\r\n" \
              "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:1 urn:a\r\na=extmap:2 urn:b\r\n"


@pytest.mark.parametrize("body, needle", [
    ({"type": "offer"}, "no \"sdp\""),
    ({"sdp": "", "type": "offer"}, "no \"sdp\""),
    ({"sdp": AUDIO_VIDEO, "type": "pranswer"}, "\"offer\""),
    ({"sdp": AUDIO_VIDEO.replace("m=audio", "m=text"), "type": "offer"}, "no audio section"),
    ({"sdp": AUDIO_VIDEO.replace("m=video", "m=application"), "type": "offer"}, "no video section"),
    ({"sdp": AUDIO_VIDEO.replace("extmap:1 urn:a\r\nm=video", "extmap:2 urn:c\r\nm=video"), "type": "offer"},
     "two meanings"),
])
def test_offer_refusals(body, needle):
    with pytest.raises(Refused) as refused:
        offer_sdp(body)
    assert refused.value.status == 400 and needle in str(refused.value)


def test_offer_accepted():
    assert offer_sdp({"sdp": AUDIO_VIDEO, "type": "offer"}) == AUDIO_VIDEO


def _wav(pcm: np.ndarray, rate: int, channels: int, data_size=None) -> bytes:
    body = pcm.astype("<i2").tobytes()
    size = len(body) if data_size is None else data_size
    fmt = (1).to_bytes(2, "little") + channels.to_bytes(2, "little") + rate.to_bytes(4, "little") + \
        (rate * 2 * channels).to_bytes(4, "little") + (2 * channels).to_bytes(2, "little") + (16).to_bytes(2, "little")
    return b"RIFF" + (0x7FFFFFFF).to_bytes(4, "little") + b"WAVE" + b"fmt " + (16).to_bytes(4, "little") + fmt + \
        b"LIST" + (4).to_bytes(4, "little") + b"INFO" + b"data" + size.to_bytes(4, "little") + body


def test_parse_wav_streamed_stereo_and_refusals():
    mono = np.arange(-50, 51, dtype=np.int16) * 300
    pcm, rate = parse_wav(_wav(mono, 22050, 1, data_size=0x7FFFF000))
    assert rate == 22050 and np.array_equal(pcm, mono), "a placeholder data size runs to the end"
    stereo = np.stack([mono, mono + 2], axis=1).reshape(-1)
    pcm, rate = parse_wav(_wav(stereo, 8000, 2))
    assert rate == 8000 and np.array_equal(pcm, mono + 1)
    for bad in (b"", b"RIFF....WAVX", _wav(mono, 0, 1)):
        with pytest.raises(ValueError):
            parse_wav(bad)


def test_packetizer_carries_the_remainder():
    packets = Packetizer(320)
    got = list(packets.feed(np.arange(500, dtype=np.int16))) + list(packets.feed(np.arange(500, 700, dtype=np.int16)))
    assert [p.size for p in got] == [320, 320] and np.array_equal(np.concatenate(got), np.arange(640))
