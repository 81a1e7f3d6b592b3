// The director's memory arena on the ONNX Runtime road: a burst of renders keeps its working set
// (no page faults per frame once warm), a pause hands it back to the system, and after twenty
// bursts with pauses the resident size is where it was after the first. Each release road is
// told apart by what it does to page faults and to the arena, and all render the same pixels.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sanitizer.h"
#include "render/test_renderer_kit.h"
#include "render/zu_renderer.h"

namespace {

using namespace std::chrono_literals;
using zu::ArenaRelease;
using zu::Renderer;
using zu::test::Loaded;

constexpr long kPage = 4096;
constexpr size_t kCrop = 512;

const Loaded& kit() {
  static const Loaded b(zu::test::sharedKit("--crop 512 --nt 2 --frames 4"));
  return b;
}

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Anonymous resident bytes ("RssAnon"): the heap and the arenas, not the mapped bundle members.
long anonResident() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8)) * 1024;
  return -1;
}

// Renders n frames of the kit's drive table from frame *d on; returns each frame's page faults.
std::vector<long> renderFrames(Renderer& r, int n, int* d, std::vector<float>* lastOutput = nullptr) {
  const Loaded& b = kit();
  std::vector<long> faults;
  for (int k = 0; k < n; ++k) {
    const int si = b.drive.si[size_t(*d)];
    const long f0 = minorFaults();
    const float* out = r.render(&si, b.xs(*d), b.xd(*d), 1);
    faults.push_back(minorFaults() - f0);
    if (lastOutput) lastOutput->assign(out, out + 3 * kCrop * kCrop);
    *d = (*d + 1) % b.drive.n;
  }
  return faults;
}

// Waits until the renderer has handed its arena back after `count` pauses; false after 10 s.
bool waitForReleases(const Renderer& r, int64_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (r.arenaReleasesAfterPause() < count)
    if (std::chrono::steady_clock::now() > until) return false;
    else std::this_thread::sleep_for(2ms);
  return true;
}

TEST(DirectorArena, TwentyBurstsWithPausesKeepTheResidentSizeBounded) {
  const Loaded& b = kit();
  Renderer r(b.manifest, *b.identity, "render", 2, "");
  r.setArenaRelease(ArenaRelease::kAfterPause, 50ms);
  int d = 0;
  renderFrames(r, 3, &d);
  ASSERT_TRUE(waitForReleases(r, 1));
  const zu::ArenaUse rest = r.arenaUse();
  const long workingSet = long(rest.peakInUseBytes - rest.inUseBytes);
  ASSERT_GT(workingSet, 8L << 20) << "the kit's director should need more than 8 MiB per run";
  const long anonAtRest = anonResident();
  std::printf("working set %.1f MiB, arena at rest %.1f MiB, anonymous resident after the first burst %.1f MiB\n",
              workingSet / 1048576.0, rest.heldBytes / 1048576.0, anonAtRest / 1048576.0);

  long anonPeakAfterPause = 0;
  for (int burst = 1; burst <= 20; ++burst) {
    const std::vector<long> faults = renderFrames(r, 3, &d);
    const long anonInBurst = anonResident();
    EXPECT_GE(r.arenaUse().heldBytes, rest.heldBytes + workingSet * 9 / 10) << "burst " << burst << ": working set not held";
    ASSERT_TRUE(waitForReleases(r, burst + 1)) << "burst " << burst << ": no release after the pause";
    const zu::ArenaUse after = r.arenaUse();
    EXPECT_LE(after.heldBytes, rest.heldBytes) << "burst " << burst << ": free regions kept after the pause";
    if (zu::testcommon::kUnderAddressSanitizer) continue;
    const long anonAfterPause = anonResident();
    anonPeakAfterPause = std::max(anonPeakAfterPause, anonAfterPause);
    // Frames after the first of a burst find the working set resident: a refault would cost one
    // fault per page of it.
    for (size_t k = 1; k < faults.size(); ++k)
      EXPECT_LT(faults[k], workingSet / kPage / 10) << "burst " << burst << " frame " << k << " faulted its arena in";
    EXPECT_GE(anonInBurst - anonAfterPause, workingSet / 2) << "burst " << burst << ": the pause handed nothing back";
    EXPECT_LE(anonAfterPause, anonAtRest + anonAtRest / 10) << "burst " << burst;
  }
  if (!zu::testcommon::kUnderAddressSanitizer)
    std::printf("anonymous resident after the pauses of 20 bursts: at most %.1f MiB (bound %.1f MiB)\n",
                anonPeakAfterPause / 1048576.0, (anonAtRest + anonAtRest / 10) / 1048576.0);
}

struct RoadCase {
  const char* name;
  ArenaRelease when;
  bool releasesEveryRun;
  bool handsBackAfterPause;
};

class DirectorArenaRoads : public ::testing::TestWithParam<RoadCase> {};

TEST_P(DirectorArenaRoads, FaultsAndHandsBackAsTheRoadSays) {
  const RoadCase& c = GetParam();
  const Loaded& b = kit();
  Renderer r(b.manifest, *b.identity, "render", 2, "");
  r.setArenaRelease(c.when, 50ms);
  int d = 0;
  std::vector<float> output;
  const std::vector<long> faults = renderFrames(r, 4, &d, &output);
  const zu::ArenaUse inBurst = r.arenaUse();
  // A loaded machine may stall the burst past the pause; the release that counts is one after it.
  const int64_t releasedInBurst = r.arenaReleasesAfterPause();
  const long workingSet = long(inBurst.peakInUseBytes - inBurst.inUseBytes);
  ASSERT_GT(workingSet, 8L << 20);
  if (c.when == ArenaRelease::kAfterPause)
    ASSERT_TRUE(waitForReleases(r, releasedInBurst + 1));
  else
    std::this_thread::sleep_for(200ms);
  const zu::ArenaUse after = r.arenaUse();
  if (c.handsBackAfterPause)
    EXPECT_LE(after.heldBytes, after.inUseBytes + (1L << 20));
  else
    EXPECT_GE(after.heldBytes, after.inUseBytes + workingSet);
  // Between two runs of a burst the arena either holds its working set (and a warm frame finds it
  // resident) or has handed it back. Whether a frame then faults it in again depends on where the
  // C library puts a block of that size, so only the held bytes are checked for that road.
  if (c.releasesEveryRun) {
    EXPECT_LE(inBurst.heldBytes, inBurst.inUseBytes + (1L << 20));
  } else {
    EXPECT_GE(inBurst.heldBytes, inBurst.inUseBytes + workingSet * 9 / 10);
    if (!zu::testcommon::kUnderAddressSanitizer)
      for (size_t k = 2; k < faults.size(); ++k) {
        EXPECT_LT(faults[k], workingSet / kPage / 10) << "frame " << k;
      }
  }

  // Every road renders the same pixels as the one that never releases.
  static std::vector<float> reference;
  Renderer keep(b.manifest, *b.identity, "render", 2, "");
  keep.setArenaRelease(ArenaRelease::kNever);
  int d2 = 0;
  renderFrames(keep, 4, &d2, &reference);
  EXPECT_EQ(output, reference);
}

INSTANTIATE_TEST_SUITE_P(Roads, DirectorArenaRoads,
                         ::testing::Values(RoadCase{"AfterEachRun", ArenaRelease::kAfterEachRun, true, true},
                                           RoadCase{"AfterPause", ArenaRelease::kAfterPause, false, true},
                                           RoadCase{"Never", ArenaRelease::kNever, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
