// Which file a write of the tool lands on. Every writer goes through these rules (PendingFile
// applies them), so no command replaces a device, a FIFO or its own input:
// - a regular file, or a path that does not exist yet, is the file written (under a temporary
//   name, renamed into place);
// - a symbolic link is followed (through every link) and its target is handled by the same rules,
//   so the target is written and the link stays;
// - anything else (directory, character or block device, FIFO, socket) is refused with one line
//   and left untouched.
#pragma once

#include <string>
#include <vector>

namespace zu::tool {

// The path the output finally replaces or creates: `path` itself, or the end of its chain of
// links. Throws std::runtime_error with one line naming `path` when it is refused above, when its
// directory does not exist, or when the links loop.
std::string outputTarget(const std::string& path);

// Throws std::runtime_error with one line when the output `path` is the same file (device and
// inode, links followed) as one of the inputs. A directory among the inputs stands for every
// regular file beneath it (a bundle, an engine directory). Inputs that do not exist are skipped.
void refuseOutputOverInputs(const std::string& path, const std::vector<std::string>& inputs);

}  // namespace zu::tool
