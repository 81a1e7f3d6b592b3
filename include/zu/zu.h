/* zu_core: C interface of the talking-avatar engine core.
 *
 * Every function has C linkage. Functions that can fail return null, 0 or -1 and leave a
 * message in their family's per-thread last-error text (zu_last_error, zu_utt_last_error, ...).
 * Handles are created by *_create and released by *_destroy, which accepts null.
 *
 * Conventions for every function below unless its comment says otherwise:
 * - Errors: the message begins with the failing function's name and ": ". A family's last-error
 *   text is kept per thread; a call of the family clears it when it starts, so read it right after
 *   the failing call, on the same thread. The text is never null and stays valid until the next
 *   call of that family on that thread.
 * - Ownership: the caller keeps everything it passes in (paths, samples, keypoints, buffers);
 *   they are only read or written during the call. Pointers the library returns point into a
 *   handle (or static text): never free them; they stay valid as the function's comment says.
 * - Threads: one handle is used by one thread at a time; different handles may be used on
 *   different threads at once. Functions without a handle may be called from any thread. */
#ifndef ZU_ZU_H
#define ZU_ZU_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZU_API __declspec(dllexport)
#else
#define ZU_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Every entry point is noexcept for C++ hosts: failures come back as return values. */
#ifdef __cplusplus
#define ZU_NOEXCEPT noexcept
#else
#define ZU_NOEXCEPT
#endif

/* Keypoint rows per frame: 21 rows of (x, y, z). */
enum { kHostKpRows = 21 };

/* The largest thread count a creation function accepts: zu_create, zu_utt_opts.threads,
 * zu_stream_create, zu_fca_create, zu_motion_create and zu_a2x_create refuse a larger value with
 * a message that names this bound. Each count becomes an ONNX Runtime pool that starts every
 * thread asked for; values below 1 still mean "let the core choose". */
enum { ZU_MAX_THREADS = 256 };

/* ---- Library facts and diagnostics --------------------------------------------------- */

/* The library version, "major.minor.patch". Static text; any thread. */
ZU_API const char* zu_version(void) ZU_NOEXCEPT;

/* Several lines of text: the library version, the ONNX Runtime version in use, the SIMD target
 * each kernel family dispatches to on this processor and the native convolution backend's
 * arithmetic ("conv arithmetic: bf16 (this processor: float, bf16)"; ZU_CONV_ARITHMETIC set before
 * the first call picks another). Static text built on the first call; any thread. */
ZU_API const char* zu_system_info(void) ZU_NOEXCEPT;

/* Levels of the library's diagnostic lines. */
enum { ZU_LOG_DEBUG = 0, ZU_LOG_INFO = 1, ZU_LOG_WARNING = 2, ZU_LOG_ERROR = 3 };

/* Receives one diagnostic line (no trailing newline; valid only during the call) with its level
 * and the user pointer given to zu_set_log_callback. Called from whichever library thread logs,
 * one call at a time. */
typedef void (*zu_log_fn)(int level, const char* line, void* user);

/* Routes every diagnostic line of the library to fn (NULL restores the default: standard error).
 * A callback that does nothing silences the library. Any thread; takes effect for the next line. */
ZU_API void zu_set_log_callback(zu_log_fn fn, void* user) ZU_NOEXCEPT;

/* ---- Context and frame operations ---------------------------------------------------- */
/* A context is used by one thread at a time: its calls (renders, pastes, frame fetches) must not
 * overlap; the director is built lazily by the first render, and that build is not shared
 * safely between threads. Contexts on different threads run concurrently. */
typedef struct zu_ctx zu_ctx;

/* This thread's last-error text of the context family: never null, empty after a success. */
ZU_API const char* zu_last_error(void) ZU_NOEXCEPT;
/* Keypoint rows per frame (kHostKpRows = 21); a keypoint set is 3 x this many floats. */
ZU_API int zu_host_kp_rows(void) ZU_NOEXCEPT;

/* Opens a bundle (directory, ".zubundle" path or container): manifest, identity members, drive
 * tables (refused when a keypoint in them is not a finite number), paste mask and compositor,
 * driver-video cursor. model_key names the director member
 * "model_<key>.onnx". threads <= 0 lets the core choose (above ZU_MAX_THREADS: refused); ep: NULL or "" (CPU), "neon",
 * "coreml[:cpu|gpu|ane]". The driver cursor's decode thread starts at once; the director is built
 * by the first render. Release with zu_destroy. Null on failure (zu_last_error). */
ZU_API zu_ctx* zu_create(const char* bundle_dir, const char* model_key, int threads, const char* ep) ZU_NOEXCEPT;
/* Stops the cursor's thread and releases everything the context holds; crops and frames it lent
 * become invalid. Sessions created on it must be destroyed first. Null is accepted. */
ZU_API void zu_destroy(zu_ctx* ctx) ZU_NOEXCEPT;

/* Manifest facts fixed at creation; 0 for a null context. zu_width, zu_height: the full frame
 * size; zu_nt: identity frames NT (frame indices i below run 0..NT-1, one per driver video frame);
 * zu_crop: the side of a rendered crop; zu_drive_frames: rows of the drive table (indices d). */
ZU_API int zu_width(const zu_ctx* ctx) ZU_NOEXCEPT;
ZU_API int zu_height(const zu_ctx* ctx) ZU_NOEXCEPT;
ZU_API int zu_nt(const zu_ctx* ctx) ZU_NOEXCEPT;
ZU_API int zu_crop(const zu_ctx* ctx) ZU_NOEXCEPT;
ZU_API int zu_drive_frames(const zu_ctx* ctx) ZU_NOEXCEPT;

/* Renders identity frame i from 63 source and 63 driven keypoint floats, which must all be finite
 * numbers (a NaN or infinite value is refused, naming the argument, row and float). The crop (3
 * planes of crop x crop floats, nominally 0..1) belongs to the context and stays valid until the
 * next render call on it. Null on failure (zu_last_error). */
ZU_API const float* zu_render_kp_crop(zu_ctx* ctx, int i, const float* kp_source, const float* kp_driven) ZU_NOEXCEPT;
/* Renders drive frame d: identity frame si[d] with the drive table's keypoints. The crop is lent
 * as by zu_render_kp_crop. Null on failure (zu_last_error). */
ZU_API const float* zu_render_drive_crop(zu_ctx* ctx, int d) ZU_NOEXCEPT;
/* Render, then paste into the driver frame and expand to RGBA in the caller's out (out_size >=
 * W * H * 4, alpha 255). 1, or 0 on failure (zu_last_error). The _drive_ form renders drive frame d
 * and pastes it into driver frame si[d]. */
ZU_API int zu_render_kp_rgba(zu_ctx* ctx, int i, const float* kp_source, const float* kp_driven, uint8_t* out,
                             size_t out_size) ZU_NOEXCEPT;
ZU_API int zu_render_drive_rgba(zu_ctx* ctx, int d, uint8_t* out, size_t out_size) ZU_NOEXCEPT;
/* Decodes driver frame i into the caller's out (out_size >= W * H * 3) and pastes crop (3 planes
 * of crop x crop floats, only read) into it with frame i's transform and the paste mask. 1, or 0 on
 * failure (zu_last_error). */
ZU_API int zu_paste_crop(zu_ctx* ctx, int i, const float* crop, uint8_t* out, size_t out_size) ZU_NOEXCEPT;
/* Pastes the last rendered crop into driver frame i, in the context's own frame buffer
 * (W * H * 3, overwritten by the next call). Null on failure (zu_last_error), also when nothing
 * was rendered yet. */
ZU_API const uint8_t* zu_paste_last(zu_ctx* ctx, int i) ZU_NOEXCEPT;
/* Driver frame i (W * H * 3), lent by the context and valid until its cursor moves on (the next
 * frame fetch or paste). Null on failure (zu_last_error). */
ZU_API const uint8_t* zu_target_frame(zu_ctx* ctx, int i) ZU_NOEXCEPT;

/* ---- Prior and bundle queries --------------------------------------------------------- */
typedef struct zu_prior zu_prior;

/* Writes the directory the engine uses for a bundle path (unwrapping a container first) into out
 * (cap bytes, terminated). 1, or -1 for null arguments or on failure (zu_last_error; "buffer too
 * small" when the path does not fit, out is then empty). */
ZU_API int zu_bundle_resolve_handle(const char* path, char* out, size_t cap) ZU_NOEXCEPT;
/* Writes the path of a member (either spelling) into out (cap bytes, terminated). 1: it opens;
 * 0: it does not; -1: null arguments, a path longer than cap - 1 or a bundle that cannot be
 * resolved. Leaves the last error alone. */
ZU_API int zu_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap) ZU_NOEXCEPT;
/* The bundle's video-coded warp prior played as a frame reader that decodes ahead frames on a
 * thread of its own and keeps back frames behind. ahead < 1 means 2, back < 0 means 0. Release with
 * zu_prior_close. Null on failure (zu_last_error). */
ZU_API zu_prior* zu_prior_open(const char* bundle_dir, int ahead, int back) ZU_NOEXCEPT;
/* Bytes of one prior frame (crop x crop x 3 halfs); 0 for null. */
ZU_API size_t zu_prior_row_bytes(const zu_prior* p) ZU_NOEXCEPT;
/* Copies prior frame i into the caller's out (cap >= zu_prior_row_bytes). 1, or 0 on failure
 * (zu_last_error). */
ZU_API int zu_prior_row(zu_prior* p, int i, uint8_t* out, size_t cap) ZU_NOEXCEPT;
/* The prior's decoding backend, text held by the handle; "" for null. */
ZU_API const char* zu_prior_backend(const zu_prior* p) ZU_NOEXCEPT;
/* Stops the reader's thread and releases it. Null is accepted. */
ZU_API void zu_prior_close(zu_prior* p) ZU_NOEXCEPT;

/* ---- Real-time utterance session ----------------------------------------------------- */
/* Push 16-bit speech whenever it arrives, pull finished W x H x 3 RGB frames at the host's pace.
 * Between utterances the driver video plays unchanged; during speech a rendered face is pasted in;
 * afterwards the face eases back onto the driver video. The session borrows the context's renderer,
 * compositor and cursor: while it exists the host must not use them, and it must be destroyed before
 * the context. Every function takes the session lock, so pushes and pulls may come from different
 * threads. A null session is tolerated everywhere. */
typedef struct zu_utt zu_utt;

/* Bounds of zu_utt_opts: zu_utt_create refuses a value beyond them, naming the field. */
enum { ZU_UTT_MAX_SILENCE_TIMEOUT_S = 3600, ZU_UTT_MAX_RAMP_FRAMES = 250 };

typedef struct zu_utt_opts {
    /* Audio-to-motion engine directory; required. A directory holding "a2x_enc_stream.onnx" is an
     * a2x engine, which also needs the 8 s speech encoder: the path in $W2V_ONNX, read when the
     * warm-up builds the engine. Hosts that ship the encoder as the engine directory's own
     * "w2v8.onnx" set $W2V_ONNX to that file when it is unset (as `zu live` does); without it the
     * warm-up fails with "zu_a2x_create: $W2V_ONNX not set" (zu_utt_ready -1). */
    const char* motion_dir;
    int threads;               /* engine threads; < 1 means the context's; <= ZU_MAX_THREADS */
    /* Execution provider for the motion engine: null or "" (CPU) or "coreml[:cpu|gpu|ane]"; anything
     * else is refused. An ONNX Runtime without Core ML (every Linux build) makes the motion
     * engine's warm-up fail with the reason; the a2x engine does not use it. */
    const char* ep;
    const char* steady_model;  /* director key of the chunk renderer; null/"" = "b24_fp32", "-" = none */
    int eager;                 /* -2 hybrid; < 1 engine default; >= 1 passed to the engine */
    /* 0 = 0.6 s; negative = only zu_utt_end_utterance ends speech; must be finite and at most
     * ZU_UTT_MAX_SILENCE_TIMEOUT_S */
    double silence_timeout_s;
    int end_ramp_frames;       /* ramp after an utterance ends; < 1 = 6; <= ZU_UTT_MAX_RAMP_FRAMES */
    int interrupt_ramp_frames; /* ramp after zu_utt_interrupt; < 1 = 4; <= ZU_UTT_MAX_RAMP_FRAMES */
} zu_utt_opts;

typedef struct zu_utt_frame_info {
    uint64_t serial; /* delivery number over the session's life, from 0 */
    int32_t kind;    /* 0 idle, 1 speech, 2 ramp */
    int32_t frame;   /* driver frame index the frame was built on */
    int32_t seq;     /* speech: number within its utterance from 0; -1 otherwise */
} zu_utt_frame_info;

typedef struct zu_utt_stats {
    uint64_t frames_pulled;
    uint64_t speech_frames_pulled;
    uint64_t utterances;         /* utterances that produced a first speech frame */
    double first_frame_latency_ms; /* latest utterance: first push to first speech frame commit */
    double stage_a_ms;           /* moving average of the per-speech-frame render + hand-off time */
    int32_t state;               /* 0 idle, 1 utterance opened, 2 speaking, 3 ramping back */
} zu_utt_stats;

/* Starts a session (and its warm-up) on ctx. Null on failure (zu_utt_last_error). */
ZU_API zu_utt* zu_utt_create(zu_ctx* ctx, const zu_utt_opts* opts) ZU_NOEXCEPT;
/* zu_utt_create with motion_dir and every other option zero. */
ZU_API zu_utt* zu_utt_open(zu_ctx* ctx, const char* motion_dir) ZU_NOEXCEPT;
/* Stops and joins the session's threads, destroys its engine. Null accepted. */
ZU_API void zu_utt_destroy(zu_utt* s) ZU_NOEXCEPT;
/* This thread's last error of the zu_utt family. */
ZU_API const char* zu_utt_last_error(void) ZU_NOEXCEPT;
/* 1 engine built, 0 still warming up, -1 warm-up failed (reason in zu_utt_last_error) or null. */
ZU_API int zu_utt_ready(zu_utt* s) ZU_NOEXCEPT;
/* Appends n samples at the engine's rate (16 kHz for a2x). Audio pushed before ready is dropped.
 * 1, or 0 on bad arguments and after a failed warm-up (zu_utt_ready -1; the last error then
 * carries the warm-up's reason). */
ZU_API int zu_utt_push_audio(zu_utt* s, const int16_t* pcm, int n) ZU_NOEXCEPT;
/* Ends the current utterance now (without waiting for the silence timeout). */
ZU_API void zu_utt_end_utterance(zu_utt* s) ZU_NOEXCEPT;
/* Drops pending audio and queued frames; the face ramps back onto the driver video. */
ZU_API void zu_utt_interrupt(zu_utt* s) ZU_NOEXCEPT;
/* Frames waiting to be pulled (0 for null). */
ZU_API int zu_utt_frames_available(zu_utt* s) ZU_NOEXCEPT;
/* Copies the oldest waiting frame (W x H x 3 bytes) into out. 1 copied; 0 none, bad arguments or a
 * buffer too small (the frame then stays queued). info may be null. */
ZU_API int zu_utt_pull_frame(zu_utt* s, uint8_t* out, size_t out_size, zu_utt_frame_info* info) ZU_NOEXCEPT;
/* Fills out with the session's counters; nothing when either is null. */
ZU_API void zu_utt_get_stats(zu_utt* s, zu_utt_stats* out) ZU_NOEXCEPT;
/* Render failures: the count through failures (may be null), the latest text through buf. 0, or -1
 * once a fatal (render or ramp) failure happened. */
ZU_API int zu_utt_render_status(zu_utt* s, char* buf, int cap, uint64_t* failures) ZU_NOEXCEPT;
/* Arms the teeth borrow from the bundle's tessera members (zu_zezezod_members_* and the decoded bank).
 * 0 armed; 1 refused with the reason in err. Replaces an earlier borrow safely while frames flow. */
ZU_API int zu_utt_zezezod_attach(zu_utt* s, const uint8_t* bank, int n_donors, const double* cent,
                                 const double* c_canon, const double* aperture, const int32_t* stamp,
                                 const uint8_t* head_pt, size_t head_pt_len, const char* head_json,
                                 const char* manifest_json, char* err, int err_cap) ZU_NOEXCEPT;
/* Borrow counters (each pointer may be null) and failure text. 0 no borrow, 1 armed, -1 failed. */
ZU_API int zu_utt_zezezod_stats(zu_utt* s, uint64_t* applied, uint64_t* refused, char* buf,
                                int cap) ZU_NOEXCEPT;
/* 1 and the borrow's geometry description when a borrow is attached; else 0 and "". */
ZU_API int zu_utt_zezezod_geometry(zu_utt* s, char* buf, int cap) ZU_NOEXCEPT;
/* Synthesis-weight mean, maximum and frame count of the borrow (each may be null). 1 when at least one
 * frame was counted, else 0 and nothing written. */
ZU_API int zu_utt_zezezod_synth_w(zu_utt* s, double* mean, double* max, uint64_t* count) ZU_NOEXCEPT;


/* ---- Offline stream ------------------------------------------------------------------- */
/* A whole clip of 16 kHz mono float speech to finished W x H RGB frames in one call: all FCA
 * deltas first, then a render thread makes face crops while the calling thread pastes them into
 * the driver frames and hands each frame, in order, to the host's callback. */
typedef struct zu_stream zu_stream;

/* Receives output frame frame_index (0, 1, ...): width * height * 3 bytes of RGB, rows top to
 * bottom. The buffer is the same for every frame and is overwritten after the call returns: copy
 * what you keep. Runs on the thread that called zu_stream_run. The return value is ignored. */
typedef int (*zu_stream_frame_fn)(void* user, int frame_index, const uint8_t* rgb, int width, int height);

/* Opens the bundle (director "model_render.onnx"), the FCA engine (encoder_onnx and the bundle's
 * "fca_stream.onnx") and the bundle's target keypoints "xs_target.bin". threads <= 0 lets the core
 * choose; above ZU_MAX_THREADS it is refused. The first skip_frames frames of each clip are computed but not delivered; every delta is
 * multiplied by delta_scale (which must be finite). Null on failure (zu_stream_last_error). */
ZU_API zu_stream* zu_stream_create(const char* bundle_dir, const char* encoder_onnx, int threads,
                                   unsigned skip_frames, float delta_scale) ZU_NOEXCEPT;
/* As zu_stream_create, with the director of the host's choice: model_key names the member
 * "model_<key>.onnx" (NULL or "": "render") and ep the backend it runs on, as in zu_create. Errors
 * name zu_stream_create. */
ZU_API zu_stream* zu_stream_create_director(const char* bundle_dir, const char* encoder_onnx, const char* model_key,
                                            int threads, const char* ep, unsigned skip_frames,
                                            float delta_scale) ZU_NOEXCEPT;
/* Renders ceil(n_samples / 640) - skip_frames frames of audio; the driver video plays forward from
 * its first frame and wraps around. on_frame may be null. Returns the number of frames delivered
 * (0 for an empty clip), or -1 on failure (zu_stream_last_error), also for a negative n_samples.
 * A failure of an inner call keeps its text after this entry's name ("zu_stream_run:
 * zu_fca_deltas: ..."); zu_stream_create does the same for zu_create and zu_fca_create. One run at a time per stream;
 * blocks until the clip is done. */
ZU_API int zu_stream_run(zu_stream* s, const float* audio, int n_samples, zu_stream_frame_fn on_frame,
                         void* user) ZU_NOEXCEPT;
/* Output frame size; 0 for a null stream. */
ZU_API int zu_stream_width(const zu_stream* s) ZU_NOEXCEPT;
ZU_API int zu_stream_height(const zu_stream* s) ZU_NOEXCEPT;
/* Releases the FCA engine, then the context. Null is accepted. Not during a run. */
ZU_API void zu_stream_destroy(zu_stream* s) ZU_NOEXCEPT;
/* This thread's last-error text of the stream family: never null, empty after a success. */
ZU_API const char* zu_stream_last_error(void) ZU_NOEXCEPT;

/* ---- Motion engine -------------------------------------------------------------------- */

/* ---- FCA deltas ----------------------------------------------------------------------- */
/* A whole utterance of 16 kHz mono float speech to one row of 63 keypoint deltas per video
 * frame (640 samples). A handle is used by one thread at a time. */
typedef struct zu_fca zu_fca;

/* Opens the 8 s speech encoder and the recurrent decoder; threads < 1 means the core budget,
 * above ZU_MAX_THREADS is refused.
 * Null on failure (zu_fca_last_error). */
ZU_API zu_fca* zu_fca_create(const char* encoder_onnx, const char* decoder_onnx, int threads) ZU_NOEXCEPT;
/* Writes T = ceil(n_samples / 640) rows of 63 floats to the caller's out (room for out_frames
 * rows) and returns T; 0 when n_samples < 1; -1 when out_frames < T (out untouched), when a sample
 * is not finite (out untouched) or on failure (out partly written); the reason goes to
 * zu_fca_last_error. */
ZU_API int zu_fca_deltas(zu_fca* f, const float* audio, int n_samples, float* out, int out_frames) ZU_NOEXCEPT;
/* Releases both networks. Null is accepted. */
ZU_API void zu_fca_destroy(zu_fca* f) ZU_NOEXCEPT;
/* This thread's last-error text of the FCA family: never null, empty after a success. */
ZU_API const char* zu_fca_last_error(void) ZU_NOEXCEPT;

/* ---- Tessera carriage, members and offline teeth runner ------------------------------- */
/* Teeth borrow members of a bundle. Text results are never null for a null handle (""). Functions
 * with an error buffer fill it only when it is non-null with capacity > 0, cut to capacity - 1
 * characters and always terminated. */
typedef struct zu_zezezod_carriage zu_zezezod_carriage;
typedef struct zu_zezezod_members zu_zezezod_members;

/* The teeth member slots: their number (4) and the key of slot i ("bank_track", "bank_sidecar",
 * "head_weights", "head_config"; static text), null when i is out of range. */
ZU_API int zu_zezezod_slot_count(void) ZU_NOEXCEPT;
ZU_API const char* zu_zezezod_slot_key(int i) ZU_NOEXCEPT;

/* Looks up which teeth members a bundle carries, without loading them. A bundle that cannot be
 * inspected gives a carriage with every slot missing; null only for a null path or out of memory.
 * Release with zu_zezezod_carriage_close (null accepted). */
ZU_API zu_zezezod_carriage* zu_zezezod_carriage_open(const char* bundle_dir) ZU_NOEXCEPT;
ZU_API void zu_zezezod_carriage_close(zu_zezezod_carriage* c) ZU_NOEXCEPT;
/* 1 when all four members open for reading, else 0. */
ZU_API int zu_zezezod_carriage_complete(const zu_zezezod_carriage* c) ZU_NOEXCEPT;
/* 1 when the manifest declares the teeth members (a "zezezod" object), else 0. */
ZU_API int zu_zezezod_carriage_declared(const zu_zezezod_carriage* c) ZU_NOEXCEPT;
/* The resolved path of a slot, held in the handle until the next call; "" for an unknown key. */
ZU_API const char* zu_zezezod_carriage_path(zu_zezezod_carriage* c, const char* slot_key) ZU_NOEXCEPT;
/* The keys of the slots whose member does not open: their count, and key i (held by the handle;
 * null when i is out of range). */
ZU_API int zu_zezezod_carriage_missing_count(const zu_zezezod_carriage* c) ZU_NOEXCEPT;
ZU_API const char* zu_zezezod_carriage_missing(const zu_zezezod_carriage* c, int i) ZU_NOEXCEPT;

/* Loads the teeth members of a bundle. Null on failure with the reason in err. The handle owns
 * every array and text the accessors below return, valid until zu_zezezod_members_close (null
 * accepted). */
ZU_API zu_zezezod_members* zu_zezezod_members_open(const char* bundle_dir, char* err, int err_cap) ZU_NOEXCEPT;
ZU_API void zu_zezezod_members_close(zu_zezezod_members* m) ZU_NOEXCEPT;
/* Accessors; 0, null or "" for a null handle: the donor count; cent (x, y per donor), aperture
 * (one per donor), c_canon (x, y) and the 12 geometry stamp values; the head weights archive and
 * its length in bytes; the head config and the bundle manifest as JSON text; the bank track's path
 * and its container, codec, pixel format and packing names; a donor band's width and height in
 * pixels, and the bytes of the whole bank (n_donors * band_h * band_w * 3). */
ZU_API int zu_zezezod_members_n_donors(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API const double* zu_zezezod_members_cent(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API const double* zu_zezezod_members_aperture(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API const double* zu_zezezod_members_c_canon(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API const int32_t* zu_zezezod_members_stamp(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API const uint8_t* zu_zezezod_members_head_pt(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API uint32_t zu_zezezod_members_head_pt_len(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API const char* zu_zezezod_members_head_json(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API const char* zu_zezezod_members_manifest_json(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API const char* zu_zezezod_members_bank_track_path(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API const char* zu_zezezod_members_bank_container(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API const char* zu_zezezod_members_bank_codec(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API const char* zu_zezezod_members_bank_pix_fmt(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API const char* zu_zezezod_members_bank_packing(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API int zu_zezezod_members_band_w(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API int zu_zezezod_members_band_h(const zu_zezezod_members* m) ZU_NOEXCEPT;
ZU_API int64_t zu_zezezod_members_band_bytes(const zu_zezezod_members* m) ZU_NOEXCEPT;
/* Copies every frame of the decoded bank track (track order) into its donor slot of out
 * (zu_zezezod_members_band_bytes bytes, donor order). 0 done, 1 failed with the reason in err. */
ZU_API int zu_zezezod_members_reorder(const zu_zezezod_members* m, const uint8_t* track, uint8_t* out, char* err,
                                      int err_cap) ZU_NOEXCEPT;

/* Offline teeth pass over a clip in memory. bank: n_donors RGB24 band patches in donor order;
 * cent: n_donors (x, y); c_canon: one (x, y); aperture: n_donors; stamp: the 12 geometry values;
 * frames: n_frames canvas RGB24 frames; masks: n_frames canvas masks; shifts (run_shift only):
 * n_frames (dy, dx) pairs, dy = -10000 meaning "no shift". Result k goes to out_windows slot k
 * (window_h * window_w * 3 bytes) with out_flags[k] = 0, or out_flags[k] = 1 when skipped (slot
 * left unchanged). Returns 0 on success, 1 on failure with the reason in err. Keeps no state between
 * calls; blocks until the clip is done. */
ZU_API int zu_zezezod_run(const uint8_t* bank, int n_donors, const double* cent, const double* c_canon,
                          const double* aperture, const int32_t* stamp, const uint8_t* head_pt, size_t head_pt_len,
                          const char* head_json, const uint8_t* frames, const uint8_t* masks, int n_frames,
                          uint8_t* out_windows, int32_t* out_flags, char* err, int err_cap) ZU_NOEXCEPT;
ZU_API int zu_zezezod_run_shift(const uint8_t* bank, int n_donors, const double* cent, const double* c_canon,
                                const double* aperture, const int32_t* stamp, const uint8_t* head_pt,
                                size_t head_pt_len, const char* head_json, const uint8_t* frames,
                                const uint8_t* masks, const int32_t* shifts, int n_frames, uint8_t* out_windows,
                                int32_t* out_flags, char* err, int err_cap) ZU_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ZU_ZU_H */
