"""The package installs from the repository into a clean virtual environment and carries the
engine; the examples run on kit data from there."""
from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

from conftest import PYTHON, REPO, build_dir


def _clean_env() -> dict:
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZU_CORE_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH", "W2V_ONNX")}
    return env


@pytest.fixture(scope="module")
def venv(tmp_path_factory) -> Path:
    """A fresh virtual environment (seeing Debian's numpy) with the package installed into it."""
    root = tmp_path_factory.mktemp("install")
    source = root / "src"
    shutil.copytree(REPO / "python", source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    env = _clean_env()
    env["ZU_CORE_LIBRARY"] = str(build_dir() / "libzu_core.so")  # the library under test goes into the wheel
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", root / "venv"], check=True)
    pip = subprocess.run([root / "venv" / "bin" / "pip", "install", "-q", "--no-build-isolation", "--no-index",
                          source], capture_output=True, text=True, env=env, cwd=root)
    assert pip.returncode == 0, pip.stderr
    return root / "venv"


def _run(venv: Path, args, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([venv / "bin" / "python", *map(str, args)], capture_output=True, text=True,
                          env=_clean_env(), cwd=cwd, timeout=600)


def test_installed_package_carries_the_engine(venv, tmp_path):
    r = _run(venv, ["-m", "zu", "--version"], tmp_path)
    assert r.returncode == 0, r.stderr
    first = r.stdout.splitlines()[0]
    assert first.startswith("zu 0.1.0 (python) on ") and str(venv) in first, first
    assert "onnxruntime" in r.stdout and "simd" in r.stdout
    native = next(venv.glob("lib/python3*/site-packages/zu/_native"))
    assert sorted(p.name for p in native.iterdir()) == ["libonnxruntime.so.1", "libzu_core.so"]


def test_speak_example_writes_an_mp4_with_sound(venv, bundle, speech_wav, speech, tmp_path):
    out = tmp_path / "speak.mp4"
    r = _run(venv, [REPO / "python" / "examples" / "speak.py", bundle, speech_wav, out], tmp_path)
    assert r.returncode == 0, r.stderr
    assert not list(tmp_path.glob("*.part"))
    import av
    with av.open(str(out)) as mp4:
        video = sum(1 for _ in mp4.decode(video=0))
    with av.open(str(out)) as mp4:
        sound = sum(f.samples for f in mp4.decode(audio=0))
    assert video == -(-speech.size // 640)
    assert abs(sound - speech.size) < 2048


def test_speak_example_fails_with_one_line_and_no_output(venv, bundle, tmp_path):
    out = tmp_path / "speak.mp4"
    r = _run(venv, [REPO / "python" / "examples" / "speak.py", bundle, tmp_path / "missing.wav", out], tmp_path)
    assert r.returncode != 0 and r.stderr.strip().count("\n") == 0 and "missing.wav" in r.stderr
    assert not out.exists() and not list(tmp_path.glob("*.part"))


def test_live_example_pulls_speech_frames(venv, bundle, engine, speech_wav, speech, tmp_path):
    out = tmp_path / "live.rgb"
    r = _run(venv, [REPO / "python" / "examples" / "live.py", bundle, engine, speech_wav, "--out", out], tmp_path)
    assert r.returncode == 0, r.stderr
    summary = r.stdout.strip().splitlines()[-1]
    speech_frames = int(summary.split(" speech")[0].split(",")[-1])
    assert speech_frames == -(-speech.size // 640), summary
    frames = np.fromfile(out, np.uint8).reshape(-1, 120, 160, 3)
    assert len(frames) >= speech_frames


def test_package_finds_an_installed_prefix(bundle, tmp_path):
    """ZU_CORE_LIBRARY may name a `cmake --install` prefix; its runtime part has only libzu_core.so.0."""
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build_dir()), "--prefix", str(prefix), "--component", "zu_core_runtime"],
                   check=True, capture_output=True)
    env = {**_clean_env(), "ZU_CORE_LIBRARY": str(prefix), "PYTHONPATH": str(REPO / "python")}
    script = ("import sys, zu\n"
              "print(zu.library_path())\n"
              "with zu.Context(sys.argv[1]) as c:\n"
              "    print(c.render_drive_crop(0).shape)\n")
    r = subprocess.run([PYTHON, "-c", script, str(bundle)], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [str(prefix / "lib" / "libzu_core.so.0"), "(3, 64, 64)"]


def test_installed_zu_serve_serves_its_page_and_refuses_a_missing_bundle(venv, bundle, engine, tmp_path):
    pytest.importorskip("aiohttp")
    serve = venv / "bin" / "zu-serve"
    assert serve.exists(), "the console script zu-serve is not installed"
    r = subprocess.run([serve, tmp_path / "missing", engine], capture_output=True, text=True, env=_clean_env(),
                       timeout=120)
    assert r.returncode == 2 and r.stderr.strip() == f"zu-serve: no bundle at {tmp_path / 'missing'}", r.stderr
    proc = subprocess.Popen([serve, bundle, engine, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=_clean_env(), cwd=tmp_path)
    try:
        line = proc.stdout.readline().decode()
        assert "http://127.0.0.1:" in line, line
        url = line.split("open ", 1)[1].split(" ", 1)[0]
        import urllib.request
        page = urllib.request.urlopen(url, timeout=30).read().decode()
        script = urllib.request.urlopen(url + "app.js", timeout=30).read().decode()
        assert "<video" in page and "/app.js" in page and "RTCPeerConnection" in script
    finally:
        proc.terminate()
        proc.wait(60)
        proc.stdout.close()
    assert proc.returncode == 0
