/* zu_core: streaming audio-to-expression engine, C interface.
 *
 * Speech samples (16 kHz mono float) go in with zu_a2x_push; one keypoint row of 63 floats per
 * video frame (640 samples, 25 frames per second) comes out of zu_a2x_pull, released in whole
 * blocks of 8 frames once their look-ahead has arrived, whatever the push sizes. Errors go to
 * zu_a2x_last_error() of the calling thread. A handle is used by one thread at a time. */
#ifndef ZU_ZU_A2X_H
#define ZU_ZU_A2X_H

#include "zu/zu.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zu_a2x zu_a2x;

/* Opens the engine directory of bundle (directory, .zubundle or IMX container). threads <= 0
 * or at least the core budget means the core budget; above ZU_MAX_THREADS it is refused. Release with zu_a2x_destroy. Null on
 * failure (zu_a2x_last_error). */
ZU_API zu_a2x* zu_a2x_create(const char* bundle, int threads) ZU_NOEXCEPT;
/* Releases the engine and its networks. Null is accepted. */
ZU_API void zu_a2x_destroy(zu_a2x* a) ZU_NOEXCEPT;
/* This thread's last-error text of the a2x family: never null, empty after a success. */
ZU_API const char* zu_a2x_last_error(void) ZU_NOEXCEPT;

/* Appends n samples (only read during the call); returns 1 (n < 1 appends nothing). Returns 0 and
 * appends nothing when a sample is NaN or infinite, or a is null (zu_a2x_last_error). */
ZU_API int zu_a2x_push(zu_a2x* a, const float* samples, int n) ZU_NOEXCEPT;
/* Marks the end of the stream: the last partial block and the look-ahead tail become available. */
ZU_API void zu_a2x_finish(zu_a2x* a) ZU_NOEXCEPT;
/* Frames ready to pull now (>= 0); may advance the computation by one step. When that step
 * fails the call still returns what is ready and leaves the cause in zu_a2x_last_error. */
ZU_API int zu_a2x_avail(zu_a2x* a) ZU_NOEXCEPT;
/* Writes up to max frames into the caller's arrays (idx: max ints, xs and xd: 63 * max floats):
 * idx[k] base-row index, xs[63k..] the base row, xd[63k..] base + delta. Returns the number of
 * frames written (0 when none is ready, for a null handle or max < 1; a failure leaves its cause in
 * zu_a2x_last_error). */
ZU_API int zu_a2x_pull(zu_a2x* a, int* idx, float* xs, float* xd, int max) ZU_NOEXCEPT;
/* As pull, and wn[k] = the frame's width value (0 when the engine has none); wn may be null. */
ZU_API int zu_a2x_pull_wn(zu_a2x* a, int* idx, float* xs, float* xd, float* wn, int max) ZU_NOEXCEPT;
/* -1 before finish (and for a null handle); afterwards ceil(total samples / 640). */
ZU_API int zu_a2x_total(zu_a2x* a) ZU_NOEXCEPT;
/* Rows of the base keypoint table (0 for a null handle). */
ZU_API int zu_a2x_nt(zu_a2x* a) ZU_NOEXCEPT;
/* 1 when the encoder has a wn output, else 0. */
ZU_API int zu_a2x_width(zu_a2x* a) ZU_NOEXCEPT;
/* New utterance on the same networks: drops pending samples and frames. start < 0 continues the
 * base walk; dir < 0 walks backwards; loop != 0 wraps around, else ping-pong. A failure is left in
 * zu_a2x_last_error. */
ZU_API void zu_a2x_reset(zu_a2x* a, int start, int dir, int loop) ZU_NOEXCEPT;
/* Kept for hosts that set the same option on every engine: the a2x engine records it but always
 * releases whole blocks. Null is ignored. */
ZU_API void zu_a2x_set_eager(zu_a2x* a, int eager) ZU_NOEXCEPT;
/* Offline: writes ceil(n / 640) delta rows of 63 floats to the caller's out (room for max rows)
 * and returns their count; 0 when n < 1; -2 when max is too small; -1 on failure
 * (zu_a2x_last_error). */
ZU_API int zu_a2x_deltas(zu_a2x* a, const float* samples, int n, float* out, int max) ZU_NOEXCEPT;
/* As deltas, plus wn[0..count); -3 when the encoder has no wn output. */
ZU_API int zu_a2x_deltas_wn(zu_a2x* a, const float* samples, int n, float* out, float* wn, int max) ZU_NOEXCEPT;
/* Loads the process-wide 8 s speech encoder (path, or $W2V_ONNX when null or empty) that every
 * engine shares: 1, else 0 (zu_a2x_last_error). Any thread. */
ZU_API int zu_a2x_preload_w2v(const char* path) ZU_NOEXCEPT;
/* 1: the shared 8 s encoder is loaded on first need. Any thread. */
ZU_API int zu_a2x_w2v8_lazy(void) ZU_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ZU_ZU_A2X_H */
