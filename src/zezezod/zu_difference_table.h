// Process-wide table of half-precision byte differences used by the exact retrieval term.
#pragma once

namespace zu::tessera {

// 256 x 256 floats: D[a][b] = |h(h(b/255) - h(a/255))|, a the query byte (row), b the donor byte.
// Built once on first use, thread-safe, never freed.
const float* dTable();

}  // namespace zu::tessera
