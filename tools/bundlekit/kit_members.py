"""Writes the members of a kit identity bundle: manifest, raw tensors, mask, drive tables, driver
frames, the prior video and the lip template."""
import json
import os
import shutil
import subprocess

import numpy as np

import kit_face


def write_raw(path, array, dtype):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    np.ascontiguousarray(array, dtype=dtype).tofile(path)


def paste_transform(crop, width, height, i):
    """Row-major 2x3 affine from crop to frame coordinates for identity frame i: the face sits in the
    middle of the canvas, swaying a few pixels from frame to frame."""
    s = 0.8 * min(width, height) / crop
    tx = (width - s * crop) / 2 + 3.0 * np.sin(i * 0.7)
    ty = (height - s * crop) / 2 + 2.0 * np.cos(i * 0.5)
    return np.array([s, 0.0, tx, 0.0, s, ty], np.float32)


def _sample(img, xs, ys):
    """Bilinear sample of img [C, h, w] at float positions (clamped), returns [C, ...]."""
    h, w = img.shape[1:]
    x0 = np.clip(np.floor(xs).astype(np.int64), 0, w - 1)
    y0 = np.clip(np.floor(ys).astype(np.int64), 0, h - 1)
    x1, y1 = np.minimum(x0 + 1, w - 1), np.minimum(y0 + 1, h - 1)
    fx, fy = np.clip(xs - x0, 0, 1), np.clip(ys - y0, 0, 1)
    top = img[:, y0, x0] * (1 - fx) + img[:, y0, x1] * fx
    bot = img[:, y1, x0] * (1 - fx) + img[:, y1, x1] * fx
    return top * (1 - fy) + bot * fy


def driver_frame(face, mask, M, width, height, i):
    """Frame i of the driver video: a moving background with the face placed through M."""
    frame = kit_face.background(width, height, i)
    s, tx, ty = M[0], M[2], M[5]
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    cx, cy = (xx - tx) / s, (yy - ty) / s
    inside = (cx >= -0.5) & (cx <= face.shape[1] - 0.5) & (cy >= -0.5) & (cy <= face.shape[1] - 0.5)
    a = _sample(mask[None].astype(np.float32) / 255.0, cx, cy)[0] * inside
    f = _sample(face, cx, cy).transpose(1, 2, 0)
    out = a[..., None] * f + (1 - a[..., None]) * frame
    return (np.clip(out, 0, 1) * 255 + 0.5).astype(np.uint8)


def _ffmpeg_encode(frames, size, fps, args, path):
    if shutil.which("ffmpeg") is None:
        raise SystemExit("bundlekit: ffmpeg is needed to write " + path)
    w, h = size
    cmd = ["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "%dx%d" % (w, h),
           "-r", str(fps), "-i", "-"] + args + [path]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE)
    for f in frames:
        proc.stdin.write(np.ascontiguousarray(f).tobytes())
    proc.stdin.close()
    if proc.wait() != 0:
        raise SystemExit("bundlekit: ffmpeg failed writing " + path)


def have_pil():
    try:
        import PIL.Image  # noqa: F401
        return True
    except ImportError:
        return False


def write_driver(out, frames, width, height, kind):
    if kind == "jpg":
        from PIL import Image
        d = os.path.join(out, "target_frames")
        os.makedirs(d, exist_ok=True)
        for i, f in enumerate(frames):
            Image.fromarray(f).save(os.path.join(d, "frame_%06d.jpg" % i), quality=92)
    else:
        _ffmpeg_encode(frames, (width, height), 25, ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "14"],
                       os.path.join(out, "target_frames.mp4"))


def write_prior_video(out, faces, crop):
    rgb = [(np.clip(f.transpose(1, 2, 0), 0, 1) * 255 + 0.5).astype(np.uint8) for f in faces]
    _ffmpeg_encode(rgb, (crop, crop), 25, ["-c:v", "libx265", "-pix_fmt", "yuv444p", "-x265-params", "log-level=error:crf=8",
                                           "-tag:v", "hvc1"], os.path.join(out, "P_hevc.mov"))


def reduced_features(face):
    """fs_red rows: 64 planes of 64 x 64, the first three the face averaged down to 64 x 64."""
    c = face.shape[1]
    k = c // 64
    small = face.reshape(3, 64, k, 64, k).mean(axis=(2, 4))
    fs = np.zeros((64, 64, 64), np.float32)
    fs[:3] = small
    return fs


def write_manifest(out, fields):
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(fields, f, indent=1)


# Mouth keypoints that anchor the lip polygon: the two corners, the upper and the lower lip.
LIP_ANCHORS = [10, 11, 12, 13]


def lip_template(canvas, vertices=16, feather=None):
    """The "lip-template-v1" object for the drawn lips. The polygon is in lip units: the anchors'
    mean is the origin and their largest horizontal and vertical distances from it are 1, so with
    the kit's source keypoints it traces the drawn lip ellipse, and it follows the driven mouth."""
    kp = kit_face.KEYPOINTS[LIP_ANCHORS]
    centre = kp.mean(axis=0)
    spread = np.abs(kp - centre).max(axis=0)
    rx, ry = kit_face.LIPS[2] / spread[0], kit_face.LIPS[3] / spread[1]
    t = 2 * np.pi * np.arange(vertices) / vertices
    u = np.stack([rx * np.cos(t), ry * np.sin(t)], axis=1)
    return {"format": "lip-template-v1", "edge": "outward", "canvas": int(canvas),
            "feather_px": float(feather if feather is not None else canvas / 32.0),
            "u_canon": [[round(float(x), 6), round(float(y), 6)] for x, y in u],
            "lip_idx": LIP_ANCHORS}


def write_lip_template(out, canvas):
    with open(os.path.join(out, "lip_template.v1.json"), "w") as f:
        json.dump(lip_template(canvas), f, indent=1)
