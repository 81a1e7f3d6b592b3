// An output file written under a temporary name in its target directory and renamed to its
// final name only when complete, so no half-written file ever carries the final name. A
// temporary file is also removed when the process is interrupted (SIGINT, SIGTERM, SIGHUP).
#pragma once

#include <string>

namespace zu::tool {

class PendingFile {
 public:
  // Throws std::runtime_error with one line when the target's directory does not exist or is
  // not a directory, or when the final path is an existing directory.
  explicit PendingFile(const std::string& finalPath);
  // Removes the temporary file unless commit() ran.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Where to write: "<dir>/.<name>.partial-<pid>".
  const std::string& tempPath() const { return temp_; }
  const std::string& finalPath() const { return final_; }
  // Renames the temporary file to the final path (replacing an older file). Throws on failure.
  void commit();

 private:
  std::string final_, temp_;
  bool committed_ = false;
  int slot_ = -1;  // in the table the signal handler clears
};

}  // namespace zu::tool
