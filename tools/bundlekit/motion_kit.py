#!/usr/bin/python3
"""Writes a complete motion engine directory with small but real networks.

  motion_kit.py OUT [--nt 12] [--n-emo 3] [--s-bridge 0.8] [--delta-pitch 2.0]
                    [--rename-input NET:OLD=NEW ...]

--rename-input renames one input of a network (hubert_student, lmdm or stitch), to make a
directory whose network the engine must refuse.

Files: meta.json, hubert_stft_window.bin, hubert_stft_binmat.bin, hubert_fmean.bin,
hubert_fstd.bin, emo.bin, ch_xs_info.bin, ch_sc.bin, ch_eye_open.bin, ch_eye_ball.bin,
v_min_max.bin, src_xs_info.bin, xs_target.bin, hubert_student.onnx, lmdm.onnx, stitch.onnx.
The networks' contract, the roles of the motion values and the choice of the lip factor's
conditioning scale are written down in motion_nets.py. The directory is built under a temporary
name and renamed into place when complete. Run with Debian's /usr/bin/python3.
"""

import argparse
import json
import os
import shutil
import sys

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import motion_nets as nets  # noqa: E402
from kit_onnx import rename_input  # noqa: E402


def _raw(path, arr):
    np.ascontiguousarray(arr, dtype="<f4").tofile(path)


def write_motion_dir(out, nt=12, n_emo=3, s_bridge=0.8, delta_pitch=2.0, xs_target=None, renames=()):
    """Writes the directory out; xs_target (nt x 63) defaults to the kit's own base rows;
    renames: (net, old, new) input renames."""
    staging = out.rstrip("/") + ".partial.%d" % os.getpid()
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    meta = {"nt": nt, "n_src": nt, "n_emo": n_emo, "s_bridge": s_bridge, "delta_pitch": delta_pitch}
    with open(os.path.join(staging, "meta.json"), "w") as f:
        json.dump(meta, f)
    fmean, fstd = nets.feature_norm()
    ch_xs, ch_sc, eye_open, eye_ball = nets.character()
    if xs_target is None:
        xs_target = nets.base_rows(nt)
    xs_target = np.asarray(xs_target, np.float32).reshape(nt, nets.KP)
    tables = {
        "hubert_stft_window.bin": nets.stft_window(),
        "hubert_stft_binmat.bin": nets.band_matrix(),
        "hubert_fmean.bin": fmean,
        "hubert_fstd.bin": fstd,
        "emo.bin": nets.emotions(n_emo),
        "ch_xs_info.bin": ch_xs,
        "ch_sc.bin": ch_sc,
        "ch_eye_open.bin": eye_open,
        "ch_eye_ball.bin": eye_ball,
        "v_min_max.bin": nets.motion_bounds(),
        "src_xs_info.bin": nets.source_info(nt),
        "xs_target.bin": xs_target,
    }
    for name, arr in tables.items():
        _raw(os.path.join(staging, name), arr)
    models = {"hubert_student": nets.student_model(), "lmdm": nets.lmdm_model(), "stitch": nets.stitch_model()}
    for net, old, new in renames:
        rename_input(models[net], old, new)
    for net, model in models.items():
        onnx.save(model, os.path.join(staging, net + ".onnx"))
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.rename(staging, out)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--nt", type=int, default=12)
    ap.add_argument("--n-emo", type=int, default=3)
    ap.add_argument("--s-bridge", type=float, default=0.8)
    ap.add_argument("--delta-pitch", type=float, default=2.0)
    ap.add_argument("--rename-input", action="append", default=[], metavar="NET:OLD=NEW")
    a = ap.parse_args(argv)
    renames = []
    for spec in a.rename_input:
        net, _, pair = spec.partition(":")
        old, _, new = pair.partition("=")
        if net not in ("hubert_student", "lmdm", "stitch") or not old or not new:
            print("motion_kit: --rename-input wants NET:OLD=NEW, got '%s'" % spec, file=sys.stderr)
            return 2
        renames.append((net, old, new))
    if a.nt < 1 or a.n_emo < 1:
        print("motion_kit: --nt and --n-emo must be at least 1", file=sys.stderr)
        return 2
    write_motion_dir(a.out, a.nt, a.n_emo, a.s_bridge, a.delta_pitch, renames=renames)
    print("motion_kit: wrote %s (nt %d, %d emotion rows)" % (a.out, a.nt, a.n_emo))
    return 0


if __name__ == "__main__":
    sys.exit(main())
