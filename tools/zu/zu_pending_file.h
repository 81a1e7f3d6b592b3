// An output file written under a temporary name in its target directory and renamed to its
// final name only when complete, so no half-written file ever carries the final name. A
// temporary file is also removed when the process is interrupted (SIGINT, SIGTERM, SIGHUP).
// Which file is written follows the tool's output rules (zu_output_path.h): a link's target is
// replaced, never the link; a device, FIFO, socket or directory is refused.
#pragma once

#include <string>

namespace zu::tool {

class PendingFile {
 public:
  // Creates the (empty) temporary file. Throws std::runtime_error with one line naming finalPath
  // when the output rules refuse it, its directory does not exist, or the temporary file cannot be
  // made there (permission denied, read-only file system).
  explicit PendingFile(const std::string& finalPath);
  // Removes the temporary file unless commit() ran.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Where to write: "<dir>/.<name>.partial-<pid>".
  const std::string& tempPath() const { return temp_; }
  const std::string& finalPath() const { return final_; }
  // Renames the temporary file over the target (replacing an older file). Throws on failure.
  void commit();

 private:
  std::string final_, target_, temp_;
  bool committed_ = false;
  int slot_ = -1;  // in the table the signal handler clears
};

}  // namespace zu::tool
