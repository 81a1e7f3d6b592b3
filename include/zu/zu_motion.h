/* zu_core: motion engine, C interface.
 *
 * Speech samples (16 kHz mono float) go in with zu_motion_push; per video frame (640 samples,
 * 25 frames per second) zu_motion_pull hands out the source frame index, that frame's source
 * keypoints xs and the driving keypoints xd (63 floats each). Everything the engine needs lives
 * in one directory. Errors go to zu_motion_last_error() of the calling thread. A handle is used by
 * one thread at a time. */
#ifndef ZU_ZU_MOTION_H
#define ZU_ZU_MOTION_H

#include "zu/zu.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zu_motion zu_motion;

/* Opens the engine directory. threads < 1 means the core budget, above ZU_MAX_THREADS is
 * refused; ep NULL or "" is the CPU provider, "coreml[:cpu|gpu|ane]" the CoreML provider.
 * NULL on failure. */
ZU_API zu_motion* zu_motion_create(const char* motion_dir, int threads, const char* ep) ZU_NOEXCEPT;
/* Releases everything; NULL is allowed. */
ZU_API void zu_motion_destroy(zu_motion* m) ZU_NOEXCEPT;
/* This thread's last error of the family: never NULL, empty after a success. */
ZU_API const char* zu_motion_last_error(void) ZU_NOEXCEPT;
/* Appends n samples: 1 (n = 0 appends nothing); 0 and nothing appended for a NULL handle or
 * samples, n < 0, after finish, or when a sample is NaN or infinite. */
ZU_API int zu_motion_push(zu_motion* m, const float* samples, int n) ZU_NOEXCEPT;
/* Ends the stream: total becomes ceil(samples / 640) and every remaining frame can be pulled. */
ZU_API void zu_motion_finish(zu_motion* m) ZU_NOEXCEPT;
/* Frames ready to pull now (runs the pending work); 0 on failure. */
ZU_API int zu_motion_avail(zu_motion* m) ZU_NOEXCEPT;
/* Writes up to max frames: idx[k] (may be NULL) the source frame, xs[63k..] its source keypoints,
 * xd[63k..] the driving keypoints. Returns the count; 0 on failure (max < 1 included). */
ZU_API int zu_motion_pull(zu_motion* m, int* idx, float* xs, float* xd, int max) ZU_NOEXCEPT;
/* -1 before finish, then the total frame count. */
ZU_API int zu_motion_total(zu_motion* m) ZU_NOEXCEPT;
/* Source frames (0 for NULL). */
ZU_API int zu_motion_nt(zu_motion* m) ZU_NOEXCEPT;
/* New utterance: start clamped to [0, nt - 1], walking backwards when dir < 0, wrapping around
 * with loop != 0, else reflecting at the ends. */
ZU_API void zu_motion_reset(zu_motion* m, int start, int dir, int loop) ZU_NOEXCEPT;
/* 0 off; > 0 frames per speculative step; < 0 automatic. Eager frames come from partial audio. */
ZU_API void zu_motion_set_eager(zu_motion* m, int eager) ZU_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ZU_ZU_MOTION_H */
