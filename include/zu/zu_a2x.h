/* zu_core: streaming audio-to-expression engine, C interface. */
#ifndef ZU_ZU_A2X_H
#define ZU_ZU_A2X_H

#include "zu/zu.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zu_a2x zu_a2x;

#ifdef __cplusplus
}
#endif

#endif /* ZU_ZU_A2X_H */
