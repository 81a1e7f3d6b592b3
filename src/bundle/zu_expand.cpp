#include "bundle/zu_expand.h"

#include <cstring>

#include "base/zu_fs.h"
#include "bundle/zu_imx.h"

namespace zu {

std::string resolveBundlePath(const std::string& path) {
  if (path.empty()) return "";
  const std::string stripped = fs::rstripSlash(path);
  // A directory is used as is, unless it is an earlier unwrap whose container must be re-checked.
  if (fs::isDirectory(path) && !fs::exists(stripped + ".imx_unwrapped")) return path;
  const bool hasImxExtension = stripped.size() >= 4 && stripped.compare(stripped.size() - 4, 4, ".imx") == 0;
  if (hasImxExtension && isImxV2File(path)) return imx::unwrapOnce(path);
  if (isImxV2File(stripped + ".imx")) return imx::unwrapOnce(stripped + ".imx");
  if (isImxV2File(path)) return imx::unwrapOnce(path);
  return path;
}

}  // namespace zu
