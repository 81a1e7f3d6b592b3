#include "zu_render_cmd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "zu/zu.h"
#include "zu_mp4_writer.h"
#include "zu_png.h"

extern char** environ;

namespace zu::tool {
namespace {

// Runs a program with its arguments as given (no shell), waits, and tells whether it exited 0.
bool runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void progress(int done, int total, double seconds) {
  const int width = 40;
  const int filled = total > 0 ? done * width / total : width;
  std::fprintf(stderr, "\r[%.*s%.*s] %d/%d frames  %.1f fps", filled, "########################################",
               width - filled, "........................................", done, total,
               seconds > 0 ? done / seconds : 0.0);
  if (done == total) std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

struct Context {
  zu_ctx* ctx;
  ~Context() { zu_destroy(ctx); }
};

}  // namespace

int runRender(const RenderJob& job) {
  Context c{zu_create(job.bundle.c_str(), job.model.c_str(), job.threads, job.ep.c_str())};
  if (c.ctx == nullptr) {
    std::fprintf(stderr, "zu: %s\n", zu_last_error());
    return 1;
  }
  const int W = zu_width(c.ctx), H = zu_height(c.ctx);
  const int total = job.frames < 0 ? zu_drive_frames(c.ctx) : std::min(job.frames, zu_drive_frames(c.ctx));
  std::vector<uint8_t> rgba(size_t(W) * H * 4);
  try {
    std::unique_ptr<Mp4Writer> mp4;
    if (!job.mp4.empty()) mp4 = std::make_unique<Mp4Writer>(job.mp4, W, H, 25);
    if (!job.pngDir.empty()) mkdir(job.pngDir.c_str(), 0755);
    const auto t0 = std::chrono::steady_clock::now();
    for (int d = 0; d < total; ++d) {
      if (!zu_render_drive_rgba(c.ctx, d, rgba.data(), rgba.size())) {
        std::fprintf(stderr, "\nzu: drive frame %d: %s\n", d, zu_last_error());
        return 1;
      }
      if (mp4) mp4->write(rgba.data());
      if (!job.pngDir.empty() && std::find(job.pngFrames.begin(), job.pngFrames.end(), d) != job.pngFrames.end()) {
        char name[64];
        std::snprintf(name, sizeof name, "/frame_%04d.png", d);
        writePngRgba(job.pngDir + name, rgba.data(), W, H);
      }
      progress(d + 1, total, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    if (mp4) mp4->finish();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "\nzu: %s\n", e.what());
    return 1;
  }
  if (!job.mp4.empty()) std::printf("wrote %s (%d frames, %dx%d)\n", job.mp4.c_str(), total, W, H);
  if (!job.pngDir.empty()) std::printf("wrote %zu PNG frames to %s\n", job.pngFrames.size(), job.pngDir.c_str());
  return 0;
}

int runDemo(const std::string& dir, int crop) {
  mkdir(dir.c_str(), 0755);
  const std::string bundle = dir + "/bundle";
  // The kit draws the face with its lips traced by a lip template, so the demo serves the lip contour.
  const std::vector<std::string> kit = {"/usr/bin/python3", ZU_BUNDLEKIT, bundle, "--crop", std::to_string(crop),
                                        "--nt", "12", "--frames", "48", "--width", "640", "--height", "480",
                                        "--lip-template"};
  std::string shown;
  for (const std::string& a : kit) shown += (shown.empty() ? "" : " ") + a;
  std::printf("%s\n", shown.c_str());
  if (!runProgram(kit)) {
    std::fprintf(stderr, "zu: the bundle kit failed (it needs /usr/bin/python3 with numpy and onnx, and PIL or the ffmpeg program)\n");
    return 1;
  }
  RenderJob job;
  job.bundle = bundle;
  job.mp4 = dir + "/demo.mp4";
  job.pngDir = dir;
  job.pngFrames = {0, 3, 9, 15};
  return runRender(job);
}

}  // namespace zu::tool
