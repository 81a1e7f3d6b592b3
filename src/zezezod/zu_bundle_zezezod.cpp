/*
 * Finds the four teeth members of a bundle, checks that they agree with each other and gathers
 * them into one attach record. zezezodCarriage settles names and paths and notes what cannot be
 * opened without throwing for it; requireZezezodMembers turns any gap into an exception.
 * loadZezezodMembers runs both, then reads and cross-checks the sidecar and manifest before it
 * returns anything. The record carries the path of the reference track, not its pixels, and
 * reorderTrackToDonor later uses the record to put decoded frames into donor order.
 */
#include "zezezod/zu_bundle_zezezod.h"

#include <cstring>
#include <stdexcept>

#include "bundle/zu_manifest.h"
#include "bundle/zu_expand.h"
#include "base/zu_fs.h"
#include "bundle/zu_members.h"
#include "zezezod/zu_tessera_json.h"
#include "zezezod/zu_tessera_num.h"

namespace zu {

using tessera::GeometryStamp;
using tessera::json::JVal;

namespace {

constexpr int32_t kMaxDonors = 1024;  // owner's cap on the bank size

// Tests by actually opening the file, so one that exists but cannot be read counts as missing.
bool opensForReading(const std::string& path) { return !path.empty() && fs::openRead(path).valid(); }

// Whole file with the loader's error texts; a directory counts as not opening.
std::string readWhole(const std::string& path) {
  std::string data;
  switch (fs::readWholeFileInto(path, data)) {
    case fs::ReadOutcome::kCannotOpen:
      throw std::runtime_error("teeth: cannot open " + path);
    case fs::ReadOutcome::kShortRead:
      throw std::runtime_error("teeth: short read " + path);
    case fs::ReadOutcome::kRead:
      break;
  }
  return data;
}

// Puts the file's path in front of the parser's message, which has only the text to go by.
JVal parseFile(const std::string& text, const std::string& path) {
  try {
    return tessera::json::parse(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("teeth: " + path + " is not readable JSON: " + e.what());
  }
}

// A string member, or "" when absent or not a string.
std::string stringOr(const JVal* obj, const char* key, const std::string& fallback) {
  // The fallback covers a null object, an absent key and a value of another type. A string that is
  // present but empty is returned as it is.
  if (!obj) return fallback;
  const JVal* v = obj->find(key);
  if (!v || !v->isString()) return fallback;
  return v->str;
}

}  // namespace

const std::vector<std::string>& zezezodSlotKeys() {
  // The position in this list is the slot number. The default names, the carriage's names and its
  // paths all use the same order, so a change here must be made in zezezodDefaultMembers too.
  static const std::vector<std::string> keys = {"bank_track", "bank_sidecar", "head_weights", "head_config"};
  return keys;
}

int zezezodSlotCount() { return kZezezodSlots; }

const std::vector<std::string>& zezezodDefaultMembers() {
  static const std::vector<std::string> names = {"zezezod_bank.v1.mp4", "zezezod_bank.v1.json",
                                                 "zezezod_head.v1.pt", "zezezod_head.v1.json"};
  return names;
}

const std::string& ZezezodCarriage::path(const std::string& key) const {
  const auto& keys = zezezodSlotKeys();
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key && i < paths.size()) return paths[i];
  throw std::runtime_error("teeth: no such member slot '" + key + "'");
}

std::string zezezodManifestFile(const std::string& dir) {
  // The order is the priority: manifest.json wins when both can be opened.
  for (const char* name : {"manifest.json", "meta.json"}) {
    const std::string p = dir + "/" + name;
    if (opensForReading(p)) return p;
  }
  return "";
}

ZezezodCarriage zezezodCarriage(const std::string& bundle) {
  const std::string dir = zu::resolveBundlePath(bundle);
  ZezezodCarriage c;
  // Starting from the defaults lets a manifest rename a single member and leave the other three
  // alone.
  c.names = zezezodDefaultMembers();
  const std::string manifest = zezezodManifestFile(dir);
  std::string text;
  // With no manifest, or one that fails to read, the defaults stand and declared is left as
  // constructed.
  if (!manifest.empty() && fs::readWholeFileInto(manifest, text) == fs::ReadOutcome::kRead) {
    try {
      const JVal root = tessera::json::parse(text);
      const JVal* z = root.find("zezezod");
      if (z && z->isObject()) {
        // Set by the block itself, even if it lists no members. It affects only the wording of the
        // refusal.
        c.declared = true;
        const JVal* members = z->find("members");
        if (members && members->isObject()) {
          const auto& keys = zezezodSlotKeys();
          for (size_t i = 0; i < keys.size(); ++i) {
            const JVal* v = members->find(keys[i]);
            // An empty or non-string name is ignored, and that slot keeps its default.
            if (v && v->isString() && !v->str.empty()) c.names[i] = v->str;
          }
        }
      }
    } catch (const std::exception&) {
      // An unreadable manifest declares nothing; the default names stand.
      c.declared = false;
      // Restores the full default set, so an exception part way through cannot leave a mixture of
      // declared and default names.
      c.names = zezezodDefaultMembers();
    }
  }
  const auto& keys = zezezodSlotKeys();
  for (size_t i = 0; i < keys.size(); ++i) {
    // A path is stored for every slot, found or not, so that paths stays aligned with the key
    // list.
    c.paths.push_back(zu::resolveMember(dir, c.names[i]));
    if (!opensForReading(c.paths.back())) c.missing.push_back(keys[i]);
  }
  c.complete = c.missing.empty();
  return c;
}

// Only the directory is taken from the Manifest; the file is read again from disk, so changes made
// to the object in memory are not seen.
ZezezodCarriage zezezodCarriage(const Manifest& manifest) { return zezezodCarriage(manifest.dir); }

void requireZezezodMembers(const ZezezodCarriage& c) {
  if (c.complete) return;
  const auto& keys = zezezodSlotKeys();
  std::string list;
  for (size_t m = 0; m < c.missing.size(); ++m) {
    // Translates the missing key back to its slot to show the file name as well, for example
    // "head_config (zezezod_head.v1.json)". An unknown key ends past the list and gets an empty
    // name.
    size_t slot = 0;
    while (slot < keys.size() && keys[slot] != c.missing[m]) ++slot;
    const std::string name = slot < c.names.size() ? c.names[slot] : std::string();
    if (m) list += ", ";
    list += c.missing[m] + " (" + name + ")";
  }
  std::string msg = "missing teeth member(s): " + list + " — carries " +
                    std::to_string(kZezezodSlots - static_cast<int>(c.missing.size())) + " of 4";
  if (c.declared) msg += " and declares a manifest.zezezod block the members do not keep";
  msg +=
      ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any missing = "
      "REFUSED on every plane. The borrow is a SWITCH, not a gradient — there is no rendering mode that proceeds "
      "without them (velmora-2 IS borrowed teeth). Re-stage the bundle with the bank builder.";
  // The keys travel with the exception, so a handler need not parse the message.
  throw MissingZezezodMember(msg, c.missing);
}

ZezezodAttachInputs loadZezezodMembers(const std::string& bundle) {
  const ZezezodCarriage carriage = zezezodCarriage(bundle);
  // Must come before the reads below, so that an incomplete bundle is reported with all its gaps
  // at once and not as the first file that fails to open.
  requireZezezodMembers(carriage);
  const std::string dir = zu::resolveBundlePath(bundle);
  const std::string manifestPath = zezezodManifestFile(dir);
  // The member check can pass on default names alone, so a manifest still has to be required
  // separately.
  if (manifestPath.empty())
    throw std::runtime_error(dir + " carries no manifest.json or meta.json — the compose descriptor (unified.pi) "
                                   "the pass places its window by lives there, and placing a borrow window without "
                                   "it is guessing.");

  ZezezodAttachInputs in;
  in.manifest_json = readWhole(manifestPath);
  in.head_json = readWhole(carriage.path("head_config"));
  const std::string pt = readWhole(carriage.path("head_weights"));
  // Copied by iterator range, so zero bytes in the binary weights are kept.
  in.head_pt.assign(pt.begin(), pt.end());
  in.bank_track_path = carriage.path("bank_track");
  const std::string P = carriage.path("bank_sidecar");
  const std::string sidecarText = readWhole(P);

  const JVal sidecar = parseFile(sidecarText, P);
  // Stricter than zezezodCarriage: there an unparsable manifest falls back to default names, here
  // it stops the load.
  const JVal manifest = parseFile(in.manifest_json, manifestPath);

  // An absent format reads as an empty string and is refused like any other mismatch.
  const std::string format = stringOr(&sidecar, "format", "");
  if (format != "zezezod_bank.v1")
    throw std::runtime_error(P + " declares format '" + format +
                             "', not 'zezezod_bank.v1' — this reader does not know that generation and will not "
                             "guess at its keys.");

  const JVal* geometry = sidecar.find("geometry");
  if (!geometry || !geometry->isObject()) throw std::runtime_error(P + " carries no `geometry` stamp");
  in.stamp = GeometryStamp::fromJson(*geometry, P + ".geometry");

  const JVal* T = manifest.find("zezezod");
  // A block of the wrong type is treated as absent, so the null T also sends the codec lookups
  // below to their fallbacks.
  if (T && !T->isObject()) T = nullptr;
  if (T) {
    const JVal* mg = T->find("geometry");
    if (mg && mg->isObject()) {
      const GeometryStamp ms = GeometryStamp::fromJson(*mg, "manifest.zezezod.geometry");
      // The comparison is made only if the manifest carries its own geometry; otherwise the
      // sidecar's stamp is used unopposed.
      if (ms != in.stamp)
        throw std::runtime_error("teeth geometry DISAGREES between the manifest and the bank sidecar — manifest " +
                                 ms.describe() + " vs " + P + " " + in.stamp.describe() +
                                 "; refusing to place a window on a rectangle the two halves of the bundle do not "
                                 "agree on.");
    }
  }

  // The stored patch is the band plus the margin on both sides: columns 100 to 180 with a margin
  // of 4 give 80 + 8 = 88. The sum is 64-bit so that extreme stamps reach the checks below without
  // wrapping.
  const int64_t bandW = static_cast<int64_t>(in.stamp.band_c1) - in.stamp.band_c0 + 2LL * in.stamp.shift_margin;
  const int64_t bandH = static_cast<int64_t>(in.stamp.band_r1) - in.stamp.band_r0 + 2LL * in.stamp.shift_margin;
  if (bandW < 1 || bandH < 1)
    throw std::runtime_error("teeth stamp yields a non-positive stored patch (" + std::to_string(bandW) + "x" +
                             std::to_string(bandH) + ")");
  // Keeps both sizes well inside 32 bits for the narrowing casts at the end.
  if (bandW > INT32_MAX / 4 || bandH > INT32_MAX / 4)
    throw std::runtime_error("teeth stamp yields an oversized stored patch (" + std::to_string(bandW) + "x" +
                             std::to_string(bandH) + ")");

  const JVal& nv = sidecar.req("n_donors");
  // A value that is not a number becomes 0 and is caught by the next check.
  const int32_t n = nv.isNumber() ? tessera::truncToI32(nv.num) : 0;
  if (n <= 0) throw std::runtime_error(P + " says n_donors=" + std::to_string(n));
  // The cap is inclusive: 1024 donors load, 1025 do not.
  if (n > kMaxDonors)
    throw std::runtime_error(P + " carries n_donors=" + std::to_string(n) + ", over the owner's cap of " +
                             std::to_string(kMaxDonors) +
                             " (ruling 2026-08-28). This reader REFUSES rather than capping: the selector is the "
                             "bank's BUILD-time cap selector, and a second one here would change which donors reach "
                             "the mouth while every count-based check stayed green. Rebuild the bank.");
  in.stamp.bankBytes(n);  // the whole bank must have a size that can be held

  const JVal* order = sidecar.find("track_order");
  const JVal* cent = sidecar.find("cent");
  const JVal* aperture = sidecar.find("aperture");
  const JVal* canon = sidecar.find("c_canon");
  if (!order || !order->isArray() || !cent || !cent->isArray() || !aperture || !aperture->isArray() || !canon ||
      !canon->isArray())
    throw std::runtime_error(P + " lacks one of track_order/cent/aperture/c_canon as an array");
  const size_t un = static_cast<size_t>(n);
  // The loops below index all three arrays up to n, so the lengths must match first.
  if (order->arr.size() != un || cent->arr.size() != un || aperture->arr.size() != un)
    throw std::runtime_error(P + " says n_donors=" + std::to_string(n) + " but carries track_order=" +
                             std::to_string(order->arr.size()) + ", cent=" + std::to_string(cent->arr.size()) +
                             ", aperture=" + std::to_string(aperture->arr.size()) +
                             " — a count mismatch silently mis-orders the donors.");
  if (canon->arr.size() != 2) throw std::runtime_error(P + " c_canon is not a pair");

  // With exactly n entries, each in range and none repeated, every donor slot is named once. For n
  // = 3, the order 2, 0, 1 passes, while 2, 0, 2 is refused at its third entry.
  std::vector<uint8_t> seen(un, 0);
  in.track_order.resize(un);
  for (size_t k = 0; k < un; ++k) {
    const JVal& e = order->arr[k];
    const int32_t v = e.isNumber() ? tessera::truncToI32(e.num) : 0;
    if (!e.isNumber() || v < 0 || v >= n)
      throw std::runtime_error(P + " track_order[" + std::to_string(k) + "]=" +
                               (e.isNumber() ? std::to_string(v) : std::string("non-number")) +
                               " is outside [0," + std::to_string(n) + ")");
    if (seen[v])
      throw std::runtime_error(P + " track_order is not a permutation (reference " + std::to_string(v) +
                               " appears twice) — the inverse permutation would leave a reference slot never "
                               "written and the pass would blend uninitialised memory into a real mouth.");
    seen[v] = 1;
    in.track_order[k] = v;
  }

  // Pairs are stored flat, so entry k has its x at 2k and its y at 2k + 1.
  in.cent.resize(2 * un);
  for (size_t k = 0; k < un; ++k) {
    const JVal& e = cent->arr[k];
    if (!e.isArray() || e.arr.size() != 2 || !e.arr[0].isNumber() || !e.arr[1].isNumber())
      throw std::runtime_error(P + " cent[" + std::to_string(k) + "] is not an (x,y) pair");
    in.cent[2 * k] = e.arr[0].num;
    in.cent[2 * k + 1] = e.arr[1].num;
  }
  in.aperture.resize(un);
  for (size_t k = 0; k < un; ++k) {
    if (!aperture->arr[k].isNumber())
      throw std::runtime_error(P + " aperture[" + std::to_string(k) + "] is not a number");
    in.aperture[k] = aperture->arr[k].num;
  }
  for (int i = 0; i < 2; ++i) {
    if (!canon->arr[i].isNumber()) throw std::runtime_error(P + " c_canon is not a pair");
    in.c_canon[i] = canon->arr[i].num;
  }

  const JVal* codec = sidecar.find("codec");
  if (codec && !codec->isObject()) codec = nullptr;
  in.bank_container = stringOr(T, "bank_container", "mp4");
  in.bank_packing = stringOr(T, "bank_packing", "rgb24_frames");
  // The manifest's value takes precedence, then the sidecar's codec block. The codec may end up
  // empty, unlike the pixel format checked below.
  in.bank_codec = stringOr(T, "bank_codec", stringOr(codec, "codec", ""));
  in.bank_pix_fmt = stringOr(T, "bank_pix_fmt", stringOr(codec, "pix_fmt", ""));
  // An empty string in the manifest also ends here, because stringOr returns it without turning to
  // the sidecar's value.
  if (in.bank_pix_fmt.empty())
    throw std::runtime_error(dir + ": neither manifest.zezezod.bank_pix_fmt nor " + P +
                             ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format "
                             "negotiates one, and the one it settles on is 4:2:0 — lossy chroma on reference pixels "
                             "IS the borrow degrading. Refusing rather than letting it guess.");

  in.n_donors = n;
  in.band_w = static_cast<int32_t>(bandW);
  in.band_h = static_cast<int32_t>(bandH);
  return in;
}

ZezezodAttachInputs loadZezezodMembers(const Manifest& manifest) { return loadZezezodMembers(manifest.dir); }

// Both buffers must hold n_donors bands of band_w x band_h x 3 bytes and must not overlap, since
// the bands are copied with memcpy. The function receives no lengths, so it cannot check this
// itself.
void reorderTrackToDonor(const ZezezodAttachInputs& in, const uint8_t* track, uint8_t* out) {
  if (!track || !out) throw std::runtime_error("teeth: null band buffer");
  // The negative test comes first because the cast would turn a negative count into a huge one.
  if (in.n_donors < 0 || in.track_order.size() != static_cast<size_t>(in.n_donors))
    throw std::runtime_error("teeth: track_order does not match n_donors");
  // Negative sizes are taken as 0, so they are refused as a zero stride instead of becoming huge
  // when cast. A band of 88 x 40 gives 10560 bytes.
  const size_t stride = static_cast<size_t>(in.band_w > 0 ? in.band_w : 0) *
                        static_cast<size_t>(in.band_h > 0 ? in.band_h : 0) * 3;
  if (stride == 0) throw std::runtime_error("teeth: zero reference stride");
  for (size_t k = 0; k < in.track_order.size(); ++k) {
    const int32_t slot = in.track_order[k];
    // A hand-built record could name a slot past the output; refuse instead of writing there.
    if (slot < 0 || slot >= in.n_donors) throw std::runtime_error("teeth: track_order entry outside [0,n_donors)");
    // Frame k goes to slot track_order[k]: with the order 2, 0, 1, frame 0 lands in band 2 and
    // frame 1 in band 0. Entries are checked as they are reached, so a refusal part way leaves the
    // earlier bands already written.
    std::memcpy(out + static_cast<size_t>(slot) * stride, track + k * stride, stride);
  }
}

}  // namespace zu
