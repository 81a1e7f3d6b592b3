/*
 * Turns --model and --ep into a DirectorChoice and checks the chosen key against a bundle. Reading
 * the flags touches no bundle, so requireDirector is a separate step to run before the bundle is
 * opened. Only when the member is missing does it list the bundle's directory, to name the keys
 * that would have worked.
 */
#include "zu_director_choice.h"

#include <dirent.h>

#include <algorithm>
#include <stdexcept>

#include "zu/zu.h"
#include "zu_args.h"

namespace zu::tool {
namespace {

constexpr const char* kPrefix = "model_";
constexpr const char* kSuffix = ".onnx";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The size test comes first because the subtraction would wrap around for a string shorter than
  // the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

const std::vector<std::string>& allowedEps() {
  static const std::vector<std::string> eps{"cpu", "neon", "coreml", "coreml:cpu", "coreml:gpu", "coreml:ane"};
  return eps;
}

DirectorChoice readDirectorChoice(const CommandLine& cl) {
  DirectorChoice c;
  c.model = cl.text("--model", c.model);
  if (c.model.empty()) throw UsageError("--model expects a director key, got ''");
  const std::string ep = cl.text("--ep", "cpu");
  const auto& eps = allowedEps();
  if (std::find(eps.begin(), eps.end(), ep) == eps.end())
    throw UsageError("--ep expects one of " + joined(eps) + ", got '" + ep + "'");
  c.ep = ep == "cpu" ? "" : ep;
  return c;
}

std::vector<std::string> directorKeys(const std::string& bundle) {
  std::vector<std::string> keys;
  char dir[4096];
  if (zu_bundle_resolve_handle(bundle.c_str(), dir, sizeof dir) != 1) return keys;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return keys;
  const std::string prefix = kPrefix, suffix = kSuffix;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // "model_render.onnx" has 17 characters; less 6 for the prefix and 5 for the suffix, the 6 of
    // "render" remain. The size test drops a bare "model_.onnx", whose key would be empty.
    if (name.rfind(prefix, 0) == 0 && endsWith(name, suffix) && name.size() > prefix.size() + suffix.size())
      keys.push_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  }
  ::closedir(d);
  // readdir gives no particular order, so sorting keeps the error text stable.
  std::sort(keys.begin(), keys.end());
  return keys;
}

void requireDirector(const std::string& bundle, const std::string& model) {
  const std::string member = kPrefix + model + kSuffix;
  char path[4096];
  // -1: the bundle itself does not resolve, which opening it reports in its own words.
  if (zu_bundle_resolve_member(bundle.c_str(), member.c_str(), path, sizeof path) != 0) return;
  const std::vector<std::string> keys = directorKeys(bundle);
  throw std::runtime_error(bundle + " has no director member " + member + " (--model " + model + "); " +
                           (keys.empty() ? std::string("it holds no model_<KEY>.onnx at all")
                                         : "its directors: " + joined(keys)));
}

}  // namespace zu::tool
