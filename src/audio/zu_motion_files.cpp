/*
 * Turns a motion directory into one MotionFiles value, or throws with the file or key at fault.
 * The JSON text is read first, because nt and n_emo from it fix the sizes expected of the source
 * and emo tables. Each table then goes through readFloatsExact, which checks the byte count before
 * converting and finiteness after. A MotionFiles that is returned therefore has ordered motion
 * bounds and a nonzero scale in source frame 0.
 */
#include "audio/zu_motion_files.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/zu_fs.h"
#include "base/zu_number.h"

namespace zu::motion {
namespace {

// The text is returned on kRead alone, so a partly read file never reaches a parser.
std::string readText(const std::string& path) {
  std::string text;
  switch (fs::readWholeFileInto(path, text)) {
    case fs::ReadOutcome::kRead: return text;
    case fs::ReadOutcome::kCannotOpen: throw std::runtime_error("cannot open " + path);
    case fs::ReadOutcome::kShortRead: break;
  }
  throw std::runtime_error("short read " + path);
}

// Turns the three outcomes of metaNumber into a value or an exception, for keys that have no
// default.
double requiredKey(const std::string& meta, const char* key) {
  double v = 0.0;
  switch (metaNumber(meta, key, v)) {
    case MetaValue::kFound: return v;
    case MetaValue::kMissing: throw std::runtime_error(std::string("meta.json: missing ") + key);
    case MetaValue::kBad: break;
  }
  throw std::runtime_error(std::string("meta.json: bad ") + key);
}

// A count key: a whole number from 1 to limit.
int countKey(const std::string& meta, const char* key, double limit) {
  const double v = requiredKey(meta, key);
  // The range test comes before the cast, since converting a double outside int's range is
  // undefined. A count of 2.5 passes the range but differs from its floor, 2, and is refused.
  if (!(v >= 1.0 && v <= limit) || v != std::floor(v))
    throw std::runtime_error(std::string("meta.json: bad ") + key + " (" + std::to_string(v) +
                             " is not a whole number from 1 to " + std::to_string(static_cast<long long>(limit)) + ")");
  return static_cast<int>(v);
}

}  // namespace

// Writes value on kFound alone, so a caller's default survives a missing or bad key.
MetaValue metaNumber(const std::string& text, const char* key, double& value) {
  const std::string quoted = std::string("\"") + key + "\"";
  // A match without a colon after it, such as the same word used as a string value, is passed over
  // and the search resumes one character on.
  for (size_t k = text.find(quoted); k != std::string::npos; k = text.find(quoted, k + 1)) {
    size_t p = k + quoted.size();
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    if (p >= text.size() || text[p] != ':') continue;  // the key must be followed by a colon
    const char* s = text.c_str() + p + 1;
    const char* end = nullptr;
    const double v = text::toDouble(s, &end);
    // end == s means no number starts here, as when the value is itself in quotes. The first key
    // with a colon decides: a bad value ends the scan even if the key occurs again later.
    if (end == s || !std::isfinite(v)) return MetaValue::kBad;
    value = v;
    return MetaValue::kFound;
  }
  return MetaValue::kMissing;
}

std::vector<float> readFloatsExact(const std::string& path, size_t count) {
  const std::string bytes = readText(path);
  // For count 1024 the file must hold 4096 bytes; one of 4098 is reported as 1024 and 2 stray
  // byte(s).
  if (bytes.size() != count * sizeof(float)) {
    std::string got = std::to_string(bytes.size() / sizeof(float));
    if (bytes.size() % sizeof(float)) got += " and " + std::to_string(bytes.size() % sizeof(float)) + " stray byte(s)";
    throw std::runtime_error(path + ": " + got + " floats, expected " + std::to_string(count));
  }
  std::vector<float> v(count);
  // Copying avoids reading floats through a char buffer, and takes the bytes in the machine's own
  // order. The test on count keeps a possibly null data() away from memcpy.
  if (count) std::memcpy(v.data(), bytes.data(), bytes.size());
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(v[i]))
      throw std::runtime_error(path + ": value " + std::to_string(i) + " of " + std::to_string(count) +
                               " is not a finite number — refusing to serve");
  return v;
}

MotionFiles loadMotionFiles(const std::string& dir) {
  MotionFiles f;
  f.dir = dir;
  const std::string meta = readText(dir + "/meta.json");
  constexpr double kMaxRows = 1e7;  // keeps nt x 328 floats well inside memory and int range
  f.nt = countKey(meta, "nt", kMaxRows);
  const double nSrc = requiredKey(meta, "n_src");
  f.nEmo = countKey(meta, "n_emo", kMaxRows);
  f.sBridge = requiredKey(meta, "s_bridge");
  // Optional key: when it is missing, deltaPitch keeps its initial 0.0, and only an unreadable
  // number throws.
  if (metaNumber(meta, "delta_pitch", f.deltaPitch) == MetaValue::kBad) throw std::runtime_error("meta.json: bad delta_pitch");
  if (nSrc != static_cast<double>(f.nt)) throw std::runtime_error("zu_motion: n_src != nt unsupported");

  const auto read = [&](const char* name, size_t count) { return readFloatsExact(dir + "/" + name, count); };
  const size_t nt = static_cast<size_t>(f.nt);
  f.window = read("hubert_stft_window.bin", kNfft);
  f.binmat = read("hubert_stft_binmat.bin", static_cast<size_t>(kBins) * kBands);
  f.fmean = read("hubert_fmean.bin", kFeat);
  f.fstd = read("hubert_fstd.bin", kFeat);
  f.emo = read("emo.bin", static_cast<size_t>(f.nEmo) * kEmoWidth);
  f.chXsInfo = read("ch_xs_info.bin", kKp);
  f.chScale = read("ch_sc.bin", 1);
  f.eyeOpen = read("ch_eye_open.bin", 2);
  f.eyeBall = read("ch_eye_ball.bin", 6);
  const std::vector<float> bounds = read("v_min_max.bin", 2 * kMotion);
  // The table holds 530 values: 0 to 264 are the lower bounds, 265 to 529 the upper ones.
  f.lo.assign(bounds.begin(), bounds.begin() + kMotion);
  f.hi.assign(bounds.begin() + kMotion, bounds.end());
  for (int i = 0; i < kMotion; ++i)
    if (f.lo[i] > f.hi[i])
      throw std::runtime_error(dir + "/v_min_max.bin: motion value " + std::to_string(i) + " has lower bound " +
                               std::to_string(f.lo[i]) + " above its upper bound " + std::to_string(f.hi[i]) +
                               " — refusing to serve");
  f.src = read("src_xs_info.bin", nt * kSrcRow);
  f.xsTarget = read("xs_target.bin", nt * kKp);
  // Index 258 is the scale within row 0, which exists because nt is at least 1.
  if (!(f.src[258] != 0.0f))
    throw std::runtime_error(dir + "/src_xs_info.bin: source frame 0 has scale 0, so the lip factor (conditioning "
                             "scale / source scale) has no value — refusing to serve");
  return f;
}

}  // namespace zu::motion
