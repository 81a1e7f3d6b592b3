"""Kit data for the package tests: a small bundle with FCA networks and a motion engine, an a2x
engine with its speech encoder, speech files, and a C oracle host built against the library."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
KIT = REPO / "tools" / "bundlekit"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# The package under test comes from the source tree unless an installed one is asked for.
if not os.environ.get("ZU_TEST_INSTALLED"):
    sys.path.insert(0, str(REPO / "python"))


def build_dir() -> Path:
    lib = os.environ.get("ZU_CORE_LIBRARY")
    return Path(lib).resolve().parent if lib else REPO / "build"


def _kit_stamp() -> str:
    h = 1469598103934665603
    for script in sorted(KIT.glob("*.py")):
        st = script.stat()
        for v in (st.st_size, st.st_mtime_ns):
            h = ((h ^ v) * 1099511628211) & ((1 << 64) - 1)
    return f"{h:016x}"


def _place_once(path: Path, make) -> Path:
    """Builds a kit directory under a staging name and renames it into place (reused while the
    kit scripts are unchanged)."""
    if path.exists():
        return path
    staging = path.with_name(path.name + f".staging{os.getpid()}")
    shutil.rmtree(staging, ignore_errors=True)
    staging.mkdir(parents=True)
    make(staging)
    try:
        staging.rename(path)
    except OSError:
        shutil.rmtree(staging, ignore_errors=True)  # another run placed it first
    return path


def run(cmd, **kw) -> subprocess.CompletedProcess:
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r


@pytest.fixture(scope="session")
def kit_root() -> Path:
    root = Path(os.environ.get("ZU_PY_KIT_DIR", build_dir() / "python_kit")) / _kit_stamp()
    root.mkdir(parents=True, exist_ok=True)
    return root


@pytest.fixture(scope="session")
def bundle(kit_root: Path) -> Path:
    """A 160x120 bundle, crop 64, 6 identity frames, FCA networks and a motion engine."""
    return _place_once(kit_root / "bundle", lambda d: run(
        [PYTHON, KIT / "bundlekit.py", d, "--nt", "6", "--crop", "64", "--width", "160", "--height", "120",
         "--frames", "10", "--fca", "--motion"]))


@pytest.fixture(scope="session")
def engine(kit_root: Path) -> Path:
    """An a2x engine on the kit face, with the speech encoder w2v8.onnx beside it."""
    def make(d: Path) -> None:
        run([PYTHON, KIT / "a2x_kit.py", "engine", d, "--nt", "6", "--kit-face"])
        run([PYTHON, KIT / "a2x_kit.py", "w2v", d, "--pair", "new"])
    return _place_once(kit_root / "engine", make)


@pytest.fixture(scope="session")
def speech_wav(kit_root: Path) -> Path:
    """About 1.5 s of espeak-ng speech at its own rate (22.05 kHz), as the demo writes it."""
    return _place_once(kit_root / "speech", lambda d: run(
        ["espeak-ng", "-w", d / "speech.wav", "Hello there, how are you today?"])) / "speech.wav"


@pytest.fixture(scope="session")
def speech(speech_wav: Path) -> np.ndarray:
    import zu
    return zu.load_audio(speech_wav)


@pytest.fixture(scope="session")
def c_oracle(kit_root: Path) -> Path:
    """The C oracle host (oracle.c) built against the library under test."""
    exe = kit_root / "oracle"
    lib_dir = build_dir()
    src = Path(__file__).with_name("oracle.c")
    if not exe.exists() or exe.stat().st_mtime < src.stat().st_mtime:
        run(["cc", "-std=c11", "-O2", "-Wall", "-Werror", f"-I{REPO / 'include'}", src, "-o", exe, f"-L{lib_dir}",
             "-lzu_core", f"-Wl,-rpath,{lib_dir}"])
    return exe
