"""Speech from any file FFmpeg reads, as the engine takes it: mono 16 kHz int16."""
from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
from typing import Union

import numpy as np

from ._arrays import SAMPLE_RATE
from ._errors import AudioError

PathLike = Union[str, "os.PathLike[str]"]


def load_audio(path: PathLike, rate: int = SAMPLE_RATE) -> np.ndarray:
    """Decodes every audio frame of ``path`` and returns mono ``rate`` Hz int16 samples.

    Uses PyAV when it is installed, else the ``ffmpeg`` program. Raises FileNotFoundError for a
    missing file and :class:`~zu.AudioError` for one that holds no decodable audio."""
    name = os.fspath(path)
    if not os.path.exists(name):
        raise FileNotFoundError(f"zu.load_audio: no such file: {name}")
    if os.path.isdir(name):
        raise AudioError(f"zu.load_audio: {name} is a directory")
    if importlib.util.find_spec("av") is None:
        return _with_ffmpeg_program(name, rate)
    return _with_pyav(name, rate)


def _with_pyav(name: str, rate: int) -> np.ndarray:
    import av

    parts = []
    try:
        with av.open(name) as container:
            if not container.streams.audio:
                raise AudioError(f"zu.load_audio: {name} holds no audio stream")
            resampler = av.AudioResampler(format="s16", layout="mono", rate=rate)
            for frame in container.decode(audio=0):
                for out in resampler.resample(frame):
                    parts.append(out.to_ndarray().reshape(-1))
            for out in resampler.resample(None):
                parts.append(out.to_ndarray().reshape(-1))
    except av.error.FFmpegError as e:
        raise AudioError(f"zu.load_audio: cannot decode {name}: {e}") from e
    if not parts:
        raise AudioError(f"zu.load_audio: {name} holds no audio samples")
    return np.ascontiguousarray(np.concatenate(parts).astype(np.int16, copy=False))


def _with_ffmpeg_program(name: str, rate: int) -> np.ndarray:
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        raise AudioError("zu.load_audio: needs PyAV (python3-av) or the ffmpeg program to decode audio")
    run = subprocess.run([ffmpeg, "-nostdin", "-v", "error", "-i", name, "-vn", "-ac", "1", "-ar", str(rate),
                          "-f", "s16le", "-c:a", "pcm_s16le", "-"], capture_output=True, check=False)
    if run.returncode != 0:
        reason = run.stderr.decode("utf-8", "replace").strip().splitlines()
        raise AudioError(f"zu.load_audio: cannot decode {name}: {reason[-1] if reason else 'ffmpeg failed'}")
    if not run.stdout:
        raise AudioError(f"zu.load_audio: {name} holds no audio samples")
    return np.frombuffer(run.stdout, dtype="<i2").astype(np.int16)
