// zu: command-line front of the engine core.
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "zu/zu.h"
#include "zu_commands.h"

int main(int argc, char** argv) {
  if (argc < 2) return zu::tool::printUsage(false);
  // FFmpeg's own lines stay quiet: every failure reaches the user as one line of the tool.
  av_log_set_level(AV_LOG_FATAL);
  const std::string cmd = argv[1];
  if (cmd == "--version") {
    if (argc != 2) return zu::tool::printUsage(false);
    std::fputs(zu_system_info(), stdout);
    return 0;
  }
  if (cmd == "--help" || cmd == "-h") return zu::tool::printUsage(true);
  if (cmd == "render") return zu::tool::renderCommand(argc, argv);
  if (cmd == "speak") return zu::tool::speakCommand(argc, argv);
  if (cmd == "live") return zu::tool::liveCommand(argc, argv);
  if (cmd == "demo") return zu::tool::demoCommand(argc, argv);
  std::fprintf(stderr, "zu: unknown command '%s'\n", argv[1]);
  return zu::tool::printUsage(false);
}
