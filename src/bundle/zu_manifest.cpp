/*
 * Loads a bundle's "manifest.json" into a Manifest, or throws. Each field is located by
 * manifest_key::scalarValuePos and parsed from the text at that position; numbers are read as
 * double and then narrowed with a range check. loadManifest fills and checks the canvas size
 * before it calls applyPasteSpaceStamp, which may fall back on that size. Some fields accept two
 * spellings, and the first one wins.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/zu_log.h"
#include "base/zu_number.h"
#include "bundle/zu_expand.h"
#include "base/zu_fs.h"
#include "bundle/zu_manifest.h"
#include "bundle/zu_manifest_key.h"
#include "bundle/zu_members.h"
#include "base/zu_env.h"

namespace zu {
namespace {

// strtod's result for a key that is not there.
constexpr double kAbsent = -1e300;

// Pointer to the value text of key; throws when the key is absent.
const char* findKey(const std::string& json, const char* key) {
  // Throws by itself when the key is ambiguous, so npos here means only that no scalar was found.
  const size_t pos = manifest_key::scalarValuePos(json, key);
  if (pos == std::string::npos) throw std::runtime_error(std::string("manifest: missing key ") + key);
  return json.c_str() + pos;
}

// The value must be a double-quoted string; it runs to the next double quote, unescaped.
std::string strField(const std::string& json, const char* key) {
  const char* v = findKey(json, key);
  // A value that is not quoted, or whose closing quote is missing, leaves end null and is refused
  // below.
  const char* end = *v == '"' ? std::strchr(v + 1, '"') : nullptr;
  if (!end) throw std::runtime_error(std::string("manifest: bad string ") + key);
  return std::string(v + 1, end);
}

// A number read with strtod at a value position; text after the number is ignored. A value that
// is not a finite number is refused rather than read as 0.
double numberAt(const std::string& json, size_t pos, const char* key) {
  const char* start = json.c_str() + pos;
  const char* end = nullptr;
  const double v = text::toDouble(start, &end);
  if (end == start || !std::isfinite(v)) throw std::runtime_error(std::string("manifest: bad number ") + key);
  return v;
}

// Carries the spelling along with the value so that a later range error names the key the manifest
// really used.
struct Number {
  double value = kAbsent;
  const char* key = nullptr;  // the spelling it was read from
  // Exact comparison works because kAbsent is only stored, never computed with.
  bool present() const { return value != kAbsent; }
};

// Only an absent key gives an empty Number; a key that is present but malformed or ambiguous
// throws.
Number optNumber(const std::string& json, const char* key) {
  const size_t pos = manifest_key::scalarValuePos(json, key);
  if (pos == std::string::npos) return {};
  return {numberAt(json, pos, key), key};
}

// The first spelling's number if present, else the second's.
Number optEither(const std::string& json, const char* key1, const char* key2) {
  Number n = optNumber(json, key1);
  // When the first spelling is present the second is not looked at, even if its value differs.
  return n.present() ? n : optNumber(json, key2);
}

double numField(const std::string& json, const char* key) {
  return numberAt(json, size_t(findKey(json, key) - json.c_str()), key);
}

Number numFieldEither(const std::string& json, const char* key1, const char* key2) {
  Number n = optEither(json, key1, key2);
  if (!n.present()) throw std::runtime_error(std::string("manifest: missing key ") + key1 + "/" + key2);
  return n;
}

// Truncates toward zero; a value outside int32 is refused (the conversion would be undefined).
int32_t toInt32(double v, const char* key) {
  // Truncating before the range check lets 2147483647.9 through as 2147483647, while 2147483648 is
  // refused. 12.9 becomes 12.
  const double t = std::trunc(v);
  if (!(t >= -2147483648.0 && t <= 2147483647.0))
    throw std::runtime_error(std::string("manifest: bad number ") + key);
  return static_cast<int32_t>(t);
}
// n must be present: an absent Number has a null key, which the error message could not use.
int32_t toInt32(const Number& n) { return toInt32(n.value, n.key); }

float toFloat(double v, const char* key) {
  const float f = static_cast<float>(v);
  // A finite double can still be too large for float: 1e39 becomes infinity and is refused.
  if (!std::isfinite(f)) throw std::runtime_error(std::string("manifest: bad number ") + key);
  return f;
}

// Needs m.dir, m.W and m.H to be set already, for the messages and for the fallback.
void applyPasteSpaceStamp(const std::string& json, Manifest& m) {
  const Number w = optEither(json, "M_src_w", "paste_source_width");
  const Number h = optEither(json, "M_src_h", "paste_source_height");
  // The stamp counts only as a pair; a width without a height is handled as if both were absent.
  if (w.present() && h.present()) {
    m.M_src_w = toInt32(w);
    m.M_src_h = toInt32(h);
  } else {
    if (env::equals("VELMORA2_MSRC_MISSING_OK", "1")) {
      zu::log::warn(
                   "[zu] WARNING VELMORA2_MSRC_MISSING_OK=1: %s/manifest.json carries no paste-space stamp; "
                   "ASSUMING M was authored on this %dx%d canvas. If it was not, the face pastes off-target "
                   "(bm#144) and nothing will say so.\n",
                   m.dir.c_str(), m.W, m.H);
      m.M_src_w = m.W;
      m.M_src_h = m.H;
    } else {
      throw std::runtime_error(
          m.dir + "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka paste_source_width/height)"
                  " — the canvas is " +
          std::to_string(m.W) + "x" + std::to_string(m.H) +
          ", so M cannot be placed: absence is not evidence that M was authored at that size. Re-stamp the "
          "bundle (models/velmora-2/inference/backfill_msrc), or set VELMORA2_MSRC_MISSING_OK=1 to restore the "
          "legacy assumption.");
    }
  }
  // Bites only on a declared stamp, as the fallback copies W and H, which loadManifest has already
  // found to be at least 1.
  if (m.M_src_w <= 0 || m.M_src_h <= 0)
    throw std::runtime_error("manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)");
}

}  // namespace

Manifest loadManifest(const std::string& bundle) {
  const std::string dir = resolveBundlePath(bundle);
  const std::string json = fs::readWholeFile(dir + "/manifest.json");

  // Checked before the other fields, so a manifest of another format is reported as such and not
  // as a missing key.
  if (strField(json, "format") != "zu-bundle-v0") throw std::runtime_error("not an zu-bundle-v0: " + dir);

  Manifest m;
  m.dir = dir;
  m.agent = strField(json, "agent");
  m.NT = toInt32(numFieldEither(json, "NT", "frame_count"));
  m.H = toInt32(numField(json, "H"), "H");
  m.W = toInt32(numField(json, "W"), "W");
  m.crop = toInt32(numFieldEither(json, "crop", "crop_size"));
  // The defaults in Unsharp do not stand in for missing keys: each of these three must be in the
  // manifest. They may sit in a nested block, provided the scanner finds one unambiguous scalar.
  m.unsharp.amount = toFloat(numField(json, "amount"), "amount");
  m.unsharp.sigma = toFloat(numField(json, "sigma"), "sigma");
  m.unsharp.ksize = toInt32(numField(json, "ksize"), "ksize");
  m.frames = toInt32(numField(json, "frames"), "frames");
  if (m.NT < 1 || m.H < 1 || m.W < 1 || m.crop < 1) throw std::runtime_error("manifest: bad dims");
  // At the limit a frame takes 16384 x 16384 x 3 = 805306368 bytes, which still fits in int32.
  if (m.W > kMaxCanvasSide || m.H > kMaxCanvasSide)
    throw std::runtime_error("manifest: canvas W " + std::to_string(m.W) + " x H " + std::to_string(m.H) +
                             " is beyond the bound of " + std::to_string(kMaxCanvasSide) + " pixels per side");
  // Zero frames is accepted.
  if (m.frames < 0) throw std::runtime_error(kBadDriveFramesMessage);

  applyPasteSpaceStamp(json, m);

  const std::string lip = resolveMember(dir, "lip_template.v1.json");
  // resolveMember returns a path whether or not the file exists, so it is tested first; without
  // the file lipTemplate stays empty.
  if (fileOpens(lip)) m.lipTemplate = fs::readWholeFile(lip);
  return m;
}

}  // namespace zu
