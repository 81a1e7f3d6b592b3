// The tool's commands. Each reads its own arguments from argv[2..] and returns the process exit
// code: 0 done, 1 failed (one line "zu: ..." on standard error), 2 bad usage.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zu_director_choice.h"

namespace zu::tool {

int renderCommand(int argc, char** argv);
int speakCommand(int argc, char** argv);
int liveCommand(int argc, char** argv);
int demoCommand(int argc, char** argv);

// Prints the usage text to stdout (help) or stderr; returns 0 or 2 accordingly.
int printUsage(bool help);

// Runs a command body: UsageError becomes "zu <cmd>: <text>" and exit 2, any other exception
// "zu: <text>" and exit 1.
int runGuarded(const char* command, const std::function<int()>& body);

// What the render command does, also used by the demo.
struct RenderJob {
  std::string bundle;
  std::string model = "render";
  std::string mp4;             // empty: no video
  std::string pngDir;          // empty: no pictures
  std::vector<int> pngFrames;  // drive frames written as PNG
  int frames = -1;             // drive frames to render; -1 = the whole table
  int threads = 0;
  std::string ep;
};
// Renders and pastes the drive frames through the C interface with a progress line; throws
// std::runtime_error on failure.
void runRender(const RenderJob& job);

// What the live command does, also used by the demo.
struct LiveJob {
  std::string bundle, engine, audio;
  bool fast = false;
  std::vector<double> interruptAt;  // seconds of the clip
  std::string out;                  // mp4 with sound; empty: none
  std::string pngDir;               // stills of pulled frames; empty: none
  std::vector<int> pngFrames;       // clip frame numbers written as PNG
  int threads = 0;
  DirectorChoice director;          // the per-frame director and its backend
  std::string steadyModel;          // director key of the chunk renderer; "" session default, "-" none
  bool quiet = false;               // no live status line
};
// Runs the session as a host would and prints the summary; throws std::runtime_error on failure.
void runLive(const LiveJob& job);

}  // namespace zu::tool
