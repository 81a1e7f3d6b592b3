// zu demo: the engine's main job on a bundle the kit draws, end to end.
#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "zu_args.h"
#include "zu_commands.h"
#include "zu_spawn.h"

namespace zu::tool {
namespace {

constexpr const char* kSentence =
    "Hello! I am the demo face of zu core. I turn your speech into video, one frame at a time.";

void runStep(const std::vector<std::string>& args, const std::string& failure) {
  std::printf("%s\n", shownCommand(args).c_str());
  std::fflush(stdout);
  if (!runProgram(args)) throw std::runtime_error(failure);
}

}  // namespace

int demoCommand(int argc, char** argv) {
  return runGuarded("demo", [&] {
    const CommandLine cl(argc, argv, 2, {{"--crop", true}});
    cl.expectPositional(1, "<dir>");
    const std::string dir = cl.positional()[0];
    const int crop = cl.integer("--crop", 256, 64, 1024);
    if (crop % 64) throw UsageError("--crop must be a multiple of 64");
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("cannot create " + dir);

    const std::string bundle = dir + "/bundle", engine = dir + "/engine", speech = dir + "/speech.wav";
    const std::string nt = "12";
    // The kit draws the face with its lips traced by a lip template, so the demo serves the lip
    // contour; it also writes the FCA networks for `zu speak`.
    runStep({"/usr/bin/python3", ZU_BUNDLEKIT, bundle, "--crop", std::to_string(crop), "--nt", nt, "--frames", "48",
             "--width", "640", "--height", "480", "--lip-template", "--fca"},
            "the bundle kit failed (it needs /usr/bin/python3 with numpy and onnx, and PIL or the ffmpeg program)");
    runStep({"/usr/bin/python3", ZU_A2XKIT, "engine", engine, "--nt", nt, "--kit-face"},
            "the a2x engine kit failed (it needs /usr/bin/python3 with numpy and onnx)");
    runStep({"/usr/bin/python3", ZU_A2XKIT, "w2v", engine, "--pair", "new"}, "the speech encoder kit failed");
    runStep({"espeak-ng", "-w", speech, kSentence},
            "espeak-ng could not write the speech clip (is the espeak-ng package installed?)");

    RenderJob render;
    render.bundle = bundle;
    render.mp4 = dir + "/demo.mp4";
    render.pngDir = dir;
    render.pngFrames = {0, 3, 9, 15};
    runRender(render);

    LiveJob live;
    live.bundle = bundle;
    live.engine = engine;
    live.audio = speech;
    live.fast = true;
    live.steadyModel = "-";  // the kit bundle has one director of batch 1: every frame renders alone
    live.out = dir + "/talking.mp4";
    live.pngDir = dir;
    live.pngFrames = {0, 30, 45, 60, 75};
    std::printf("zu live %s %s %s --fast --steady-model - --out %s --png %s "
                "--png-frames 0,30,45,60,75\n", bundle.c_str(),
                engine.c_str(), speech.c_str(), live.out.c_str(), dir.c_str());
    std::fflush(stdout);
    runLive(live);
    std::printf("demo: %s holds demo.mp4 (drive table), talking.mp4 (the session speaking %s, with sound), "
                "frame_*.png and talk_*.png\n",
                dir.c_str(), speech.c_str());
    return 0;
  });
}

}  // namespace zu::tool
