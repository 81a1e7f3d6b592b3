// zu: command-line front of the engine core.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "zu/zu.h"
#include "zu_render_cmd.h"

namespace {

int printVersion() {
  std::fputs(zu_system_info(), stdout);
  return 0;
}

int usage(FILE* out) {
  std::fprintf(out,
               "usage: zu --version\n"
               "       zu demo <dir> [--crop N]\n"
               "       zu render <bundle> <out.mp4> [--model KEY] [--frames N] [--threads N] [--ep EP]\n"
               "                 [--png DIR --png-frames a,b,c]\n"
               "  --version   print the library, ONNX Runtime and SIMD target in use\n"
               "  demo        write a drawn-face bundle with the bundle kit into <dir>/bundle, render its drive\n"
               "              table into <dir>/demo.mp4 and write frames 0, 3, 9 and 15 as PNG\n"
               "  render      render a bundle's drive table through the director and the paste compositor\n"
               "              into an H.264 mp4 (director member model_<KEY>.onnx, default KEY render)\n");
  return out == stdout ? 0 : 2;
}

std::vector<int> parseList(const char* s) {
  std::vector<int> v;
  for (const char* p = s; *p;) {
    char* end = nullptr;
    v.push_back(int(std::strtol(p, &end, 10)));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) break;
  }
  return v;
}

int render(int argc, char** argv) {
  if (argc < 4) return usage(stderr);
  zu::tool::RenderJob job;
  job.bundle = argv[2];
  job.mp4 = argv[3];
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--model") job.model = argv[i + 1];
    else if (opt == "--frames") job.frames = std::atoi(argv[i + 1]);
    else if (opt == "--threads") job.threads = std::atoi(argv[i + 1]);
    else if (opt == "--ep") job.ep = argv[i + 1];
    else if (opt == "--png") job.pngDir = argv[i + 1];
    else if (opt == "--png-frames") job.pngFrames = parseList(argv[i + 1]);
    else return usage(stderr);
  }
  return zu::tool::runRender(job);
}

int demo(int argc, char** argv) {
  if (argc < 3) return usage(stderr);
  int crop = 256;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--crop") crop = std::atoi(argv[i + 1]);
    else return usage(stderr);
  }
  return zu::tool::runDemo(argv[2], crop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr);
  av_log_set_level(AV_LOG_WARNING);
  const std::string cmd = argv[1];
  if (cmd == "--version") return printVersion();
  if (cmd == "--help" || cmd == "-h") return usage(stdout);
  if (cmd == "render") return render(argc, argv);
  if (cmd == "demo") return demo(argc, argv);
  std::fprintf(stderr, "zu: unknown command '%s'\n", argv[1]);
  return usage(stderr);
}
