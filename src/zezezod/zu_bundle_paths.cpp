/*
 * Both functions forward to the shared bundle resolvers, so path rules are kept there and not
 * here.
 */
#include "zezezod/zu_bundle_paths.h"

#include "bundle/zu_expand.h"
#include "bundle/zu_members.h"

namespace zu::tessera {

std::string bundleDirectory(const std::string& bundle) { return zu::resolveBundlePath(bundle); }

std::string bundleMember(const std::string& dir, const std::string& name) { return zu::resolveMember(dir, name); }

}  // namespace zu::tessera
