"""Where a session's speech encoder comes from."""
from __future__ import annotations

import logging
import os
from typing import Optional

ENCODER_FILE = "w2v8.onnx"
_log = logging.getLogger("zu")


def find_speech_encoder(engine_dir: str) -> Optional[str]:
    """The speech encoder an a2x engine in ``engine_dir`` uses: ``$W2V_ONNX`` when set, else the
    engine directory's own ``w2v8.onnx`` when it is there, else None."""
    explicit = os.environ.get("W2V_ONNX", "")
    if explicit:
        return explicit
    beside = os.path.join(engine_dir, ENCODER_FILE)
    return beside if os.path.isfile(beside) else None


def use_engine_speech_encoder(engine_dir: str) -> Optional[str]:
    """Points ``$W2V_ONNX`` at the engine directory's encoder when the variable is unset (the
    engine reads the variable when it is built), as ``zu live`` does. Returns the encoder used."""
    found = find_speech_encoder(engine_dir)
    if found and not os.environ.get("W2V_ONNX"):
        os.environ["W2V_ONNX"] = found
        _log.info("speech encoder %s (W2V_ONNX was not set)", found)
    return found
