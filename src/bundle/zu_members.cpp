/*
 * Maps bundle member names between two spellings and reads raw numeric members. resolveMember
 * tries the name as asked, then the one canonicalMemberName gives, and returns a path without
 * promising that it exists. The readRaw functions take such a path and an exact element count, and
 * throw unless the file holds just that many.
 */
#include "bundle/zu_members.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/zu_fs.h"

namespace zu {
namespace {

// Members with a second, canonical spelling; either column finds the other.
constexpr std::pair<const char*, const char*> kSpellings[] = {
    {"pooled64.f16", "pooled_features.f16"},
    {"P.f16", "source_frames.f16"},
    {"fs_red.f16", "feature_synth.f16"},
    {"M.f32", "paste_transform.f32"},
    {"P_hevc.mov", "source_frames.hevc"},
    {"mask_512.u8", "paste_mask.u8"},
    {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
    {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
    {"xs_target.bin", "target_keypoints.bin"},
};

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// model_b<N>[_<tag>].onnx -> render_model.batch<N>[.<tag>].onnx
std::string directorCanonical(const std::string& name) {
  // 7 is the length of "model_b" and 5 that of ".onnx". "model_b4_fp16.onnx" leaves "4_fp16" and
  // becomes "render_model.batch4.fp16.onnx". Only the first underscore splits, so later ones stay
  // in the tag.
  const std::string m = name.substr(7, name.size() - 7 - 5);
  const size_t us = m.find('_');
  const std::string a = m.substr(0, us);
  const std::string b = us == std::string::npos ? std::string() : m.substr(us + 1);
  return "render_model.batch" + a + (b.empty() ? "" : "." + b) + ".onnx";
}

// drive/<xs|xd|si>[.ext] -> idle_loop/<source_keypoints|driven_keypoints|source_index>[.ext]
std::string driveCanonical(const std::string& name) {
  // 6 is the length of "drive/". "drive/xs.f32" becomes "idle_loop/source_keypoints.f32"; an
  // unknown stem is kept and only the directory changes.
  const std::string rest = name.substr(6);
  const size_t dot = rest.find('.');
  std::string stem = rest.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : rest.substr(dot);
  if (stem == "xs") stem = "source_keypoints";
  else if (stem == "xd") stem = "driven_keypoints";
  else if (stem == "si") stem = "source_index";
  return "idle_loop/" + stem + ext;
}

// count is in elements: 3 floats need a file of exactly 12 bytes. The bytes are copied as they
// are, in the host's byte order.
template <class T>
std::vector<T> readRaw(const std::string& path, size_t count) {
  fs::Fd fd = fs::openRead(path);
  if (!fd.valid()) throw std::runtime_error("cannot open " + path);
  const size_t want = count * sizeof(T);
  // A regular file of the wrong size is refused before the buffer is allocated.
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) != uint64_t(want))
    throw std::runtime_error("size mismatch " + path);
  std::vector<T> out(count);
  size_t got = 0;
  char* dst = reinterpret_cast<char*>(out.data());
  while (got < want) {
    ssize_t r = ::read(fd.get(), dst + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("size mismatch " + path);
    got += size_t(r);
  }
  // One more read must report end of file. This catches surplus data where the size check did not
  // apply, as with a pipe, or where the file grew after it.
  char extra;
  ssize_t r;
  do {
    r = ::read(fd.get(), &extra, 1);
  } while (r < 0 && errno == EINTR);
  if (r != 0) throw std::runtime_error("size mismatch " + path);
  return out;
}

}  // namespace

// The table works in both directions, but the two patterns only from the old spelling to the
// canonical one: "render_model.batch4.onnx" comes back unchanged.
std::string canonicalMemberName(const std::string& name) {
  for (const auto& [asked, canonical] : kSpellings) {
    if (name == asked) return canonical;
    if (name == canonical) return asked;
  }
  // 7 + 5 = 12, so a longer name has at least one character between prefix and suffix, and
  // directorCanonical's subtraction cannot wrap around.
  if (name.size() > 12 && startsWith(name, "model_b") && endsWith(name, ".onnx")) return directorCanonical(name);
  if (startsWith(name, "drive/")) return driveCanonical(name);
  return name;
}

bool fileOpens(const std::string& path) {
  fs::Fd fd = fs::openRead(path);
  struct stat st;
  // A directory can be opened read-only, so a successful open alone does not prove there is a
  // file.
  return fd.valid() && ::fstat(fd.get(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string resolveMember(const std::string& dir, const std::string& name) {
  const std::string asked = dir + "/" + name;
  const std::string canonical = canonicalMemberName(name);
  // No second spelling exists, so the path is returned without touching the disk.
  if (canonical == name) return asked;
  if (fileOpens(asked)) return asked;
  const std::string other = dir + "/" + canonical;
  if (fileOpens(other)) return other;
  // With neither file there, the asked path is returned, so a later open error names what the
  // caller requested.
  return asked;
}

std::vector<float> readRawF32(const std::string& path, size_t count) { return readRaw<float>(path, count); }

std::vector<int32_t> readRawI32(const std::string& path, size_t count) { return readRaw<int32_t>(path, count); }

}  // namespace zu
