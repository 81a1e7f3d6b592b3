/* render_wav: a speech file in, one PNG per video frame out, through the offline stream.
 *
 *   render_wav <bundle_dir> <fca_encoder.onnx> <speech.wav> <out_dir> [skip_frames] [delta_scale]
 *
 * The bundle must hold the FCA decoder "fca_stream.onnx" and the target keypoints "xs_target.bin";
 * the speech encoder is the host's file. The WAV file is 16-bit PCM at any rate (mixed down and
 * resampled to 16 kHz mono). Frame k (25 per
 * second) covers samples [640k, 640k + 640) and becomes out_dir/frame_<k>.png.
 *
 * What it shows: zu_stream_create once per bundle, zu_stream_run once per clip with a callback that
 * receives every frame in order on the calling thread (the buffer is reused: keep a copy, or write
 * it out before returning), zu_stream_last_error for the reason of a failure. */
#define _POSIX_C_SOURCE 200809L /* mkdir */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <zu/zu.h>

#include "wav_read.h"

typedef struct {
    const char* out_dir;
    int written;
    int failed_frame; /* first frame that could not be written, or -1 */
} png_sink;

/* Called once per frame, in order. A PNG is written under a temporary name and renamed, so that
 * out_dir never holds half a file. The stream ignores the return value. */
static int write_png(void* user, int frame_index, const uint8_t* rgb, int width, int height) {
    png_sink* sink = user;
    char path[4096], tmp[4200];
    snprintf(path, sizeof path, "%s/frame_%06d.png", sink->out_dir, frame_index);
    snprintf(tmp, sizeof tmp, "%s.part", path);
    if (stbi_write_png(tmp, width, height, 3, rgb, width * 3) && rename(tmp, path) == 0) {
        sink->written++;
    } else {
        remove(tmp);
        if (sink->failed_frame < 0) sink->failed_frame = frame_index;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7) {
        fprintf(stderr, "usage: %s <bundle_dir> <fca_encoder.onnx> <speech.wav> <out_dir> [skip_frames] [delta_scale]\n",
                argv[0]);
        return 2;
    }
    const unsigned skip = argc > 5 ? (unsigned)strtoul(argv[5], NULL, 10) : 0;
    const float scale = argc > 6 ? strtof(argv[6], NULL) : 1.0f;

    int n_samples = 0;
    int16_t* pcm = wav_read(argv[3], &n_samples);
    if (!pcm) return 1;
    float* audio = malloc(((size_t)n_samples + 1) * sizeof *audio);
    if (!audio) {
        fprintf(stderr, "render_wav: out of memory\n");
        free(pcm);
        return 1;
    }
    for (int i = 0; i < n_samples; ++i) audio[i] = pcm[i] / 32768.0f; /* the engine takes floats in [-1, 1) */
    free(pcm);

    if (mkdir(argv[4], 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "render_wav: cannot create %s\n", argv[4]);
        free(audio);
        return 1;
    }

    /* threads 0: the library picks its thread budget. */
    zu_stream* stream = zu_stream_create(argv[1], argv[2], 0, skip, scale);
    if (!stream) {
        fprintf(stderr, "render_wav: %s\n", zu_stream_last_error());
        free(audio);
        return 1;
    }

    png_sink sink = {argv[4], 0, -1};
    const int frames = zu_stream_run(stream, audio, n_samples, write_png, &sink);
    const int width = zu_stream_width(stream), height = zu_stream_height(stream);
    if (frames < 0) fprintf(stderr, "render_wav: %s\n", zu_stream_last_error()); /* read before destroy */
    zu_stream_destroy(stream);
    free(audio);

    if (frames < 0) return 1;
    if (sink.failed_frame >= 0) {
        fprintf(stderr, "render_wav: cannot write frame %d into %s\n", sink.failed_frame, argv[4]);
        return 1;
    }
    printf("render_wav: %d frames of %dx%d written to %s\n", sink.written, width, height, argv[4]);
    return 0;
}
