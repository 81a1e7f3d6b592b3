// Test helpers for building identity bundles and IMX containers in temporary directories.
// Header-only so that any test binary can include "bundle/bundle_fixture.h".
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/env_guard.h"
#include "common/read_file.h"
#include "common/temp_dir.h"
#include "common/write_file.h"

namespace zu::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir : public testcommon::TempDir {
 public:
  TempDir() : testcommon::TempDir(testcommon::systemTempRoot(), "zu_test") {}
};

using testcommon::makeDirs;
using testcommon::readFile;
using testcommon::writeFile;

inline bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

template <class T>
std::string bytesOf(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

using testcommon::EnvGuard;

// Ordered manifest keys: each value is raw JSON text ("12", "\"zu-bundle-v0\"", "{...}").
using ManifestKeys = std::vector<std::pair<std::string, std::string>>;

inline std::string manifestText(const ManifestKeys& keys) {
  std::string s = "{\n";
  for (size_t i = 0; i < keys.size(); ++i) {
    s += "  \"" + keys[i].first + "\": " + keys[i].second;
    s += i + 1 < keys.size() ? ",\n" : "\n";
  }
  return s + "}\n";
}

// A small, valid bundle. Member contents follow fixed patterns so that tests can check that the
// right bytes reach the right frame: half k of frame f of a per-frame member holds
// patternHalf(seed, f, k); M(f)[k] = f * 10 + k + 0.5.
struct BundleOptions {
  int NT = 3;
  int H = 20;
  int W = 30;
  int crop = 4;
  int frames = 5;
  int mSrcW = 30;
  int mSrcH = 20;
  bool withP = true;
  bool withFsRed = false;
  bool withPooled = true;
  bool withM = true;
  bool withDrive = true;
  bool withMask = true;
  ManifestKeys extraKeys;  // appended to the manifest

  ManifestKeys manifestKeys() const {
    ManifestKeys k = {{"format", "\"zu-bundle-v0\""},
                      {"agent", "\"fixture\""},
                      {"NT", std::to_string(NT)},
                      {"H", std::to_string(H)},
                      {"W", std::to_string(W)},
                      {"crop", std::to_string(crop)},
                      {"amount", "1.5"},
                      {"sigma", "2.5"},
                      {"ksize", "7"},
                      {"frames", std::to_string(frames)},
                      {"M_src_w", std::to_string(mSrcW)},
                      {"M_src_h", std::to_string(mSrcH)}};
    k.insert(k.end(), extraKeys.begin(), extraKeys.end());
    return k;
  }
};

constexpr size_t kFixturePooledHalfs = 65536;
constexpr size_t kFixtureFsRedHalfs = 262144;

inline uint16_t patternHalf(uint32_t seed, size_t frame, size_t k) {
  return uint16_t((seed * 40503u) ^ (frame * 7919u) ^ (k * 31u));
}

inline std::string patternMember(uint32_t seed, int frames, size_t halfsPerFrame) {
  std::vector<uint16_t> v(size_t(frames) * halfsPerFrame);
  for (size_t f = 0; f < size_t(frames); ++f)
    for (size_t k = 0; k < halfsPerFrame; ++k) v[f * halfsPerFrame + k] = patternHalf(seed, f, k);
  return bytesOf(v);
}

constexpr uint32_t kPooledSeed = 1, kPSeed = 2, kFsRedSeed = 3;

inline float patternM(size_t frame, size_t k) { return float(frame) * 10.0f + float(k) + 0.5f; }

inline std::vector<float> patternKeypoints(int frames, float base) {
  std::vector<float> v(size_t(frames) * 63);
  for (size_t i = 0; i < v.size(); ++i) v[i] = base + float(i) * 0.25f;
  return v;
}

inline void makeBundle(const std::string& dir, const BundleOptions& o) {
  makeDirs(dir);
  writeFile(dir + "/manifest.json", manifestText(o.manifestKeys()));
  if (o.withPooled) writeFile(dir + "/pooled64.f16", patternMember(kPooledSeed, o.NT, kFixturePooledHalfs));
  if (o.withP) writeFile(dir + "/P.f16", patternMember(kPSeed, o.NT, size_t(o.crop) * o.crop * 3));
  if (o.withFsRed) writeFile(dir + "/fs_red.f16", patternMember(kFsRedSeed, o.NT, kFixtureFsRedHalfs));
  if (o.withM) {
    std::vector<float> m(size_t(o.NT) * 6);
    for (size_t f = 0; f < size_t(o.NT); ++f)
      for (size_t k = 0; k < 6; ++k) m[f * 6 + k] = patternM(f, k);
    writeFile(dir + "/M.f32", bytesOf(m));
  }
  if (o.withDrive) {
    writeFile(dir + "/drive/xs.f32", bytesOf(patternKeypoints(o.frames, 1.0f)));
    writeFile(dir + "/drive/xd.f32", bytesOf(patternKeypoints(o.frames, -3.0f)));
    std::vector<int32_t> si(size_t(o.frames));
    for (size_t d = 0; d < si.size(); ++d) si[d] = int32_t(d % size_t(o.NT));
    writeFile(dir + "/drive/si.i32", bytesOf(si));
  }
  if (o.withMask) writeFile(dir + "/mask_512.u8", std::string(size_t(o.crop) * o.crop, '\x80'));
}

// IMX v2 container members and writer. Payloads follow the table of contents in member order,
// unless an entry overrides its offset or size (to build damaged containers).
struct ImxMember {
  std::string name;
  std::string payload;
  std::optional<uint64_t> offset;  // payload offset written in the table instead of the real one
  std::optional<uint64_t> size;    // payload size written in the table instead of the real one
};

inline void putLe(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

inline std::string imxContainer(const std::vector<ImxMember>& members, uint16_t version = 2) {
  std::string head("IMX\0", 4);
  putLe(head, version, 2);
  putLe(head, members.size(), 2);
  size_t tocBytes = 0;
  for (const ImxMember& m : members) tocBytes += 2 + m.name.size() + 16;
  uint64_t offset = head.size() + tocBytes;
  std::string toc, payloads;
  for (const ImxMember& m : members) {
    putLe(toc, m.name.size(), 2);
    toc += m.name;
    putLe(toc, m.offset.value_or(offset), 8);
    putLe(toc, m.size.value_or(m.payload.size()), 8);
    payloads += m.payload;
    offset += m.payload.size();
  }
  return head + toc + payloads;
}

// Every regular file under dir as a container member, named by its path relative to dir.
inline std::vector<ImxMember> membersOfDir(const std::string& dir, const std::string& prefix = "") {
  std::vector<ImxMember> out;
  DIR* d = ::opendir((dir + (prefix.empty() ? "" : "/" + prefix)).c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& n : names) {
    const std::string rel = prefix.empty() ? n : prefix + "/" + n;
    struct stat st;
    ::lstat((dir + "/" + rel).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      for (ImxMember& m : membersOfDir(dir, rel)) out.push_back(std::move(m));
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({rel, readFile(dir + "/" + rel), std::nullopt, std::nullopt});
    }
  }
  return out;
}

}  // namespace zu::testing
