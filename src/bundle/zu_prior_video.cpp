/*
 * Keeps the process-wide opener for video priors and works out where a bundle's video prior lives.
 * The lookup reads the manifest text, takes the member name from it and resolves that name to a
 * path. The refusing variant then also requires that the path opens. The opener slot plays no part
 * in the lookup.
 */
#include "bundle/zu_prior_video.h"

#include <atomic>
#include <stdexcept>

#include "base/zu_fs.h"
#include "bundle/zu_manifest.h"
#include "bundle/zu_manifest_key.h"
#include "bundle/zu_members.h"

namespace zu {
namespace {

std::atomic<PriorVideoOpener>& openerSlot() {
  static std::atomic<PriorVideoOpener> slot{nullptr};
  return slot;
}

}  // namespace

void setPriorVideoOpener(PriorVideoOpener opener) { openerSlot().store(opener); }

PriorVideoOpener priorVideoOpener() { return openerSlot().load(); }

std::string priorVideoName(const std::string& manifestJson) {
  std::optional<std::string> v = manifest_key::topLevelString(manifestJson, "P_hevc");
  return v && !v->empty() ? *v : std::string("P_hevc.mov");
}

PriorVideoMember priorVideoMember(const Manifest& m) {
  std::string json;
  try {
    json = fs::readWholeFile(m.dir + "/manifest.json");
  } catch (const std::runtime_error&) {
    // An unreadable manifest keeps the default member name.
  }
  PriorVideoMember member;
  member.name = priorVideoName(json);
  member.path = resolveMember(m.dir, member.name);
  return member;
}

PriorVideoMember locatePriorVideo(const Manifest& m) {
  PriorVideoMember member = priorVideoMember(m);
  // resolveMember hands back a path even when nothing exists there, so a missing file becomes an
  // error only here.
  if (!fileOpens(member.path))
    throw std::runtime_error("this bundle carries neither a raw P.f16 nor " + member.name + " (" + member.path +
                             ") — there is no warp prior to play. REFUSING to create a session.");
  return member;
}

}  // namespace zu
