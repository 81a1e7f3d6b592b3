// Counting this process's threads and open descriptors.
#pragma once

#include <dirent.h>

namespace zu::testcommon {

// Entries of a /proc/self directory: "/proc/self/task" (threads) or "/proc/self/fd" (open
// descriptors); -1 when it cannot be read.
inline int procEntryCount(const char* path) {
  DIR* dir = opendir(path);
  if (!dir) return -1;
  int count = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

inline int processThreadCount() { return procEntryCount("/proc/self/task"); }

}  // namespace zu::testcommon
