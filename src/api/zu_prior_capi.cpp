// Prior and bundle queries of the C interface: bundle and member resolution without a context,
// and the warp prior played as a stand-alone frame reader.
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

using Err = zu::capi::ErrorSlot<zu::capi::CoreFamily>;

struct zu_prior {
  zu::Manifest manifest;
  std::unique_ptr<zu::DriverCursor> cursor;
  std::string backend;
};

namespace {

// Copies s with its terminating zero when it fits; otherwise leaves out empty.
bool copyOut(const std::string& s, char* out, size_t cap) {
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
  Err::clear();
  if (out == nullptr || cap == 0 || path == nullptr) return -1;
  try {
    if (!copyOut(zu::resolveBundlePath(path), out, cap)) {
      Err::setMessage("zu_bundle_resolve_handle: buffer too small");
      return -1;
    }
    return 1;
  } catch (const std::exception& e) {
    out[0] = 0;
    Err::set("zu_bundle_resolve_handle", e);
    return -1;
  }
}

ZU_API int zu_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap) noexcept {
  if (bundle == nullptr || member == nullptr || out == nullptr || cap == 0) return -1;
  try {
    const std::string path = zu::resolveMember(zu::resolveBundlePath(bundle), member);
    if (!copyOut(path, out, cap)) return -1;
    return zu::fileOpens(path) ? 1 : 0;
  } catch (const std::exception&) {
    // A damaged container: the failure stays inside, like every other failure of this call.
    out[0] = 0;
    return -1;
  }
}

ZU_API zu_prior* zu_prior_open(const char* bundle_dir, int ahead, int back) noexcept {
  Err::clear();
  if (bundle_dir == nullptr) {
    Err::setMessage("zu_prior_open: NULL bundle_dir");
    return nullptr;
  }
  try {
    auto p = std::make_unique<zu_prior>();
    p->manifest = zu::loadManifest(zu::resolveBundlePath(bundle_dir));
    p->cursor = zu::DriverCursor::openPrior(p->manifest, ahead < 1 ? 2 : ahead, back < 0 ? 0 : back);
    p->backend = p->cursor->name();
    return p.release();
  } catch (const std::exception& e) {
    Err::set("zu_prior_open", e);
    return nullptr;
  }
}

ZU_API size_t zu_prior_row_bytes(const zu_prior* p) noexcept { return p ? p->cursor->frameBytes() : 0; }

ZU_API int zu_prior_row(zu_prior* p, int i, uint8_t* out, size_t cap) noexcept {
  Err::clear();
  if (p == nullptr || out == nullptr) {
    Err::setMessage("zu_prior_row: NULL prior/out");
    return 0;
  }
  const size_t bytes = p->cursor->frameBytes();
  if (bytes > cap) {
    Err::setMessage(("zu_prior_row: cap " + std::to_string(cap) + " < row bytes " + std::to_string(bytes)).c_str());
    return 0;
  }
  try {
    p->cursor->pullAt(i, out);
    return 1;
  } catch (const std::exception& e) {
    Err::set("zu_prior_row", e);
    return 0;
  }
}

ZU_API const char* zu_prior_backend(const zu_prior* p) noexcept { return p ? p->backend.c_str() : ""; }

ZU_API void zu_prior_close(zu_prior* p) noexcept { delete p; }

}  // extern "C"
