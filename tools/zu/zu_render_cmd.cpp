// zu render: a bundle's drive table through the director and the paste compositor.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zu/zu.h"
#include "zu_args.h"
#include "zu_commands.h"
#include "zu_mp4_writer.h"
#include "zu_output_path.h"
#include "zu_pending_file.h"
#include "zu_png.h"
#include "zu_progress.h"

namespace zu::tool {
namespace {

// Frees the context however runRender is left, including by a throw in the middle of the frame
// loop.
struct ContextOwner {
  zu_ctx* ctx;
  ~ContextOwner() { zu_destroy(ctx); }
};

// The file name of the picture of drive frame d, with its leading slash.
std::string frameName(int d) {
  // Frame 7 becomes /frame_0007.png; four digits are a minimum, so frame 12345 keeps all five.
  char name[64];
  std::snprintf(name, sizeof name, "/frame_%04d.png", d);
  return name;
}

// Creates the last folder of the path only, so its parent must exist. The second stat is needed
// because the first one also succeeds on a plain file.
void requireDirectory(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0755) != 0)
    throw std::runtime_error("cannot create the picture directory " + dir);
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw std::runtime_error(dir + " is not a directory");
}

}  // namespace

// Checks the output first, then loads the context, validates the requested pictures and renders
// frame by frame into one reused RGBA buffer. A throw before finish() destroys the writer, so no
// mp4 appears under the final name, but pictures already written stay.
void runRender(const RenderJob& job) {
  requireDirector(job.bundle, job.model);
  // A device, a missing directory or the output landing on a bundle member fails before any work.
  if (!job.mp4.empty()) {
    refuseOutputOverInputs(job.mp4, {job.bundle});
    // Creating and at once destroying the pending file proves that the directory is writable; the
    // temporary file is gone again when this block ends.
    PendingFile probe(job.mp4);
  }
  ContextOwner c{zu_create(job.bundle.c_str(), job.model.c_str(), job.threads, job.ep.c_str())};
  if (c.ctx == nullptr) throw std::runtime_error(zu_last_error());
  const int W = zu_width(c.ctx), H = zu_height(c.ctx);
  // A negative count means the whole drive table, and a larger one is cut to the table: 500 asked
  // of 300 gives 300.
  const int total = job.frames < 0 ? zu_drive_frames(c.ctx) : std::min(job.frames, zu_drive_frames(c.ctx));
  // Valid frames run from 0 to total - 1; a later one would never come up in the loop and its
  // picture would be missing without a word.
  for (int f : job.pngFrames)
    if (f >= total)
      throw std::runtime_error("--png-frames asks for frame " + std::to_string(f) + " but only " +
                               std::to_string(total) + " frames are rendered");
  // Widening W first makes the whole product size_t arithmetic, not int.
  std::vector<uint8_t> rgba(size_t(W) * H * 4);
  std::unique_ptr<Mp4Writer> mp4;
  if (!job.mp4.empty()) mp4 = std::make_unique<Mp4Writer>(job.mp4, Mp4Format{W, H, 25, PixelLayout::Rgba, false});
  if (!job.pngDir.empty()) requireDirectory(job.pngDir);
  // Must follow requireDirectory, since outputTarget throws when the folder is missing. Checking
  // each name here stops a picture from replacing a bundle member before any frame is rendered.
  for (int f : job.pngFrames) refuseOutputOverInputs(job.pngDir + frameName(f), {job.bundle});
  // A zero frame duration leaves the real-time factor out of the line.
  ProgressLine progress(total, 0.0);
  for (int d = 0; d < total; ++d) {
    if (!zu_render_drive_rgba(c.ctx, d, rgba.data(), rgba.size()))
      throw std::runtime_error("drive frame " + std::to_string(d) + ": " + zu_last_error());
    if (mp4) mp4->writeFrame(rgba.data(), nullptr, 0);
    if (std::find(job.pngFrames.begin(), job.pngFrames.end(), d) != job.pngFrames.end()) {
      writePng(job.pngDir + frameName(d), rgba.data(), W, H, 4);
    }
    progress.update(d + 1);
  }
  if (mp4) mp4->finish();
  progress.done(total);
  if (mp4) std::printf("wrote %s (%d frames, %dx%d)\n", job.mp4.c_str(), total, W, H);
  if (!job.pngFrames.empty()) std::printf("wrote %zu PNG frames to %s\n", job.pngFrames.size(), job.pngDir.c_str());
}

int renderCommand(int argc, char** argv) {
  return runGuarded("render", [&] {
    const CommandLine cl(argc, argv, 2,
                         {{"--model", true}, {"--frames", true}, {"--threads", true}, {"--ep", true}, {"--png", true},
                          {"--png-frames", true}});
    cl.expectPositional(2, "<bundle> <out.mp4>");
    RenderJob job;
    job.bundle = cl.positional()[0];
    job.mp4 = cl.positional()[1];
    const DirectorChoice director = readDirectorChoice(cl);
    job.model = director.model;
    // The default of -1 reaches runRender as "the whole table".
    job.frames = cl.integer("--frames", -1, 1, 1 << 30);
    job.threads = cl.integer("--threads", 0, 0, 256);
    job.ep = director.ep;
    job.pngDir = cl.text("--png", "");
    job.pngFrames = cl.indexList("--png-frames");
    // The two emptiness tests differ exactly when one option is given without the other.
    if (job.pngDir.empty() != job.pngFrames.empty()) throw UsageError("--png DIR and --png-frames a,b,c go together");
    runRender(job);
    return 0;
  });
}

}  // namespace zu::tool
