/*
 * Checks that a bundle has a usable warp prior, loads its per-frame tensors and serves them by
 * source index. The constructor runs ensureIdentityMembers first, then maps the raw members and,
 * when neither raw prior form opens, records the path of a video. Later calls are steered by P_
 * and hevcPath_: a mapped P.f16 wins, and otherwise frames come through priorVideo(), which
 * creates the player once and shares it. An opener has to be installed before that first use.
 */
#include "bundle/zu_identity.h"

#include <optional>
#include <stdexcept>

#include "base/zu_fs.h"
#include "bundle/zu_manifest_key.h"
#include "bundle/zu_members.h"

namespace zu {
namespace {

bool memberOpens(const Manifest& m, const char* name) { return fileOpens(resolveMember(m.dir, name)); }

}  // namespace

void ensureIdentityMembers(const Manifest& m) {
  const std::string json = fs::readWholeFile(m.dir + "/manifest.json");
  std::optional<std::string> pRgb = manifest_key::topLevelString(json, "P_rgb");
  // A missing or empty P_rgb falls back to the fixed name.
  const std::string p = pRgb && !pRgb->empty() ? *pRgb : std::string("P.f16");
  const bool hasP = memberOpens(m, "P.f16");
  const bool hasFsRed = memberOpens(m, "fs_red.f16");
  // Either member is enough, and the manifest's video entry is then not examined.
  if (hasP || hasFsRed) return;

  if (p != "P.f16" && fileOpens(resolveMember(m.dir, p)))
    throw std::runtime_error(
        "this bundle's manifest names its raw warp prior '" + p +
        "' (P_rgb) but zu::Identity maps the welded name P.f16 and would find nothing — it maps NOTHING silently "
        "and Identity::P(si) is then an offset from a null pointer. REFUSING rather than rendering off a prior "
        "nothing will read.");

  std::optional<std::string> hevc = manifest_key::topLevelString(json, "P_hevc");
  if (!hevc || hevc->empty())
    throw std::runtime_error("this bundle carries neither " + p +
                             " nor fs_red.f16, and its manifest names no P_hevc member to play one from — the "
                             "renderer has no warp prior and zu::Identity would hand it a null pointer. REFUSING to "
                             "create a session.");
  // Only checks that the file opens; whether it can be played shows up when the player is created.
  const std::string path = resolveMember(m.dir, *hevc);
  if (!fileOpens(path))
    throw std::runtime_error("this bundle's manifest names P_hevc '" + *hevc + "' and the file is not there (" + path +
                             ") — the renderer has no warp prior. REFUSING to create a session.");
}

// The manifest is copied into manifest_ because the video player may be created long after the
// constructor returns.
Identity::Identity(const Manifest& m) : NT_(m.NT), crop_(m.crop), manifest_(m) {
  // Must come before the casts to uint64_t below, where a negative dimension would turn into a
  // huge size.
  if (NT_ < 1 || crop_ < 1) throw std::runtime_error("manifest: bad dims");
  ensureIdentityMembers(m);
  const uint64_t nt = uint64_t(NT_);
  const uint64_t cropArea = uint64_t(crop_) * uint64_t(crop_);

  pooled_ = MappedFile::mapExact(resolveMember(m.dir, "pooled64.f16"), nt * kPooledHalfsPerFrame * 2);

  const std::string pPath = resolveMember(m.dir, "P.f16");
  const std::string fsRedPath = resolveMember(m.dir, "fs_red.f16");
  const bool fsRedOpens = fileOpens(fsRedPath);
  if (fileOpens(pPath)) {
    // Three planes of 2-byte halves: with crop = 512 that is 512 * 512 * 3 * 2 = 1572864 bytes per
    // frame.
    P_ = MappedFile::mapExact(pPath, nt * cropArea * 3 * 2);
  } else if (!fsRedOpens) {
    // The prior is played from video; the player is opened on first use.
    const std::string hevc = resolveMember(m.dir, priorVideoName(fs::readWholeFile(m.dir + "/manifest.json")));
    // Left empty if the video does not open, which makes priorIsVideo() false and priorBackend()
    // "none".
    if (fileOpens(hevc)) hevcPath_ = hevc;
  }
  if (fsRedOpens) fsRed_ = MappedFile::mapExact(fsRedPath, nt * kFsRedHalfsPerFrame * 2);

  M_ = readRawF32(resolveMember(m.dir, "M.f32"), size_t(nt) * kPasteTransformFloats);
  rescaleM(m);
}

Identity::~Identity() = default;

// Edits M_ in place, so it belongs right after the load; a second call with the same manifest
// would scale the transforms again.
void Identity::rescaleM(const Manifest& m) {
  if (m.M_src_w <= 0 || m.M_src_h <= 0)
    throw std::runtime_error(
        "zu::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) — refusing to paste M without "
        "knowing the space it was authored in");
  // Equal canvases leave the loaded values untouched, bit for bit.
  if (m.M_src_w == m.W && m.M_src_h == m.H) return;
  const double sx = double(m.W) / double(m.M_src_w);
  const double sy = double(m.H) / double(m.M_src_h);
  // The first row of each 2 x 3 transform yields x and the second y, so each row takes its own
  // factor, offset included. Going from width 1920 to 960 gives sx = 0.5, and an x offset of 100
  // becomes 50.
  for (size_t f = 0; f + kPasteTransformFloats <= M_.size(); f += kPasteTransformFloats) {
    for (size_t k = 0; k < 3; ++k) M_[f + k] = float(double(M_[f + k]) * sx);
    for (size_t k = 3; k < 6; ++k) M_[f + k] = float(double(M_[f + k]) * sy);
  }
}

PriorVideo& Identity::priorVideo() const {
  // Concurrent first callers wait for one of them to create the player. If the lambda throws, the
  // flag stays unset and the next call tries again.
  std::call_once(priorOnce_, [this] {
    const PriorVideoMember member = locatePriorVideo(manifest_);
    PriorVideoOpener open = priorVideoOpener();
    if (!open)
      throw std::runtime_error("this bundle's warp prior is video-coded (" + member.path +
                               ") and no video prior player is installed in this build — REFUSING to render "
                               "without a warp prior.");
    std::unique_ptr<PriorVideo> video = open(manifest_);
    if (!video) throw std::runtime_error("the video prior player returned nothing for " + member.path);
    // Stored as the last step, so a call_once that returns normally guarantees a non-null player
    // for the dereference below.
    priorVideo_ = std::move(video);
  });
  return *priorVideo_;
}

const uint16_t* Identity::P(int si) const {
  // The offset counts halfs, not bytes: with crop = 512, frame 2 starts at 2 * 512 * 512 * 3 =
  // 1572864. Nothing checks si here; it must lie in [0, NT).
  if (!P_.empty()) return reinterpret_cast<const uint16_t*>(P_.data()) + size_t(si) * size_t(crop_) * size_t(crop_) * 3;
  return priorVideo().frameAt(si);
}

void Identity::walkP(int si) const {
  // The returned frame is dropped; the call is made for its effect on the player's position.
  if (P_.empty() && !hevcPath_.empty()) priorVideo().frameAt(si);
}

DriverCursor* Identity::prior() const { return priorVideo().cursor(); }

std::string Identity::priorBackend() const {
  if (!P_.empty()) return "mmap P.f16";
  // Asking for the name creates the player if it does not exist yet, so this query can throw.
  if (!hevcPath_.empty()) return priorVideo().name();
  return "none";
}

size_t Identity::priorResidentBytes() const {
  // A mapped or absent prior answers 0 without touching the player; for a video prior the call
  // below may have to create it first.
  if (!P_.empty() || hevcPath_.empty()) return 0;
  return priorVideo().residentBytes();
}

uint64_t Identity::priorSeeks() const {
  if (!P_.empty() || hevcPath_.empty()) return 0;
  return priorVideo().seeks();
}

}  // namespace zu
