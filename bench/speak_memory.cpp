// zu speak's peak memory on long speech: the zu program is run as a child on 1 and on 30 minutes
// of 16 kHz speech, rendering only the last second (--skip) so that the whole clip's speech motion
// is computed but the run stays short. Its peak resident size (wait4's ru_maxrss) is reported,
// and the growth from 1 to 30 minutes divided by the added samples gives the bytes the command
// holds per input sample at its peak. The peer is the samples themselves as float (4 bytes each,
// what the stream runner's C interface takes): the ratio says how far above that floor the
// command's peak lies.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kRate = 16000;
const std::string kDir = "/tmp/zu_bench_speak_memory";

std::string repoRoot() {
  const std::string file = __FILE__;
  return file.substr(0, file.rfind("/bench/"));
}

bool run(const std::string& cmd) { return std::system((cmd + " > /dev/null 2>&1").c_str()) == 0; }

std::string speechFile(int minutes) { return kDir + "/speech" + std::to_string(minutes) + ".wav"; }

void prepare() {
  const std::string kit = "/usr/bin/python3 " + repoRoot() + "/tools/bundlekit/bundlekit.py ";
  bool ok = run("rm -rf " + kDir) && run(kit + kDir + "/bundle --nt 4 --crop 64 --frames 4 --width 160 --height 120 --fca");
  // Voiced-like sound: a 140 Hz tone swept by a 4 Hz envelope, so the speaker mean sees speech.
  for (int minutes : {1, 30})
    ok = ok && run("ffmpeg -v error -y -f lavfi -i \"sine=frequency=140:sample_rate=16000:duration=" +
                   std::to_string(minutes * 60) + "\" -af \"volume=0.6,tremolo=f=4:d=0.8\" -c:a pcm_s16le " +
                   speechFile(minutes));
  if (!ok) {
    std::fprintf(stderr, "bench_speak_memory: the bundle kit or ffmpeg failed\n");
    std::exit(1);
  }
}

// Peak resident kilobytes of one zu speak run over `minutes` of speech; exits on failure.
long peakKb(int minutes) {
  const long frames = long(minutes) * 60 * 25;
  std::vector<std::string> args{ZU_TOOL_PROGRAM, "speak", kDir + "/bundle", speechFile(minutes), kDir + "/out.mp4",
                                "--encoder", kDir + "/bundle/fca_encoder.onnx", "--skip", std::to_string(frames - 25)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_speak_memory: zu speak on %d min failed (status %d)\n", minutes, status);
    std::exit(1);
  }
  return usage.ru_maxrss;
}

std::map<int, long> gPeakKb;

void BM_SpeakPeakMemory(benchmark::State& state) {
  const int minutes = int(state.range(0));
  for (auto _ : state) gPeakKb[minutes] = peakKb(minutes);
  state.counters["peak_MiB"] = double(gPeakKb[minutes]) / 1024.0;
}
BENCHMARK(BM_SpeakPeakMemory)->Arg(1)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  prepare();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (gPeakKb.count(1) && gPeakKb.count(30)) {
    const double addedSamples = double(29 * 60) * kRate;
    const double perSample = double(gPeakKb[30] - gPeakKb[1]) * 1024.0 / addedSamples;
    std::printf("zu speak peak memory: %.2f bytes per input sample (1 -> 30 min: %ld -> %ld KiB); "
                "the float samples alone: 4.00 bytes; ratio %.2f\n",
                perSample, gPeakKb[1], gPeakKb[30], perSample / 4.0);
  }
  benchmark::Shutdown();
  return 0;
}
