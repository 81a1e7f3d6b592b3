// The tool's usage text and the guard every command body runs in.
#include <cstdio>
#include <exception>

#include "zu_args.h"
#include "zu_commands.h"

namespace zu::tool {

// The returned value doubles as a status, so a caller can print and return in one step: true
// prints to stdout and gives 0, false prints to stderr and gives 2.
int printUsage(bool help) {
  // Help that was asked for is normal output and can be piped; after a mistake the text stays out
  // of stdout.
  FILE* out = help ? stdout : stderr;
  // fputs writes the text as it stands, so a percent sign added here needs no escaping. The
  // adjacent literals join into one string, so each row must carry its own \n.
  std::fputs(
      "usage: zu --version\n"
      "       zu demo <dir> [--crop N]\n"
      "       zu render <bundle> <out.mp4> [--model KEY] [--ep EP] [--frames N] [--threads N]\n"
      "                 [--png DIR --png-frames a,b,c]\n"
      "       zu speak <bundle> <audio> <out.mp4> --encoder <fca-encoder.onnx> [--skip N] [--scale S]\n"
      "                 [--model KEY] [--ep EP] [--threads N]\n"
      "       zu live <bundle> <engine-dir> <audio> [--fast] [--interrupt-at t1,t2] [--out clip.mp4]\n"
      "                 [--png DIR --png-frames a,b,c] [--model KEY] [--ep EP] [--steady-model KEY|-]\n"
      "                 [--threads N]\n"
      "  --model KEY the director member model_<KEY>.onnx of the bundle (default render)\n"
      "  --ep EP     the backend the director runs on: cpu (ONNX Runtime, the default), neon (the native\n"
      "              fp16 backend, crop-512 m4b directors), coreml, coreml:cpu, coreml:gpu, coreml:ane\n"
      "  --version   print the library, ONNX Runtime and SIMD target in use\n"
      "  demo        write a drawn-face bundle, a speech clip (espeak-ng) and an a2x engine with the kit\n"
      "              into <dir>; render the drive table into demo.mp4 (stills frame_*.png) and run the\n"
      "              real-time session on the speech into talking.mp4 with sound (stills talk_*.png)\n"
      "  render      render a bundle's drive table through the director and the paste compositor\n"
      "              into an H.264 mp4\n"
      "  speak       render a whole speech file (any format FFmpeg reads) through the offline stream\n"
      "              runner into an mp4 with the speech as AAC sound, in sync; --skip drops leading\n"
      "              frames, --scale multiplies the motion\n"
      "  live        run the real-time session as a host would: push the speech in 20 ms packets at\n"
      "              real-time pace (--fast: as fast as the session goes), pull frames at 25 fps,\n"
      "              interrupt at the given clip times; print a live status line and a summary;\n"
      "              --out writes the pulled frames with the speech in sync; --steady-model names the\n"
      "              batch director of the chunk renderer (default b24_fp32, - for none)\n",
      out);
  // The 2 matches what runGuarded returns for a UsageError.
  return help ? 0 : 2;
}

// Passes the body's own result through unchanged and turns exceptions into a message and a status.
// Something thrown that is neither a UsageError nor a std::exception still propagates to the
// caller.
int runGuarded(const char* command, const std::function<int()>& body) {
  try {
    return body();
  } catch (const UsageError& e) {
    // Handlers are tried in order, so this one must stay ahead of the std::exception handler,
    // which would also match a UsageError derived from it. With command "render" and the message
    // "bad value" it prints "zu render: bad value (zu --help shows the usage)".
    std::fprintf(stderr, "zu %s: %s (zu --help shows the usage)\n", command, e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zu: %s\n", e.what());
    // 1 marks a failure while running, as distinct from 2 for wrong usage.
    return 1;
  }
}

}  // namespace zu::tool
