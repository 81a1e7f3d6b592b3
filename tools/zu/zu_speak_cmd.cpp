// zu speak: a whole speech file through the offline stream runner into an mp4 with sound.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "zu/zu.h"
#include "zu_args.h"
#include "zu_audio_in.h"
#include "zu_commands.h"
#include "zu_mp4_writer.h"
#include "zu_output_path.h"
#include "zu_pending_file.h"
#include "zu_progress.h"
#include "zu_wait_line.h"

namespace zu::tool {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Destroys the stream on every way out of speakCommand's body, including the throws after a failed
// run.
struct StreamOwner {
  zu_stream* s;
  ~StreamOwner() { zu_stream_destroy(s); }
};

// What the frame callback needs; a failure inside it is kept (it must not cross the C boundary)
// and stops further writing.
struct Delivery {
  // The clock for the run and for the first frame starts in this constructor, so build it right
  // before zu_stream_run. The pointers are borrowed and must outlive the run.
  Delivery(Mp4Writer* w, const Speech* sp, int sk, ProgressLine* p, WaitLine* deltas)
      : writer(w), speech(sp), skip(sk), progress(p), deltasLine(deltas), runStart(Clock::now()) {}
  Mp4Writer* writer;
  const Speech* speech;
  // Clip frames dropped at the start; added to the stream's index to find the matching speech.
  int skip;
  ProgressLine* progress;
  WaitLine* deltasLine;  // shown until the first frame: the deltas of the whole clip come first
  Clock::time_point runStart;
  // Negative until the first frame arrives, which is how onFrame recognises that frame.
  double firstFrameSeconds = -1;
  int frames = 0;
  std::string error;
};

// Called by zu_stream_run for each delivered frame; user is the Delivery built in speakCommand. It
// pairs the picture with its stretch of speech and hands both to the writer.
int onFrame(void* user, int index, const uint8_t* rgb, int, int) {
  auto& d = *static_cast<Delivery*>(user);
  // After a failure later frames are ignored, so the first error is the one reported.
  if (!d.error.empty()) return 0;
  if (d.firstFrameSeconds < 0) {
    d.firstFrameSeconds = secondsSince(d.runStart);
    d.deltasLine->stop();
  }
  try {
    const int per = d.writer->samplesPerFrame();
    // The index restarts at 0 after skipping, but the speech buffer still holds the whole clip.
    // With 640 samples per frame and skip 50, frame 0 starts at sample 32000; if the clip has
    // 32300 samples, n is 300 and the writer gets a short last frame.
    const size_t start = size_t(index + d.skip) * per;
    const size_t total = d.speech->f32.size();
    const int n = start >= total ? 0 : int(std::min<size_t>(per, total - start));
    d.writer->writeFrame(rgb, n > 0 ? d.speech->f32.data() + start : nullptr, n);
    d.frames = index + 1;
    d.progress->update(d.frames);
  } catch (const std::exception& e) {
    // Kept as text and thrown again by speakCommand once the C call has returned.
    d.error = e.what();
  }
  return 0;
}

}  // namespace

int speakCommand(int argc, char** argv) {
  return runGuarded("speak", [&] {
    const CommandLine cl(argc, argv, 2, {{"--encoder", true}, {"--skip", true}, {"--scale", true}, {"--threads", true},
                                             {"--model", true}, {"--ep", true}});
    cl.expectPositional(3, "<bundle> <audio> <out.mp4>");
    const std::string bundle = cl.positional()[0], audio = cl.positional()[1], out = cl.positional()[2];
    if (!cl.has("--encoder")) throw UsageError("needs --encoder <fca-encoder.onnx> (the 8 s speech encoder)");
    const std::string encoder = cl.text("--encoder", "");
    const int skip = cl.integer("--skip", 0, 0, 1 << 30);
    const double scale = cl.number("--scale", 1.0);
    const int threads = cl.integer("--threads", 0, 0, 256);
    const DirectorChoice director = readDirectorChoice(cl);
    requireDirector(bundle, director.model);
    // A missing directory, a device or the output landing on an input fails before any work.
    refuseOutputOverInputs(out, {audio, bundle, encoder});
    { PendingFile probe(out); }

    const auto t0 = Clock::now();
    const Speech speech = readSpeech(audio, SampleKind::Float);
    const double decodeSeconds = secondsSince(t0);
    const int perFrame = kSpeechRate / 25;
    // Rounds up so that a partial last frame counts: at 640 samples per frame, 32300 samples give
    // 51 frames, not 50.
    const long long clipFrames = (long long)(speech.f32.size() + perFrame - 1) / perFrame;
    // This limit also keeps the sample count within int for the cast in the zu_stream_run call.
    if (speech.f32.size() > size_t(1) << 30) throw std::runtime_error(audio + ": too long for one clip");
    // Skipping must leave at least one frame: 51 frames with --skip 51 is refused, as is a clip
    // without samples.
    if (clipFrames - skip < 1)
      throw std::runtime_error(audio + " gives " + std::to_string(clipFrames) + " frames, all of them skipped by --skip " +
                               std::to_string(skip));

    const auto tLoad = Clock::now();
    StreamOwner stream{zu_stream_create_director(bundle.c_str(), encoder.c_str(), director.model.c_str(), threads,
                                                     director.ep.c_str(), unsigned(skip), float(scale))};
    if (stream.s == nullptr) throw std::runtime_error(zu_stream_last_error());
    const double loadSeconds = secondsSince(tLoad);
    const int W = zu_stream_width(stream.s), H = zu_stream_height(stream.s);
    const int expected = int(clipFrames - skip);

    // Opened after the stream because the picture size comes from it. The rate of 25 has to agree
    // with perFrame and with the duration given to the progress line, or sound and counts would
    // drift from the picture.
    Mp4Writer writer(out, Mp4Format{W, H, 25, PixelLayout::Rgb24, true});
    char what[96];
    std::snprintf(what, sizeof what, "computing the speech motion of %.1f s of audio (frames follow)", speech.seconds());
    WaitLine deltasLine(what);
    ProgressLine progress(expected, 1.0 / 25);
    Delivery d(&writer, &speech, skip, &progress, &deltasLine);
    const int got = zu_stream_run(stream.s, speech.f32.data(), int(speech.f32.size()), onFrame, &d);
    // onFrame stops this line at the first frame; this call covers a run that ended without
    // delivering one.
    deltasLine.stop();
    const double runSeconds = secondsSince(d.runStart);
    if (got < 0) {
      // Ends the progress line first, so the error message starts on a line of its own.
      progress.done(d.frames);
      throw std::runtime_error(zu_stream_last_error());
    }
    // Tested before the counts, since a failed write also leaves d.frames short and the count
    // message would hide the real cause.
    if (!d.error.empty()) throw std::runtime_error(d.error);
    if (got != expected || d.frames != expected)
      throw std::runtime_error("the stream delivered " + std::to_string(got) + " frames, expected " +
                               std::to_string(expected));
    // Reached only with a complete clip; on the throws above the writer is destroyed unfinished
    // and no mp4 appears.
    writer.finish();
    progress.done(got);
    const double encodeSeconds = writer.encodeSeconds();
    const double total = decodeSeconds + runSeconds;
    // Media time is the base of the printed real-time factor: 250 frames are 10 s, so 5 s of
    // decoding and running give rtf 0.50. Loading time is reported separately and stays out of it.
    const double media = got / 25.0;
    std::printf("wrote %s: %d frames %dx%d with %.2f s of sound from %s (%d Hz, %d ch); rtf %.2f "
                "(decode %.0f%%, deltas+render+paste %.0f%%, encode %.0f%%; first frame after %.2f s; "
                "bundle and networks loaded in %.2f s)\n",
                out.c_str(), got, W, H, std::max(0.0, speech.seconds() - skip / 25.0), speech.sourceCodec.c_str(),
                speech.sourceRate, speech.sourceChannels, total / media, 100 * decodeSeconds / total,
                100 * (runSeconds - encodeSeconds) / total, 100 * encodeSeconds / total, d.firstFrameSeconds,
                loadSeconds);
    return 0;
  });
}

}  // namespace zu::tool
