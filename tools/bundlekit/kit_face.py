"""The kit identity: a drawn face in crop space, its 21 keypoints and the motion that drives them.

Coordinates: keypoints are (x, y, z) in the normalised crop space of the director's warp grid,
x and y in [-1, 1] (x to the right, y down), pixel centre p of a side-C crop at (2p + 1) / C - 1.
"""
import numpy as np

# Keypoint layout (x, y): brows, eyes, nose, mouth, chin and jaw.
KEYPOINTS = np.array([
    (-0.36, -0.36), (-0.16, -0.38),   # 0-1 left brow
    (0.16, -0.38), (0.36, -0.36),     # 2-3 right brow
    (-0.26, -0.20), (0.26, -0.20),    # 4-5 eye centres
    (-0.26, -0.27), (0.26, -0.27),    # 6-7 upper lids
    (0.0, 0.02), (0.0, 0.14),         # 8-9 nose bridge, nose tip
    (-0.22, 0.36), (0.22, 0.36),      # 10-11 mouth corners
    (0.0, 0.30), (0.0, 0.42),         # 12-13 upper lip, lower lip
    (-0.10, 0.32), (0.10, 0.32),      # 14-15 upper lip sides
    (-0.10, 0.41), (0.10, 0.41),      # 16-17 lower lip sides
    (0.0, 0.62),                      # 18 chin
    (-0.50, 0.20), (0.50, 0.20),      # 19-20 jaw
], dtype=np.float32)

N_KP = 21
LOWER_JAW = [13, 16, 17, 18]
UPPER_LIDS = [6, 7]
# The drawn lips: an ellipse (centre x, centre y, radius x, radius y).
LIPS = (0.0, 0.36, 0.22, 0.075)


def source_keypoints():
    """21 x 3 source keypoints (z = 0)."""
    kp = np.zeros((N_KP, 3), np.float32)
    kp[:, :2] = KEYPOINTS
    return kp


def driven_keypoints(xs, t):
    """Driven keypoints at drive time t (frames): the mouth opens and closes, the eyes blink, the head
    turns a little."""
    xd = xs.copy()
    jaw = 0.16 * max(0.0, np.sin(2 * np.pi * t / 12.0)) ** 0.7
    xd[LOWER_JAW, 1] += jaw
    xd[[10, 11], 1] += 0.3 * jaw
    xd[[10, 11], 0] += np.array([0.04, -0.04]) * (jaw / 0.16)
    blink = 1.0 if (t % 30) in (14, 15) else 0.0
    xd[UPPER_LIDS, 1] += 0.08 * blink
    xd[:, 0] += 0.03 * np.sin(2 * np.pi * t / 40.0)
    return xd


def _grid(side):
    c = (2 * np.arange(side, dtype=np.float32) + 1) / side - 1
    return np.meshgrid(c, c)  # x, y


def _ellipse(x, y, cx, cy, rx, ry):
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2


def draw_face(side, hue=0.0):
    """The face crop: 3 x side x side float32 in [0, 1] (planar RGB)."""
    x, y = _grid(side)
    img = np.zeros((3, side, side), np.float32)

    def fill(mask, rgb):
        for c in range(3):
            img[c][mask] = rgb[c]

    bg = np.array([0.20 + 0.1 * hue, 0.45, 0.55], np.float32)
    for c in range(3):
        img[c][:] = bg[c] * (0.8 + 0.2 * (y + 1) / 2)
    fill(_ellipse(x, y, 0, -0.30, 0.66, 0.58) < 1, (0.25, 0.15, 0.08))            # hair
    fill(_ellipse(x, y, 0, 0.05, 0.56, 0.70) < 1, (0.93, 0.76, 0.62))             # skin
    fill(_ellipse(x, y, -0.58, 0.02, 0.07, 0.14) < 1, (0.88, 0.68, 0.55))         # ears
    fill(_ellipse(x, y, 0.58, 0.02, 0.07, 0.14) < 1, (0.88, 0.68, 0.55))
    for sx in (-1, 1):
        brow = (np.abs(y - (-0.37 - 0.04 * (1 - ((x - sx * 0.26) / 0.14) ** 2))) < 0.025) & (np.abs(x - sx * 0.26) < 0.14)
        fill(brow, (0.22, 0.12, 0.06))
        fill(_ellipse(x, y, sx * 0.26, -0.20, 0.12, 0.065) < 1, (0.98, 0.98, 0.97))  # eye white
        fill(_ellipse(x, y, sx * 0.26, -0.20, 0.05, 0.05) < 1, (0.20, 0.35, 0.60))   # iris
        fill(_ellipse(x, y, sx * 0.26, -0.20, 0.022, 0.022) < 1, (0.02, 0.02, 0.02)) # pupil
    nose = (np.abs(x) < 0.035 * (1 + (y - 0.02) / 0.12)) & (y > 0.0) & (y < 0.15)
    fill(nose, (0.84, 0.63, 0.50))
    fill(_ellipse(x, y, *LIPS) < 1, (0.72, 0.12, 0.16))                           # lips
    fill(_ellipse(x, y, 0, 0.36, 0.17, 0.028) < 1, (0.30, 0.04, 0.06))            # mouth line
    return np.clip(img, 0.0, 1.0)


def face_mask(side):
    """Feathered paste mask: side x side uint8."""
    x, y = _grid(side)
    r = np.sqrt(_ellipse(x, y, 0, 0.02, 0.78, 0.86))
    return np.clip((1.0 - r) / 0.12, 0.0, 1.0).__mul__(255).round().astype(np.uint8)


def background(width, height, t):
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    img = np.empty((height, width, 3), np.float32)
    img[..., 0] = 0.35 + 0.15 * np.sin(xx / 37.0 + t * 0.1)
    img[..., 1] = 0.40 + 0.10 * np.cos(yy / 23.0)
    img[..., 2] = 0.50 + 0.20 * (yy / height)
    return img
