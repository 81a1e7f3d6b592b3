// Replays saved inputs through a fuzz target without libFuzzer, so that the regression inputs
// run in the ordinary test suite: replay_<target> FILE_OR_DIR...
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The fuzz target linked into this program supplies this function. The main function gathers files
// from its arguments, sorts them and passes each one's bytes to the target in turn. The target's
// return value is ignored, so a finding shows as a crash or abort.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void collect(const std::string& path, std::vector<std::string>& files) {
  struct stat st;
  // A path that cannot be examined is skipped without a message.
  if (::stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(path);
    return;
  }
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  // Skipping dot names keeps "." and ".." from recursing endlessly, and leaves out hidden files.
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') collect(path + "/" + e->d_name, files);
  ::closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) collect(argv[i], files);
  // readdir promises no order; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "replay: no input files under the given paths\n");
    return 1;
  }
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("replay %s (%zu bytes)\n", f.c_str(), bytes.size());
    // Flushed before the call so that the input's name is already out if the target aborts.
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
