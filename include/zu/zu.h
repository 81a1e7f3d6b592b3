/* zu_core: C interface of the talking-avatar engine core.
 *
 * Every function has C linkage. Functions that can fail return null, 0 or -1 and leave a
 * message in their family's per-thread last-error text (zu_last_error, zu_utt_last_error, ...).
 * Handles are created by *_create and released by *_destroy, which accepts null. */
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

/* Keypoint rows per frame: 21 rows of (x, y, z). */
enum { kHostKpRows = 21 };

/* ---- Context and frame operations ---------------------------------------------------- */
typedef struct zu_ctx zu_ctx;

ZU_API const char* zu_last_error(void);
ZU_API int zu_host_kp_rows(void);

/* ---- Prior and bundle queries --------------------------------------------------------- */

/* ---- Real-time utterance session ----------------------------------------------------- */

/* ---- Offline stream ------------------------------------------------------------------- */

/* ---- Motion engine -------------------------------------------------------------------- */

/* ---- FCA deltas ----------------------------------------------------------------------- */

/* ---- Tessera carriage, members and offline teeth runner ------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* ZU_ZU_H */
