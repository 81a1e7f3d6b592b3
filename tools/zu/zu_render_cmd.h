// The tool's render commands: a bundle's drive table through the director and the compositor.
#pragma once

#include <string>
#include <vector>

namespace zu::tool {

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

// Renders and pastes the drive frames through the C interface; prints a progress bar. Returns
// the process exit code.
int runRender(const RenderJob& job);

// Writes a bundle with the bundle kit into dir + "/bundle" and renders it into dir + "/demo.mp4"
// and a few PNG frames. Returns the process exit code.
int runDemo(const std::string& dir, int crop);

}  // namespace zu::tool
