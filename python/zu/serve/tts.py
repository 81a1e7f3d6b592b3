"""Say: typed text to speech with espeak-ng, checked before it reaches the program.

The text goes to espeak-ng on its standard input (never through a shell, never as an argument it
could read as an option)."""
from __future__ import annotations

import asyncio
import shutil
import unicodedata
from typing import Tuple

import numpy as np

from .pcm import parse_wav

MAX_SAY_CHARS = 500
SPEAK_TIMEOUT_S = 30.0


class SayRefused(ValueError):
    """A text the server will not speak; ``status`` is the HTTP status that answers it."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


def checked_text(text: object) -> str:
    """The text to speak, stripped; refuses what is not a non-empty line of printable text within
    ``MAX_SAY_CHARS`` characters."""
    if not isinstance(text, str):
        raise SayRefused(400, f"\"text\" must be a string, got {type(text).__name__}")
    stripped = text.strip()
    if not stripped:
        raise SayRefused(400, "nothing to say: the text is empty")
    if len(stripped) > MAX_SAY_CHARS:
        raise SayRefused(413, f"the text holds {len(stripped)} characters; at most {MAX_SAY_CHARS} are spoken")
    for pos, ch in enumerate(stripped):
        if unicodedata.category(ch) in ("Cc", "Cf", "Cs", "Co", "Cn"):
            raise SayRefused(400, f"the text holds a control or unassigned character (U+{ord(ch):04X}) "
                                  f"at position {pos}")
    return stripped


def espeak_program() -> str:
    path = shutil.which("espeak-ng")
    if not path:
        raise RuntimeError("Say needs espeak-ng on the PATH (Debian package espeak-ng)")
    return path


async def speak(text: str, voice: str = "en") -> Tuple[np.ndarray, int]:
    """(mono int16 samples, rate) of ``text`` spoken by espeak-ng; ``text`` must have passed
    :func:`checked_text`."""
    proc = await asyncio.create_subprocess_exec(
        espeak_program(), "-b", "1", "-v", voice, "--stdout", "--stdin",
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(proc.communicate(text.encode("utf-8")), SPEAK_TIMEOUT_S)
    except BaseException:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
        raise
    if proc.returncode != 0:
        reason = err.decode("utf-8", "replace").strip().splitlines()
        raise RuntimeError(f"espeak-ng failed ({proc.returncode}): {reason[-1] if reason else 'no message'}")
    pcm, rate = parse_wav(out)
    if pcm.size == 0:
        raise RuntimeError("espeak-ng produced no samples")
    return pcm, rate
