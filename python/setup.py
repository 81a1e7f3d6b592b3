"""Builds the package with the engine inside: the wheel carries libzu_core.so and the ONNX Runtime
library it was linked against, in zu/_native/.

The library comes from $ZU_CORE_LIBRARY (a file, a lib directory or an install prefix), else from
the repository's build tree (build/libzu_core.so). Without either the package is built without it
and finds the library at run time ($ZU_CORE_LIBRARY, or the system's library path)."""
from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = Path(__file__).resolve().parent


def engine_library() -> "Path | None":
    explicit = os.environ.get("ZU_CORE_LIBRARY")
    if explicit:
        p = Path(explicit)
        for candidate in (p, p / "libzu_core.so", p / "lib" / "libzu_core.so"):
            if candidate.is_file():
                return candidate
        raise SystemExit(f"setup.py: ZU_CORE_LIBRARY={explicit} holds no libzu_core.so")
    built = HERE.parent / "build" / "libzu_core.so"
    return built if built.is_file() else None


def onnxruntime_beside(library: Path) -> "Path | None":
    """The ONNX Runtime library the engine loads, as the dynamic linker resolves it."""
    out = subprocess.run(["ldd", str(library)], capture_output=True, text=True, check=False).stdout
    match = re.search(r"libonnxruntime\.so\S* => (\S+)", out)
    return Path(match.group(1)) if match else None


class BuildWithEngine(build_py):
    def run(self) -> None:
        super().run()
        library = engine_library()
        if library is None:
            self.announce("setup.py: no libzu_core.so found; the package will look for it at run time", level=3)
            return
        native = Path(self.build_lib) / "zu" / "_native"
        native.mkdir(parents=True, exist_ok=True)
        shutil.copy2(library.resolve(), native / "libzu_core.so")
        ort = onnxruntime_beside(library)
        if ort is None:
            raise SystemExit(f"setup.py: cannot tell which ONNX Runtime {library} loads (ldd found none)")
        shutil.copy2(ort.resolve(), native / "libonnxruntime.so.1")


class EngineDistribution(Distribution):
    def has_ext_modules(self) -> bool:  # the wheel holds native code: tag it for this platform
        return True


setup(cmdclass={"build_py": BuildWithEngine}, distclass=EngineDistribution)
