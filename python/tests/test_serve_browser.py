"""zu-serve in a real headless Chromium: the page connects, the video plays at 25 frames per
second, the fake microphone moves the mouth (read back through a canvas) and Say makes the avatar
speak; a screenshot of the page is kept. Skipped only when Chromium cannot start here."""
from __future__ import annotations

import json
import os
import shutil
import time
from pathlib import Path

import numpy as np
import pytest

import zu

pytest.importorskip("aiortc")
webdriver = pytest.importorskip("selenium.webdriver")

from conftest import REPO  # noqa: E402
from serve_client import MOUTH_BOX, Server, psnr  # noqa: E402

ARTEFACTS = Path(os.environ.get("ZU_TEST_ARTEFACTS", REPO / "build" / "test-artefacts"))
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

# Samples the mouth box of every displayed video frame (through a canvas), the local microphone's
# level and the level of the sound the server sends, each with the page's clock.
PROBE = """
const box = arguments[0];
const video = document.getElementById("avatar");
const probe = window.probe = { frames: [], mic: null, sound: [], on: true };
const canvas = document.createElement("canvas");
const g = canvas.getContext("2d", { willReadFrequently: true });
function onFrame(now) {
  if (!probe.on) return;
  const w = video.videoWidth, h = video.videoHeight;
  if (w && h) {
    canvas.width = w; canvas.height = h;
    g.drawImage(video, 0, 0);
    const x0 = Math.floor(box[0] * w), y0 = Math.floor(box[1] * h);
    const x1 = Math.floor(box[2] * w), y1 = Math.floor(box[3] * h);
    const rgba = g.getImageData(x0, y0, x1 - x0, y1 - y0).data;
    const rgb = [];
    for (let i = 0; i < rgba.length; i += 4) rgb.push(rgba[i], rgba[i + 1], rgba[i + 2]);
    probe.frames.push([now, w, h, rgb]);
  }
  video.requestVideoFrameCallback(onFrame);
}
video.requestVideoFrameCallback(onFrame);
const audio = new AudioContext();
function level(stream, onLevel) {
  const analyser = audio.createAnalyser();
  analyser.fftSize = 512;
  audio.createMediaStreamSource(stream).connect(analyser);
  const data = new Float32Array(analyser.fftSize);
  setInterval(() => {
    analyser.getFloatTimeDomainData(data);
    let sum = 0;
    for (const v of data) sum += v * v;
    onLevel(performance.now(), Math.sqrt(sum / data.length));
  }, 10);
}
if (state.mic) level(new MediaStream([state.mic]), (t, rms) => { if (rms > 0.02 && probe.mic === null && state.mic.enabled) probe.mic = t; });
level(video.srcObject, (t, rms) => probe.sound.push([t, rms]));
audio.resume();
return true;
"""


def _chromium(wav: Path, profile: Path):
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                 f"--use-file-for-fake-audio-capture={wav}", f"--user-data-dir={profile}",
                 "--autoplay-policy=no-user-gesture-required",
                 # the server offers loopback candidates only; let WebRTC use the loopback interface too
                 "--allow-loopback-in-peer-connection", "--window-size=900,900"):
        options.add_argument(flag)
    try:
        return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    except (WebDriverException, OSError) as e:
        pytest.skip(f"Chromium cannot start here ({CHROMIUM} with {CHROMEDRIVER}): {str(e).splitlines()[0]}")


@pytest.fixture(scope="module")
def server(bundle, engine, tmp_path_factory):
    srv = Server(bundle, engine, tmp_path_factory.mktemp("serve") / "server.log", "--max-sessions", "1")
    yield srv
    code, out = srv.stop()
    assert code == 0, f"zu-serve ended with {code}: {out}"


@pytest.fixture()
def fake_mic_wav(speech, tmp_path) -> Path:
    """The speech, then 2.5 s of silence, 48 kHz mono: Chromium plays it in a loop as the microphone."""
    import wave

    from zu.serve.pcm import resample_mono
    pcm = resample_mono(np.concatenate([speech, np.zeros(40000, np.int16)]), 16000, 48000)
    path = tmp_path / "fake_mic.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(pcm.astype("<i2").tobytes())
    return path


def _mouths(frames, drivers):
    """[(page time ms, best PSNR of the mouth box against the driver frames' mouth boxes)]."""
    out = []
    for now, w, h, rgb in frames:
        x0, y0, x1, y1 = (int(MOUTH_BOX[0] * w), int(MOUTH_BOX[1] * h), int(MOUTH_BOX[2] * w), int(MOUTH_BOX[3] * h))
        got = np.array(rgb, np.uint8).reshape(y1 - y0, x1 - x0, 3)
        out.append((now, max(psnr(got, d[y0:y1, x0:x1]) for d in drivers)))
    return out


def _mostly_driver(mouths) -> bool:
    """Every mouth box is a driver frame's within the codec's tolerance, but for one frame in fifty
    that a starved machine may have damaged in transit."""
    return sum(m < 30.0 for m in mouths) <= len(mouths) // 50


def _wait(driver, script, timeout, what):
    deadline = time.monotonic() + timeout
    while not driver.execute_script(script):
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} within {timeout} s; status: "
                                 f"{driver.execute_script('return JSON.stringify(window.zuStatus)')}")
        time.sleep(0.1)


def _take(driver):
    return driver.execute_script("const f = window.probe.frames; window.probe.frames = []; return f;")


def test_the_page_shows_the_avatar_talking_and_saying_in_chromium(server, bundle, fake_mic_wav, tmp_path):
    with zu.Context(bundle) as ctx:
        drivers = [ctx.target_frame(i) for i in range(ctx.nt)]
    driver = _chromium(fake_mic_wav, tmp_path / "profile")
    try:
        driver.set_script_timeout(30)
        driver.get(server.url + "/")
        driver.find_element("id", "connect").click()
        _wait(driver, "return window.zuStatus.connection === 'connected' && "
                      "document.getElementById('avatar').readyState >= 2", 60, "the page did not connect")
        assert driver.execute_script("return window.zuStatus.error") == ""
        # the video plays at the server's 25 frames per second: frames shown by the element over 10 s
        # (a light frame counter, before the pixel probe adds its own work)
        count = """
          const video = document.getElementById('avatar');
          const q = () => video.getVideoPlaybackQuality();
          window.shown = { start: performance.now(), frames: 0, q0: q().totalVideoFrames - q().droppedVideoFrames };
          if (!window.shownCounting) {  // one chain of frame callbacks, however many windows
            window.shownCounting = true;
            const tick = () => { window.shown.frames += 1; video.requestVideoFrameCallback(tick); };
            video.requestVideoFrameCallback(tick);
          }
        """
        # Other work on a shared machine can starve any 10 s; up to three windows are tried and
        # every one is reported.
        windows = []
        for _ in range(3):
            driver.execute_script(count)
            time.sleep(10.0)
            windows.append(driver.execute_script("""
              const q = document.getElementById('avatar').getVideoPlaybackQuality();
              const s = window.shown, seconds = (performance.now() - s.start) / 1000;
              return [(q.totalVideoFrames - q.droppedVideoFrames - s.q0) / seconds, s.frames / seconds];"""))
            if windows[-1][0] >= 20:
                break
        played_fps, shown_fps = windows[-1]
        assert played_fps >= 20, \
            f"fps played, frame callbacks per 10 s window: {[(round(p, 1), round(c, 1)) for p, c in windows]}; " \
            f"the page's status: {driver.execute_script('return JSON.stringify(window.zuStatus)')}; " \
            f"load {os.getloadavg()}"

        driver.execute_script(PROBE, list(MOUTH_BOX))
        _take(driver)
        time.sleep(4.0)
        idle = _take(driver)
        idle_mouths = [m for _, m in _mouths(idle, drivers)]
        assert _mostly_driver(idle_mouths), f"idle frames differ from the driver frames: {[round(m) for m in idle_mouths]}"

        # Talk: the fake microphone speaks, the mouth moves; Talk off, it settles
        driver.find_element("id", "talk").click()
        time.sleep(7.0)
        talk = _mouths(_take(driver), drivers)
        mic_onset = driver.execute_script("return window.probe.mic")
        driver.find_element("id", "talk").click()
        moved = [t for t, m in talk if m < 27.0]
        assert len(moved) >= 10, f"the mouth did not move while the microphone spoke: {[round(m) for _, m in talk]}"
        time.sleep(3.5)
        _take(driver)
        time.sleep(2.0)
        settled = [m for _, m in _mouths(_take(driver), drivers)]
        assert settled and _mostly_driver(settled), f"the mouth did not settle after Talk: {[round(m) for m in settled]}"

        # Say: the avatar speaks the text, with sound
        driver.execute_script("window.probe.sound = []")
        box = driver.find_element("id", "say-text")
        box.send_keys("Hello there, how are you today?")
        said = driver.execute_script("return performance.now()")
        driver.find_element("id", "say").click()
        time.sleep(1.6)  # the screenshot shows the avatar speaking
        ARTEFACTS.mkdir(parents=True, exist_ok=True)
        shot = ARTEFACTS / "serve_page.png"
        driver.save_screenshot(str(shot))
        time.sleep(3.4)
        say = _mouths(_take(driver), drivers)
        sound = driver.execute_script("return window.probe.sound")
        assert driver.execute_script("return window.zuStatus.error") == ""
        say_moved = [t for t, m in say if m < 27.0]
        assert len(say_moved) >= 10, "the mouth did not move for Say"
        loud = [t for t, rms in sound if t >= said and rms > 0.02]
        assert loud, "no Say sound reached the page"
        status = driver.execute_script("return window.zuStatus")
        print(f"\n[serve] Chromium: {played_fps:.1f} fps played, {shown_fps:.1f} frame callbacks "
              f"(window {len(windows)} of at most 3); "
              f"Talk: first changed mouth frame {moved[0] - mic_onset:.0f} ms after the microphone's onset"
              if mic_onset is not None else "", end="")
        print(f"; Say: sound onset {loud[0] - say_moved[0]:+.0f} ms from the first mouth frame; "
              f"status {json.dumps({k: status[k] for k in ('fps', 'rtt_ms', 'latency_ms', 'late_frames')})}; "
              f"screenshot {shot}")
        assert shot.stat().st_size > 1000
    finally:
        driver.quit()
