/* live_loop: a real-time session the way a host drives it, clocked at 25 frames per second.
 *
 *   live_loop <bundle_dir> <motion_dir> <speech.wav> [out.rgb]
 *
 * Every 40 ms tick the "microphone" delivers the next 640 samples of the WAV file (16-bit PCM,
 * mixed down and resampled to 16 kHz mono as the engine takes it) with zu_utt_push_audio, and the "display" takes one finished frame with
 * zu_utt_pull_frame. Before and after the speech the session plays the driver video (idle frames);
 * during it, rendered faces (speech frames); then it eases back (ramp frames). With out.rgb every
 * pulled frame is appended there as raw RGB24 (play with ffplay -f rawvideo -pixel_format rgb24
 * -video_size WxH -framerate 25 out.rgb).
 *
 * What it shows: a context (zu_create) carries the bundle; a session (zu_utt_open) borrows it and
 * must be destroyed first; pushes and pulls may come from any thread; nothing inside is clocked,
 * the host's pulls set the pace. */
#define _POSIX_C_SOURCE 200809L /* clock_nanosleep */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <zu/zu.h>

#include "wav_read.h"

enum { kHop = 640, kTailTicks = 50 }; /* 640 samples per frame; 2 s after the speech */

/* An a2x engine reads its speech encoder from $W2V_ONNX; when the host has not set it, the engine
 * directory's own w2v8.onnx is used (as `zu live` does). */
static void use_engine_speech_encoder(const char* motion_dir) {
    const char* set = getenv("W2V_ONNX");
    if (set && *set) return;
    char path[4096];
    snprintf(path, sizeof path, "%s/w2v8.onnx", motion_dir);
    FILE* f = fopen(path, "rb");
    if (!f) return;
    fclose(f);
    setenv("W2V_ONNX", path, 1);
}

static void next_tick(struct timespec* t) { /* sleeps until t + 40 ms and advances t */
    t->tv_nsec += 40 * 1000 * 1000;
    if (t->tv_nsec >= 1000000000L) { t->tv_nsec -= 1000000000L; t->tv_sec += 1; }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, t, NULL);
}

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: %s <bundle_dir> <motion_dir> <speech.wav> [out.rgb]\n", argv[0]);
        return 2;
    }
    int n_samples = 0;
    int16_t* pcm = wav_read(argv[3], &n_samples);
    if (!pcm) return 1;

    zu_ctx* ctx = zu_create(argv[1], "render", 0, "");
    if (!ctx) { fprintf(stderr, "live_loop: %s\n", zu_last_error()); free(pcm); return 1; }
    use_engine_speech_encoder(argv[2]);
    zu_utt* utt = zu_utt_open(ctx, argv[2]);
    if (!utt) { fprintf(stderr, "live_loop: %s\n", zu_utt_last_error()); zu_destroy(ctx); free(pcm); return 1; }

    const size_t frame_bytes = (size_t)zu_width(ctx) * (size_t)zu_height(ctx) * 3;
    uint8_t* frame = malloc(frame_bytes);
    FILE* out = argc > 4 ? fopen(argv[4], "wb") : NULL;
    int status = 0;
    if (!frame || (argc > 4 && !out)) { fprintf(stderr, "live_loop: cannot set up the output\n"); status = 1; }

    /* Warm-up builds the audio engine and the director on a thread of the session; audio pushed
     * before it is ready is dropped, so a host waits (frames can be pulled meanwhile). */
    struct timespec tick;
    clock_gettime(CLOCK_MONOTONIC, &tick);
    int ready = 0;
    while (status == 0 && (ready = zu_utt_ready(utt)) == 0) next_tick(&tick);
    if (ready < 0) { fprintf(stderr, "live_loop: warm-up failed: %s\n", zu_utt_last_error()); status = 1; }

    const int speech_ticks = (n_samples + kHop - 1) / kHop;
    long pulled[3] = {0, 0, 0}, missed = 0;
    for (int t = 0; status == 0 && t < speech_ticks + kTailTicks; ++t) {
        if (t < speech_ticks) {
            const int n = n_samples - t * kHop < kHop ? n_samples - t * kHop : kHop;
            zu_utt_push_audio(utt, pcm + (size_t)t * kHop, n);
        } else if (t == speech_ticks) {
            zu_utt_end_utterance(utt); /* or let the silence timeout end it */
        }
        zu_utt_frame_info info;
        if (zu_utt_pull_frame(utt, frame, frame_bytes, &info) == 1) {
            if (info.kind >= 0 && info.kind <= 2) pulled[info.kind]++;
            if (out && fwrite(frame, 1, frame_bytes, out) != frame_bytes) {
                fprintf(stderr, "live_loop: cannot write %s\n", argv[4]);
                status = 1;
            }
        } else {
            missed++; /* nothing ready this tick: a display would show the previous frame again */
        }
        next_tick(&tick);
    }

    char reason[256];
    uint64_t failures = 0;
    if (zu_utt_render_status(utt, reason, sizeof reason, &failures) < 0 || failures > 0)
        fprintf(stderr, "live_loop: %llu render failures, latest: %s\n", (unsigned long long)failures, reason);
    zu_utt_stats stats;
    zu_utt_get_stats(utt, &stats);
    zu_utt_destroy(utt); /* the session first, then the context it borrows */
    zu_destroy(ctx);
    free(frame);
    free(pcm);
    if (out && fclose(out) != 0) status = 1;
    if (status != 0) return status;
    printf("live_loop: %ld idle, %ld speech, %ld ramp frames, %ld ticks without a frame; first speech frame "
           "%.0f ms after the first push\n",
           pulled[0], pulled[1], pulled[2], missed, stats.first_frame_latency_ms);
    return 0;
}
