#!/usr/bin/env python3
"""The Python package's cost against C hosts of the same library, measured in one run.

    /usr/bin/python3 bench/python_package.py [--build build] [--seconds 6] [--rounds 2]

Session road: examples/live_loop.c (a C host pulling at 25 fps, pushing one 40 ms packet a tick)
against python/examples/live.py (the same loop through the package, pushing 20 ms packets from a
second thread), each a process of its own on the same bundle, engine and speech, at 640x480 and at
1920x1080. Both run at real-time pace, so the figure is CPU time per clock tick, the work a host
pays for each displayed frame (engine threads included); the package's import is measured
separately and left out.

Stream road: the C stream host (python/tests/oracle.c, frames written to /dev/null) against
zu.Stream.frames (one copy per frame into an array the caller owns), wall time for the whole clip.

Every ratio is printed as package / C: 1.05 means the package costs 5% more."""
from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
KIT = REPO / "tools" / "bundlekit"
PY = "/usr/bin/python3"


def sh(cmd, **kw) -> subprocess.CompletedProcess:
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)
    if r.returncode != 0:
        sys.exit(f"bench: {' '.join(map(str, cmd))} failed:\n{r.stderr[-2000:]}")
    return r


def child_cpu(cmd, env) -> "tuple[float, float, str]":
    """CPU seconds (user + system) and wall seconds of one child process, and its stdout."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    r = sh(cmd, env=env)
    wall = time.monotonic() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), wall, r.stdout


def kit(work: Path, width: int, height: int) -> Path:
    bundle = work / f"bundle_{width}x{height}"
    if not (bundle / "manifest.json").exists():
        print(f"bench: drawing a {width}x{height} kit bundle", file=sys.stderr)
        sh([PY, KIT / "bundlekit.py", bundle, "--nt", "12", "--crop", "256", "--width", width, "--height", height,
            "--frames", "48", "--fca"])
    return bundle


def main() -> int:
    p = argparse.ArgumentParser(description="package against C hosts, one run")
    p.add_argument("--build", default=str(REPO / "build"))
    p.add_argument("--seconds", type=float, default=6.0, help="speech length")
    p.add_argument("--rounds", type=int, default=2, help="runs per side (the least CPU counts)")
    a = p.parse_args()
    build = Path(a.build).resolve()
    work = build / "bench_python"
    work.mkdir(parents=True, exist_ok=True)
    lib = build / "libzu_core.so"

    load = os.getloadavg()
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"processor: {cpu}; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")

    engine = work / "engine"
    if not (engine / "w2v8.onnx").exists():
        sh([PY, KIT / "a2x_kit.py", "engine", engine, "--nt", "12", "--kit-face"])
        sh([PY, KIT / "a2x_kit.py", "w2v", engine, "--pair", "new"])
    speech = work / f"speech_{a.seconds:g}.wav"
    if not speech.exists():
        sh(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
            f"sine=frequency=150:sample_rate=16000:duration={a.seconds}", "-af",
            "volume='0.5*(0.5+0.5*sin(2*PI*4*t))':eval=frame", "-ac", "1", "-c:a", "pcm_s16le", speech])
    live_loop, oracle = work / "live_loop", work / "oracle"
    for exe, src in ((live_loop, REPO / "examples" / "live_loop.c"), (oracle, REPO / "python" / "tests" / "oracle.c")):
        sh(["cc", "-std=c11", "-O2", f"-I{REPO / 'include'}", src, "-o", exe, f"-L{build}", "-lzu_core",
            f"-Wl,-rpath,{build}"])

    env = {k: v for k, v in os.environ.items() if k not in ("W2V_ONNX",)}
    env.update(ZU_CORE_LIBRARY=str(lib), PYTHONPATH=str(REPO / "python"))
    import_cpu = min(child_cpu([PY, "-c", "import numpy, zu; zu.system_info()"], env)[0] for _ in range(3))
    print(f"package import: {import_cpu * 1000:.0f} ms CPU (left out of the per-tick figures)")

    print("\nsession road, real-time pace: CPU ms per 40 ms tick (engine threads included)")
    print(f"{'frame':>10} {'C host':>10} {'package':>10} {'ratio':>7}")
    ticks = int(a.seconds * 25) + 50
    for width, height in ((640, 480), (1920, 1080)):
        bundle = kit(work, width, height)
        c_runs, py_runs = [], []
        for _ in range(a.rounds):
            c_runs.append(child_cpu([live_loop, bundle, engine, speech], env)[0])
            # The C host opens its session with every option at the library default; so does this.
            py_cpu = child_cpu([PY, REPO / "python" / "examples" / "live.py", bundle, engine, speech,
                                "--steady-model", ""], env)[0]
            py_runs.append(py_cpu - import_cpu)
        c_ms, py_ms = min(c_runs) / ticks * 1000, min(py_runs) / ticks * 1000
        print(f"{width}x{height:<5} {c_ms:>10.2f} {py_ms:>10.2f} {py_ms / c_ms:>7.3f}")

    print("\nstream road: wall seconds for the whole clip")
    print(f"{'frame':>10} {'C host':>10} {'package':>10} {'ratio':>7}")
    pcm = work / "speech.f32"
    sh([PY, "-c", f"import numpy, zu; (zu.load_audio({str(speech)!r}) / 32768).astype('float32').tofile({str(pcm)!r})"],
       env=env)
    # The package's side times itself from the stream's creation (its import and start-up are left
    # out, as the C host's process start is nearly free).
    consume = ("import sys, time, numpy, zu\n"
               "pcm = numpy.fromfile(sys.argv[2], numpy.float32)\n"
               "t = time.monotonic()\n"
               "with zu.Stream(sys.argv[1], sys.argv[1] + '/fca_encoder.onnx') as s:\n"
               "    n = sum(1 for _ in s.frames(pcm))\n"
               "print(time.monotonic() - t)\n")
    for width, height in ((640, 480), (1920, 1080)):
        bundle = kit(work, width, height)
        c_wall = min(child_cpu([oracle, "stream", bundle, bundle / "fca_encoder.onnx", pcm, "/dev/null"], env)[1]
                     for _ in range(a.rounds))
        py_wall = min(float(child_cpu([PY, "-c", consume, bundle, pcm], env)[2]) for _ in range(a.rounds))
        print(f"{width}x{height:<5} {c_wall:>10.2f} {py_wall:>10.2f} {py_wall / c_wall:>7.3f}")
    load = os.getloadavg()
    print(f"\nload average after the run: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
