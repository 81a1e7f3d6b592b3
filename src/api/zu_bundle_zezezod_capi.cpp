// C interface of the teeth members: carriage inspection and loaded members.
#include <new>

#include "zezezod/zu_bundle_zezezod.h"
#include "base/zu_text_buffer.h"
#include "zu/zu.h"

// Exposes two independent handles: a carriage, which tells which members a bundle has and which
// are missing, and the loaded members with their data. Most accessors return pointers into the
// handle, so these end with its close call, and a carriage path already ends with the next path
// query. The two open calls fail differently: a carriage whose inspection throws still comes back
// as a handle that lists every slot as missing, while members come back as null with a text in the
// caller's buffer. Accessors accept a null handle and answer 0, null or an empty string.
struct zu_zezezod_carriage {
  zu::ZezezodCarriage carriage;
  std::string lastPath;  // result of the latest zu_zezezod_carriage_path
};

// Owns the loaded data. The stamp is also kept as a flat integer array, because C callers receive
// it as a plain pointer; it is filled once, after loading.
struct zu_zezezod_members {
  zu::ZezezodAttachInputs in;
  int32_t stamp[zu::tessera::GeometryStamp::kCount] = {};
};

namespace {

// The carriage a failure leaves behind: default names, nothing resolved, everything missing.
zu::ZezezodCarriage failedCarriage() {
  zu::ZezezodCarriage c;
  c.names = zu::zezezodDefaultMembers();
  c.missing = zu::zezezodSlotKeys();
  return c;
}

// Gives an empty vector a definite null, since data() on one may return a non-null pointer that
// must not be read.
template <class T>
const T* firstOrNull(const std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

}  // namespace

extern "C" {

int zu_zezezod_slot_count(void) noexcept { return zu::zezezodSlotCount(); }

const char* zu_zezezod_slot_key(int i) noexcept {
  const auto& keys = zu::zezezodSlotKeys();
  // The range is checked as int before the cast; a negative i would otherwise turn into a huge
  // index.
  if (i < 0 || i >= static_cast<int>(keys.size())) return nullptr;
  return keys[static_cast<size_t>(i)].c_str();
}

// Null means a null path or no memory. Any other failure yields a handle, so callers have to look
// at the complete flag or the missing list, not just at the pointer.
zu_zezezod_carriage* zu_zezezod_carriage_open(const char* bundle_dir) noexcept {
  if (!bundle_dir) return nullptr;
  zu_zezezod_carriage* h = new (std::nothrow) zu_zezezod_carriage();
  if (!h) return nullptr;
  try {
    h->carriage = zu::zezezodCarriage(bundle_dir);
  } catch (...) {
    // Building the fallback allocates strings and can throw as well. An exception leaving this
    // noexcept function would end the process, so the handle is freed and null returned.
    try {
      h->carriage = failedCarriage();
    } catch (...) {
      delete h;
      return nullptr;
    }
  }
  return h;
}

void zu_zezezod_carriage_close(zu_zezezod_carriage* c) noexcept { delete c; }

int zu_zezezod_carriage_complete(const zu_zezezod_carriage* c) noexcept { return c && c->carriage.complete ? 1 : 0; }

int zu_zezezod_carriage_declared(const zu_zezezod_carriage* c) noexcept { return c && c->carriage.declared ? 1 : 0; }

const char* zu_zezezod_carriage_path(zu_zezezod_carriage* c, const char* slot_key) noexcept {
  if (!c || !slot_key) return "";
  try {
    // Stored in the handle so that the characters outlive this call. The next query overwrites
    // them, so a caller comparing two slots must copy the first result.
    c->lastPath = c->carriage.path(slot_key);
  } catch (...) {
    c->lastPath.clear();
  }
  return c->lastPath.c_str();
}

int zu_zezezod_carriage_missing_count(const zu_zezezod_carriage* c) noexcept {
  return c ? static_cast<int>(c->carriage.missing.size()) : 0;
}

// Valid indices run from 0 to the missing count less one; outside them the result is null, not an
// empty string.
const char* zu_zezezod_carriage_missing(const zu_zezezod_carriage* c, int i) noexcept {
  if (!c || i < 0 || i >= static_cast<int>(c->carriage.missing.size())) return nullptr;
  return c->carriage.missing[static_cast<size_t>(i)].c_str();
}

// err is written only on failure, so the returned pointer, not the text, tells whether the call
// succeeded.
zu_zezezod_members* zu_zezezod_members_open(const char* bundle_dir, char* err, int err_cap) noexcept {
  if (!bundle_dir) {
    zu::tessera::writeTextBuffer(err, err_cap, "zu_zezezod_members_open: null bundle_dir");
    return nullptr;
  }
  try {
    zu_zezezod_members* m = new zu_zezezod_members();
    // The inner handler exists only to free the half-built handle; the rethrow lets the outer
    // handlers choose the message.
    try {
      m->in = zu::loadZezezodMembers(bundle_dir);
    } catch (...) {
      delete m;
      throw;
    }
    // Must follow the load, which replaces the whole of in, including the stamp copied here.
    m->in.stamp.toArray(m->stamp);
    return m;
  } catch (const std::bad_alloc&) {
    zu::tessera::writeTextBuffer(err, err_cap, "zu_zezezod_members_open: out of memory");
  } catch (const std::exception& e) {
    zu::tessera::writeTextBuffer(err, err_cap, e.what());
  } catch (...) {
    zu::tessera::writeTextBuffer(err, err_cap, "zu_zezezod_members_open: unknown failure");
  }
  return nullptr;
}

void zu_zezezod_members_close(zu_zezezod_members* m) noexcept { delete m; }

int zu_zezezod_members_n_donors(const zu_zezezod_members* m) noexcept { return m ? m->in.n_donors : 0; }
const double* zu_zezezod_members_cent(const zu_zezezod_members* m) noexcept { return m ? firstOrNull(m->in.cent) : nullptr; }
const double* zu_zezezod_members_aperture(const zu_zezezod_members* m) noexcept {
  return m ? firstOrNull(m->in.aperture) : nullptr;
}
const double* zu_zezezod_members_c_canon(const zu_zezezod_members* m) noexcept { return m ? m->in.c_canon : nullptr; }
const int32_t* zu_zezezod_members_stamp(const zu_zezezod_members* m) noexcept { return m ? m->stamp : nullptr; }
const uint8_t* zu_zezezod_members_head_pt(const zu_zezezod_members* m) noexcept {
  return m ? firstOrNull(m->in.head_pt) : nullptr;
}
// Length in bytes for the head_pt pointer, which carries no terminator; an empty blob gives a null
// pointer and length 0.
uint32_t zu_zezezod_members_head_pt_len(const zu_zezezod_members* m) noexcept {
  return m ? static_cast<uint32_t>(m->in.head_pt.size()) : 0;
}
// This and the text accessors below return the handle's own strings, to be copied if needed after
// close.
const char* zu_zezezod_members_head_json(const zu_zezezod_members* m) noexcept { return m ? m->in.head_json.c_str() : ""; }
const char* zu_zezezod_members_manifest_json(const zu_zezezod_members* m) noexcept {
  return m ? m->in.manifest_json.c_str() : "";
}
const char* zu_zezezod_members_bank_track_path(const zu_zezezod_members* m) noexcept {
  return m ? m->in.bank_track_path.c_str() : "";
}
const char* zu_zezezod_members_bank_container(const zu_zezezod_members* m) noexcept {
  return m ? m->in.bank_container.c_str() : "";
}
const char* zu_zezezod_members_bank_codec(const zu_zezezod_members* m) noexcept { return m ? m->in.bank_codec.c_str() : ""; }
const char* zu_zezezod_members_bank_pix_fmt(const zu_zezezod_members* m) noexcept {
  return m ? m->in.bank_pix_fmt.c_str() : "";
}
const char* zu_zezezod_members_bank_packing(const zu_zezezod_members* m) noexcept {
  return m ? m->in.bank_packing.c_str() : "";
}
int zu_zezezod_members_band_w(const zu_zezezod_members* m) noexcept { return m ? m->in.band_w : 0; }
int zu_zezezod_members_band_h(const zu_zezezod_members* m) noexcept { return m ? m->in.band_h : 0; }
int64_t zu_zezezod_members_band_bytes(const zu_zezezod_members* m) noexcept {
  if (!m) return 0;
  // Widening the first factor makes the whole product 64-bit. For example, 2000 donors with bands
  // of 1024 by 512 need 2000 * 512 * 1024 * 3 = 3145728000 bytes, more than a 32-bit int can hold.
  return static_cast<int64_t>(m->in.n_donors) * m->in.band_h * m->in.band_w * 3;
}

// Returns 0 on success and 1 on failure, unlike the yes/no calls above. No buffer sizes are
// passed, so the caller must supply track and out large enough for the loaded members.
int zu_zezezod_members_reorder(const zu_zezezod_members* m, const uint8_t* track, uint8_t* out, char* err,
                               int err_cap) noexcept {
  if (!m || !track || !out) {
    zu::tessera::writeTextBuffer(err, err_cap, "zu_zezezod_members_reorder: null argument");
    return 1;
  }
  try {
    zu::reorderTrackToDonor(m->in, track, out);
    return 0;
  } catch (const std::exception& e) {
    zu::tessera::writeTextBuffer(err, err_cap, e.what());
  } catch (...) {
    zu::tessera::writeTextBuffer(err, err_cap, "zu_zezezod_members_reorder: unknown failure");
  }
  return 1;
}

}  // extern "C"
