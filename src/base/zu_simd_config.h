// The one setting every vector-kernel file compiles under; include it before any Highway header.
// Besides the default targets, build the AVX-512 variant with VNNI/VBMI2 (AVX3_DL), so the best
// x86 processors run a variant compiled for them.
#pragma once

#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif
