#!/usr/bin/python3
"""bundlekit: writes a complete, self-consistent identity bundle with a drawn face.

    /usr/bin/python3 tools/bundlekit/bundlekit.py OUT_DIR [--nt 8] [--crop 256] [--width 640]
        [--height 480] [--frames 48] [--prior p16|hevc|fs_red] [--driver auto|jpg|mp4]
        [--batches 1,24] [--featsynth] [--refusals] [--lip-template] [--domain com.zu.director] [--conv-m4b]

Members: manifest.json (with the paste-space stamp), pooled64.f16, the warp prior (P.f16, P_hevc.mov
or fs_red.f16), M.f32, mask_512.u8, drive/xs.f32, drive/xd.f32, drive/si.i32, the driver video
(target_frames/frame_%06d.jpg or target_frames.mp4) and the director graphs: model_render.onnx (batch 1)
and model_b<N>_fp32.onnx per extra batch (by default batch 24, the chunk director "b24_fp32" a real-time
session asks for); with --featsynth model_featsynth.onnx,
model_featsynth_tail.onnx (the same over the unified compose tail) and fs_red.f16;
with --refusals model_kp22.onnx, model_kp20.onnx, model_dynbatch.onnx, model_baked.onnx and
model_lipcanvas.onnx (its compose runs on a canvas twice the crop); with --lip-template
lip_template.v1.json, the lip polygon the director's compose alpha is cut down to; with --fca
xs_target.bin (the drawn face's keypoints for every identity frame), fca_stream.onnx and the speech
encoder fca_encoder.onnx (not a bundle member: hand it to `zu speak --encoder`); with --motion
motion/, a motion engine directory (motion_kit.py) whose xs_target.bin holds the drawn face's
keypoints for every identity frame.
"""
import argparse
import os
import sys

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit_face  # noqa: E402
import kit_graphs  # noqa: E402
import kit_m4b  # noqa: E402
import kit_members  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--nt", type=int, default=8)
    ap.add_argument("--crop", type=int, default=256)
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=480)
    ap.add_argument("--frames", type=int, default=48)
    ap.add_argument("--prior", choices=["p16", "hevc", "fs_red"], default="p16")
    ap.add_argument("--driver", choices=["auto", "jpg", "mp4"], default="auto",
                    help="auto: a JPEG directory when PIL is installed, else target_frames.mp4 through ffmpeg")
    ap.add_argument("--batches", default="1,24")
    ap.add_argument("--featsynth", action="store_true")
    ap.add_argument("--refusals", action="store_true")
    ap.add_argument("--lip-template", action="store_true", help="write lip_template.v1.json for the drawn lips")
    ap.add_argument("--fca", action="store_true",
                    help="write the FCA networks (fca_stream.onnx, fca_encoder.onnx) and xs_target.bin")
    ap.add_argument("--motion", action="store_true", help="write motion/, a motion engine directory for this identity")
    ap.add_argument("--domain", default="com.zu.director")
    ap.add_argument("--conv-m4b", action="store_true", help="write model_m4b.onnx, the full m4b director")
    ap.add_argument("--amount", type=float, default=0.6)
    ap.add_argument("--sigma", type=float, default=2.0)
    ap.add_argument("--ksize", type=int, default=9)
    a = ap.parse_args(argv)
    if a.crop % 64:
        ap.error("--crop must be a multiple of 64")
    os.makedirs(a.out, exist_ok=True)
    nt, crop, W, H = a.nt, a.crop, a.width, a.height

    faces = [kit_face.draw_face(crop, hue=i / max(nt, 1)) for i in range(nt)]
    mask = kit_face.face_mask(crop)
    Ms = np.stack([kit_members.paste_transform(crop, W, H, i) for i in range(nt)])
    rng = np.random.default_rng(7)
    pooled = (0.5 * rng.standard_normal((nt, 64, 32, 32))).astype(np.float16)

    kit_members.write_raw(os.path.join(a.out, "pooled64.f16"), pooled, "<f2")
    kit_members.write_raw(os.path.join(a.out, "M.f32"), Ms, "<f4")
    kit_members.write_raw(os.path.join(a.out, "mask_512.u8"), mask, np.uint8)
    if a.prior == "p16":
        kit_members.write_raw(os.path.join(a.out, "P.f16"), np.stack(faces), "<f2")
    elif a.prior == "hevc":
        kit_members.write_prior_video(a.out, faces, crop)
    if a.prior == "fs_red" or a.featsynth:
        kit_members.write_raw(os.path.join(a.out, "fs_red.f16"), np.stack([kit_members.reduced_features(f) for f in faces]), "<f2")

    xs0 = kit_face.source_keypoints()
    si = np.arange(a.frames, dtype=np.int32) % nt
    xs = np.stack([xs0] * a.frames)
    xd = np.stack([kit_face.driven_keypoints(xs0, t) for t in range(a.frames)])
    kit_members.write_raw(os.path.join(a.out, "drive", "xs.f32"), xs, "<f4")
    kit_members.write_raw(os.path.join(a.out, "drive", "xd.f32"), xd, "<f4")
    kit_members.write_raw(os.path.join(a.out, "drive", "si.i32"), si, "<i4")

    frames = [kit_members.driver_frame(faces[i], mask, Ms[i], W, H, i) for i in range(nt)]
    if a.driver == "auto":
        a.driver = "jpg" if kit_members.have_pil() else "mp4"
    kit_members.write_driver(a.out, frames, W, H, a.driver)

    for b in [int(v) for v in a.batches.split(",") if v]:
        name = "model_render.onnx" if b == 1 else "model_b%d_fp32.onnx" % b
        onnx.save(kit_graphs.build_m4b(crop, b), os.path.join(a.out, name))
    if a.featsynth:
        onnx.save(kit_graphs.build_featsynth(crop, 1), os.path.join(a.out, "model_featsynth.onnx"))
        onnx.save(kit_graphs.build_featsynth(crop, 1, compose_tail=True), os.path.join(a.out, "model_featsynth_tail.onnx"))
    if a.refusals:
        onnx.save(kit_graphs.build_m4b(crop, 1, kp_rows=22), os.path.join(a.out, "model_kp22.onnx"))
        onnx.save(kit_graphs.build_m4b(crop, 1, kp_rows=20), os.path.join(a.out, "model_kp20.onnx"))
        onnx.save(kit_graphs.build_m4b(crop, 1, dynamic_batch=True), os.path.join(a.out, "model_dynbatch.onnx"))
        onnx.save(kit_graphs.bake_gridsample_fast(kit_graphs.build_m4b(crop, 1), a.domain),
                  os.path.join(a.out, "model_baked.onnx"))
        onnx.save(kit_graphs.build_m4b(crop, 1, compose_scale=2), os.path.join(a.out, "model_lipcanvas.onnx"))
    if a.lip_template:
        kit_members.write_lip_template(a.out, crop)
    if a.conv_m4b:
        kit_m4b.save(kit_m4b.build(1), os.path.join(a.out, "model_m4b.onnx"))
    if a.fca:
        import a2x_nets  # noqa: E402 (onnx graph building is only needed here)
        kit_members.write_raw(os.path.join(a.out, "xs_target.bin"), np.stack([xs0] * nt), "<f4")
        onnx.save(a2x_nets.fca_model(), os.path.join(a.out, "fca_stream.onnx"))
        onnx.save(a2x_nets.w2v8_model(), os.path.join(a.out, "fca_encoder.onnx"))
    if a.motion:
        import motion_kit  # noqa: E402 (onnx graph building is only needed here)
        motion_kit.write_motion_dir(os.path.join(a.out, "motion"), nt=nt, xs_target=np.stack([xs0] * nt))

    manifest = {"format": "zu-bundle-v0", "agent": "bundlekit", "NT": nt, "H": H, "W": W, "crop": crop,
                "amount": a.amount, "sigma": a.sigma, "ksize": a.ksize, "frames": a.frames,
                "M_src_w": W, "M_src_h": H}
    if a.prior == "hevc":
        manifest["P_hevc"] = "P_hevc.mov"
    kit_members.write_manifest(a.out, manifest)
    print("bundlekit: wrote %s (NT %d, crop %d, %dx%d, %d drive frames, prior %s, driver %s)" %
          (a.out, nt, crop, W, H, a.frames, a.prior, a.driver))
    return 0


if __name__ == "__main__":
    sys.exit(main())
