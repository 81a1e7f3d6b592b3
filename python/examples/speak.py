"""speak.py: any audio file in, an mp4 of the face speaking it (with the sound) out.

    python speak.py <bundle> <audio> <out.mp4> [--encoder fca_encoder.onnx] [--scale 1.0]

The whole clip goes through zu.stream (FCA motion, then every frame in order); PyAV writes the
frames as H.264 and the speech as AAC. The mp4 is written under a temporary name and renamed
when complete."""
import argparse
import os
import sys

import av

import zu


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("bundle")
    p.add_argument("audio")
    p.add_argument("out")
    p.add_argument("--encoder", help="FCA speech encoder (default: the bundle's fca_encoder.onnx)")
    p.add_argument("--scale", type=float, default=1.0, help="motion scale")
    a = p.parse_args()
    encoder = a.encoder or os.path.join(a.bundle, "fca_encoder.onnx")

    pcm = zu.load_audio(a.audio)  # mono 16 kHz int16, whatever the file was
    part = a.out + ".part"
    try:
        with av.open(part, "w", format="mp4") as mp4:
            video = mp4.add_stream("libx264", rate=25, options={"crf": "20"})
            video.pix_fmt = "yuv420p"
            sound = mp4.add_stream("aac", rate=zu.SAMPLE_RATE, layout="mono")
            n = 0
            for n, rgb in enumerate(zu.stream(a.bundle, pcm, encoder, scale=a.scale), 1):
                if n == 1:
                    video.width, video.height = rgb.shape[1], rgb.shape[0]
                mp4.mux(video.encode(av.VideoFrame.from_ndarray(rgb, format="rgb24")))
                print(f"\rspeak: frame {n}", end="", file=sys.stderr, flush=True)
            mp4.mux(video.encode())
            frame = av.AudioFrame.from_ndarray(pcm.reshape(1, -1), format="s16", layout="mono")
            frame.sample_rate = zu.SAMPLE_RATE
            mp4.mux(sound.encode(frame))
            mp4.mux(sound.encode())
        os.replace(part, a.out)
    except BaseException:
        if os.path.exists(part):
            os.remove(part)
        raise
    print(f"\nspeak: wrote {a.out}: {n} frames, {pcm.size / zu.SAMPLE_RATE:.2f} s of speech", file=sys.stderr)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (zu.Error, OSError, ValueError) as e:
        sys.exit(f"speak: {e}")
