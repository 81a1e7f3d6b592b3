// Prior and bundle queries of the C interface: bundle and member resolution without a context,
// and the warp prior played as a stand-alone frame reader.
#include <stdexcept>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bundle/zu_expand.h"
#include "api/zu_c_boundary.h"
#include "bundle/zu_manifest.h"
#include "bundle/zu_members.h"
#include "driver/zu_driver.h"
#include "zu/zu.h"

using zu::capi::CoreFamily;
using zu::capi::guarded;
using Err = zu::capi::ErrorSlot<CoreFamily>;

// Resolves bundle and member paths without a context, and reads the warp prior row by row through
// a cursor of its own. Opening resolves the path, loads the manifest and then opens the cursor on
// it; the caller asks for the row size and passes a buffer at least that large for each row. The
// member query answers through its return value and buffer alone, while the other entries use the
// core family's error slot.
struct zu_prior {
  zu::Manifest manifest;
  // Declared after the manifest it is opened on, so it is destroyed before it.
  std::unique_ptr<zu::DriverCursor> cursor;
  std::string backend;
};

namespace {

// Copies s with its terminating zero when it fits; otherwise leaves out empty.
bool copyOut(const std::string& s, char* out, size_t cap) {
  // The added 1 counts the terminating zero, so a 9-character path needs a cap of 10. The failing
  // branch writes out[0], so cap must be at least 1, which both callers check.
  if (s.size() + 1 > cap) {
    out[0] = 0;
    return false;
  }
  std::memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

extern "C" {

ZU_API int zu_bundle_resolve_handle(const char* path, char* out, size_t cap) noexcept {
  // Cleared by hand because the argument check returns before the guard would do it.
  Err::clear();
  if (out == nullptr || cap == 0 || path == nullptr) return -1;
  // Leaves an empty string behind if resolving the path throws.
  out[0] = 0;
  return guarded<CoreFamily>("zu_bundle_resolve_handle", -1, [&] {
    if (!copyOut(zu::resolveBundlePath(path), out, cap)) throw std::runtime_error("buffer too small");
    return 1;
  });
}

ZU_API int zu_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap) noexcept {
  if (bundle == nullptr || member == nullptr || out == nullptr || cap == 0) return -1;
  try {
    const std::string path = zu::resolveMember(zu::resolveBundlePath(bundle), member);
    if (!copyOut(path, out, cap)) return -1;
    // 0 means the path was resolved and copied but the file does not open, so out still holds the
    // path. -1 is kept for bad arguments, a small buffer or a throw.
    return zu::fileOpens(path) ? 1 : 0;
  } catch (...) {
    // A damaged container: the failure stays inside, like every other failure of this call.
    out[0] = 0;
    return -1;
  }
}

ZU_API zu_prior* zu_prior_open(const char* bundle_dir, int ahead, int back) noexcept {
  return guarded<CoreFamily>("zu_prior_open", static_cast<zu_prior*>(nullptr), [&] {
    if (bundle_dir == nullptr) throw std::runtime_error("NULL bundle_dir");
    auto p = std::make_unique<zu_prior>();
    p->manifest = zu::loadManifest(zu::resolveBundlePath(bundle_dir));
    // An ahead below 1 becomes 2 and a negative back becomes 0, so (0, 3) opens with 2 and 3.
    p->cursor = zu::DriverCursor::openPrior(p->manifest, ahead < 1 ? 2 : ahead, back < 0 ? 0 : back);
    // Kept in the handle so that the pointer from zu_prior_backend lasts until the prior is
    // closed.
    p->backend = p->cursor->name();
    return p.release();
  });
}

ZU_API size_t zu_prior_row_bytes(const zu_prior* p) noexcept { Err::clear(); return p ? p->cursor->frameBytes() : 0; }

ZU_API int zu_prior_row(zu_prior* p, int i, uint8_t* out, size_t cap) noexcept {
  return guarded<CoreFamily>("zu_prior_row", 0, [&] {
    if (p == nullptr || out == nullptr) throw std::runtime_error("NULL prior/out");
    const size_t bytes = p->cursor->frameBytes();
    // Has to come before pullAt, which is given the buffer but not its size.
    if (bytes > cap) throw std::runtime_error("cap " + std::to_string(cap) + " < row bytes " + std::to_string(bytes));
    p->cursor->pullAt(i, out);
    return 1;
  });
}

ZU_API const char* zu_prior_backend(const zu_prior* p) noexcept { Err::clear(); return p ? p->backend.c_str() : ""; }

ZU_API void zu_prior_close(zu_prior* p) noexcept { Err::clear(); delete p; }

}  // extern "C"
