/*
 * Checks how a path to an IMX container, or to the directory it unpacks into, is turned into a
 * usable bundle directory on disk. The tests pack containers in memory, write them to a temporary
 * directory, resolve them, and compare the resulting directory, the marker file beside it and the
 * text on standard error. That text tells whether an unwrap ran: it is expected to be empty when
 * an existing unwrap is reused. Further tests cover where the unwrap is placed, damaged
 * containers, refused member names, and several threads resolving one container.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bundle/bundle_fixture.h"
#include "bundle/zu_expand.h"
#include "bundle/zu_imx.h"
#include "bundle/zu_manifest.h"
#include "common/error_of.h"

using zu::testing::BundleOptions;
using zu::testing::EnvGuard;
using zu::testing::ImxMember;
using zu::testing::TempDir;
using zu::testing::imxContainer;
using zu::testing::pathExists;
using zu::testing::readFile;
using zu::testing::writeFile;

namespace {

using zu::testcommon::errorOf;

// Runs f and returns what it wrote to standard error.
std::string stderrOf(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  // googletest allows one stderr capture at a time, so f must not start another. It also has to
  // return normally for the capture to be closed.
  f();
  return ::testing::internal::GetCapturedStderr();
}

// Goes through a real directory: the default fixture bundle is written to disk and then collected
// as members, so a container packed from them holds a manifest that loadManifest accepts.
std::vector<ImxMember> fixtureBundleMembers() {
  TempDir src;
  zu::testing::makeBundle(src.path(), BundleOptions());
  return zu::testing::membersOfDir(src.path());
}

// Rebuilds the marker from the container's metadata: base name, size in bytes, modification time
// in nanoseconds and inode. For x.imx with 100 bytes, inode 7 and a time of 2 s plus 5 ns, the
// text is "imx-unwrapped.v2 x.imx 100 2000000005 7". The file is examined at the time of the call,
// so call this after the last change to the container.
std::string expectedMarker(const std::string& container) {
  struct stat st;
  EXPECT_EQ(::lstat(container.c_str(), &st), 0);
  // Seconds are widened before the multiplication: 1000000000 s becomes 10^18, which needs 64
  // bits.
  const long long ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is taken as the
  // name.
  std::string base = container.substr(container.rfind('/') + 1);
  return "imx-unwrapped.v2 " + base + " " + std::to_string((long long)st.st_size) + " " + std::to_string(ns) + " " +
         std::to_string((unsigned long long)st.st_ino);
}

// Sets a whole-second time, so a test can change what the marker records without waiting for the
// clock. The function must stay void because ASSERT_EQ returns from it on failure.
void setMtime(const std::string& path, long sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// The two empty fields leave the offset and the size in the TOC as imxContainer computes them. The
// damaged-container cases fill them in to make the TOC lie.
ImxMember member(const std::string& name, const std::string& payload) { return {name, payload, {}, {}}; }

// Clears ZU_IMX_UNWRAP_ROOT for every test of this file unless a test sets it itself.
class Imx : public ::testing::Test {
 protected:
  EnvGuard root_{"ZU_IMX_UNWRAP_ROOT", std::nullopt};
  TempDir t_;
};

}  // namespace

// loadManifest gets the container path rather than the directory, so this covers the whole way
// from unwrapping to a parsed manifest. The checks on the marker and on the .part file describe
// the state after the load has finished.
TEST_F(Imx, UnwrapsBesideTheContainerAndWritesTheMarkerLast) {
  const std::vector<ImxMember> members = fixtureBundleMembers();
  const std::string container = t_ / "clip.zubundle.imx";
  writeFile(container, imxContainer(members));
  zu::Manifest m;
  const std::string log = stderrOf([&] { m = zu::loadManifest(container); });
  const std::string dir = t_ / "clip.zubundle";
  EXPECT_EQ(m.dir, dir);
  EXPECT_EQ(m.NT, 3);
  EXPECT_EQ(log, "[zu] unwrapped " + container + " -> " + dir + "\n");
  for (const ImxMember& e : members) EXPECT_EQ(readFile(dir + "/" + e.name), e.payload) << e.name;
  EXPECT_EQ(readFile(dir + ".imx_unwrapped"), expectedMarker(container));
  EXPECT_FALSE(pathExists(dir + "/manifest.json.part"));
}

// The first request uses the directory name while that directory does not exist yet, so the
// resolver has to find the container by adding ".imx" to the name.
TEST_F(Imx, BundleNameFindsItsContainerAndReusesTheUnwrap) {
  const std::string container = t_ / "x.zubundle.imx";
  writeFile(container, imxContainer(fixtureBundleMembers()));
  const std::string dir = t_ / "x.zubundle";
  std::string first;
  EXPECT_NE(stderrOf([&] { first = zu::resolveBundlePath(dir); }), "");
  EXPECT_EQ(first, dir);
  // A second call, by either name, touches nothing: a file planted in the unwrap survives.
  writeFile(dir + "/planted", "p");
  // The form with a trailing slash must come back without it. The empty log shows that no unwrap
  // ran.
  for (const std::string& asked : {dir, dir + "/", container}) {
    std::string again;
    EXPECT_EQ(stderrOf([&] { again = zu::resolveBundlePath(asked); }), "") << asked;
    EXPECT_EQ(again, dir);
  }
  EXPECT_TRUE(pathExists(dir + "/planted"));
}

TEST_F(Imx, ChangedContainerIsUnwrappedAgain) {
  const std::string container = t_ / "x.zubundle.imx";
  writeFile(container, imxContainer({member("manifest.json", "{}"), member("a.bin", "old")}));
  const std::string dir = zu::resolveBundlePath(container);
  // The planted file is the probe: a rebuild has to start from an empty directory, so the file
  // must be gone afterwards.
  writeFile(dir + "/planted", "p");
  setMtime(container, 1000000000);  // same content, new modification time
  // Asked by directory name on purpose: a marker that no longer fits must be noticed through this
  // name too.
  EXPECT_NE(stderrOf([&] { zu::resolveBundlePath(dir); }), "");
  EXPECT_FALSE(pathExists(dir + "/planted"));
  writeFile(container, imxContainer({member("manifest.json", "{}"), member("b.bin", "new")}));
  // Set explicitly, one second later than before, so the recorded time differs however coarse the
  // file system's timestamps are.
  setMtime(container, 1000000001);
  zu::resolveBundlePath(container);
  // a.bin was in the old container only. Writing the new members over the old directory would have
  // left it there.
  EXPECT_FALSE(pathExists(dir + "/a.bin"));
  EXPECT_EQ(readFile(dir + "/b.bin"), "new");
  EXPECT_EQ(readFile(dir + ".imx_unwrapped"), expectedMarker(container));
}

TEST_F(Imx, IncompleteOrForeignMarkerMeansRebuild) {
  const std::string container = t_ / "c.imx";
  writeFile(container, imxContainer({member("m.bin", "payload")}));
  const std::string dir = zu::resolveBundlePath(container);
  const std::string marker = dir + ".imx_unwrapped";
  struct Case {
    const char* what;
    std::function<void()> damage;
    // Whether the damage forces a new unwrap. It decides the expected log, the fate of stale.part
    // and the marker text.
    bool rebuilt;
  } cases[] = {
      {"marker missing (unwrap interrupted before it)", [&] { ::unlink(marker.c_str()); }, true},
      {"marker of another container", [&] { writeFile(marker, "imx-unwrapped.v2 other.imx 1 2 3"); }, true},
      {"marker with blanks around the right text",
       [&] { writeFile(marker, " \t\n" + expectedMarker(container) + "\r\n"); }, false},
      {"unwrap directory replaced by a file",
       [&] {
         // The directory has to go first, since a file cannot be created under a name that a
         // directory holds.
         zu::testcommon::removeTree(dir);
         writeFile(dir, "not a directory");
       },
       true},
  };
  // The cases share one unwrap and run in order, each starting from what the previous one left.
  // The fourth therefore meets a marker whose text is still right inside its blanks, so the
  // rebuild there is caused by the missing directory alone.
  for (const Case& c : cases) {
    // Written before the damage, because the last case turns dir into a file and nothing could be
    // created below it.
    writeFile(dir + "/stale.part", "left by an interrupted copy");
    c.damage();
    const std::string log = stderrOf([&] { EXPECT_EQ(zu::resolveBundlePath(container), dir); });
    EXPECT_EQ(!log.empty(), c.rebuilt) << c.what;
    EXPECT_EQ(pathExists(dir + "/stale.part"), !c.rebuilt) << c.what;
    EXPECT_EQ(readFile(dir + "/m.bin"), "payload") << c.what;
    // On reuse the marker keeps its blanks byte for byte, so the resolver must ignore them when
    // comparing and must not rewrite the file.
    EXPECT_EQ(readFile(marker), c.rebuilt ? expectedMarker(container) : " \t\n" + expectedMarker(container) + "\r\n")
        << c.what;
  }
}

// In this table only a version 2 container changes the answer. Everything else comes back exactly
// as asked, including the empty string, a missing path and the trailing slash of "plain/".
TEST_F(Imx, PathResolutionCases) {
  zu::testing::makeDirs(t_ / "plain");  // no manifest, no marker
  writeFile(t_ / "bare", imxContainer({member("k.bin", "K")}));
  // Three bytes end before the 8-byte header is complete, so the .imx extension alone must not be
  // enough.
  writeFile(t_ / "notimx.imx", "IMX");
  writeFile(t_ / "v3.imx", imxContainer({member("k.bin", "K")}, 3));
  struct Case {
    std::string asked;
    std::string expected;
  } cases[] = {
      {"", ""},
      {t_ / "plain", t_ / "plain"},
      {t_ / "plain/", t_ / "plain/"},
      {t_ / "missing", t_ / "missing"},
      {t_ / "bare", t_ / "bare.zubundle"},  // a container without the extension
      {t_ / "notimx.imx", t_ / "notimx.imx"},
      {t_ / "v3.imx", t_ / "v3.imx"},  // not an IMX v2 file: left to the manifest reader to refuse
  };
  for (const Case& c : cases) {
    std::string got;
    stderrOf([&] { got = zu::resolveBundlePath(c.asked); });
    EXPECT_EQ(got, c.expected) << c.asked;
  }
  // Has to follow the loop, since the "bare" case is what unwraps this container.
  EXPECT_EQ(readFile(t_ / "bare.zubundle/k.bin"), "K");
  EXPECT_FALSE(zu::isImxV2File(t_ / "plain"));
  EXPECT_FALSE(zu::isImxV2File(""));
  EXPECT_TRUE(zu::isImxV2File(t_ / "bare"));
}

// The test creates none of these paths: the location must follow from the text and the environment
// alone. For "/a/b/clip.zubundle.imx///" the slashes go first, then ".imx", and ".zubundle" is not
// added a second time. An empty root counts as unset, while a root of "/" still means the root
// directory.
TEST_F(Imx, UnwrapLocations) {
  struct Case {
    std::optional<std::string> root;
    std::string container;
    std::string dir;
  } cases[] = {
      {std::nullopt, "/a/b/clip.imx", "/a/b/clip.zubundle"},
      {std::nullopt, "/a/b/clip.zubundle.imx", "/a/b/clip.zubundle"},
      {std::nullopt, "/a/b/clip.zubundle.imx///", "/a/b/clip.zubundle"},
      {std::nullopt, "clip.imx", "./clip.zubundle"},
      {std::nullopt, "/clip.imx", "/clip.zubundle"},
      {std::nullopt, "/a/clip", "/a/clip.zubundle"},
      {"", "/a/clip.imx", "/a/clip.zubundle"},
      {"/tmp/u///", "/a/clip.imx", "/tmp/u/clip.zubundle"},
      {"/", "/a/clip.imx", "/clip.zubundle"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the location is computed under that row's value; nullopt stands
    // for an unset variable.
    EnvGuard env("ZU_IMX_UNWRAP_ROOT", c.root);
    const zu::imx::UnwrapLocation loc = zu::imx::unwrapLocation(c.container);
    EXPECT_EQ(loc.dir, c.dir) << c.container;
    EXPECT_EQ(loc.marker, c.dir + ".imx_unwrapped") << c.container;
  }
}

// Nothing here creates roots/u, so the unwrap has to make the missing parent directories itself.
TEST_F(Imx, UnwrapRootOverride) {
  const std::string container = t_ / "src/clip.imx";
  writeFile(container, imxContainer({member("k.bin", "K")}));
  EnvGuard env("ZU_IMX_UNWRAP_ROOT", (t_ / "roots/u") + "///");
  std::string dir;
  stderrOf([&] { dir = zu::resolveBundlePath(container); });
  EXPECT_EQ(dir, t_ / "roots/u/clip.zubundle");
  EXPECT_EQ(readFile(dir + "/k.bin"), "K");
  EXPECT_TRUE(pathExists(t_ / "roots/u/clip.zubundle.imx_unwrapped"));
  // The override replaces the default place and does not add to it, so nothing may appear beside
  // the container.
  EXPECT_FALSE(pathExists(t_ / "src/clip.zubundle"));
}

TEST_F(Imx, DamagedContainersAreRefused) {
  const std::string good = imxContainer({member("first.bin", "12345"), member("second.bin", "abc")});
  // The cuts follow the layout below. cut(36) keeps one of the two length bytes that start at 35,
  // cut(14) keeps four of the nine name bytes that start at 10, and 8 + 2 + 9 + 15 = 34 ends one
  // byte short of the first member's 16 bytes of offsets.
  auto cut = [&](size_t n) { return good.substr(0, n); };
  // Layout of good: 8 header, TOC "first.bin" at 8 (2 + 9 + 16), "second.bin" at 35 (2 + 10 + 16), payloads at 63.
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // after "$F"
  } cases[] = {
      {"shorter than the header", cut(7), ": not an IMX\\0 container"},
      {"wrong magic", "IMY" + good.substr(3), ": not an IMX\\0 container"},
      {"version 3", imxContainer({member("a", "b")}, 3), ": unsupported IMX container version 3"},
      {"version 1", imxContainer({member("a", "b")}, 1), ": unsupported IMX container version 1"},
      {"TOC cut before a name length", cut(8), ": truncated TOC at member 0"},
      {"TOC cut inside the second name length", cut(36), ": truncated TOC at member 1"},
      {"TOC cut inside a name", cut(14), ": truncated member name at 0"},
      {"TOC cut inside offsets", cut(8 + 2 + 9 + 15), ": truncated TOC offsets at member first.bin"},
      {"payload cut", cut(good.size() - 1), ": truncated payload for member second.bin"},
      {"payload beyond the end",
       imxContainer({ImxMember{"x.bin", "abc", uint64_t(1) << 40, std::nullopt}}),
       ": truncated payload for member x.bin"},
      {"size beyond the end", imxContainer({ImxMember{"x.bin", "abc", std::nullopt, uint64_t(4)}}),
       ": truncated payload for member x.bin"},
      {"offset not seekable", imxContainer({ImxMember{"x.bin", "abc", ~uint64_t(0), std::nullopt}}),
       ": cannot seek to member x.bin"},
  };
  // The last three rows keep the payload whole and falsify the TOC. An offset of 2^40 can be
  // sought but has no data behind it, while an offset of all ones does not fit a signed file
  // offset, so the seek itself fails. A size of 4 asks for one byte more than the file holds.
  for (const Case& c : cases) {
    TempDir t;
    const std::string f = t / "c.imx";
    writeFile(f, c.bytes);
    // unwrapOnce is called directly because resolveBundlePath returns a file unchanged when it is
    // not a version 2 container, so the header rows would raise no error there.
    EXPECT_EQ(errorOf([&] { zu::imx::unwrapOnce(f); }), f + c.message) << c.what;
    // A marker left here would make a later call take the partial directory for a finished unwrap.
    EXPECT_FALSE(pathExists(t / "c.zubundle.imx_unwrapped")) << c.what;
  }
}

TEST_F(Imx, UnsafeMemberNamesAreRefusedAndNothingEscapes) {
  struct Case {
    // "a..b" shows that two dots are refused anywhere in a name, not only as a whole path part.
    // The name with a NUL is built with an explicit length, since a plain literal would end at
    // that byte.
    std::string name;
  } cases[] = {{"/abs.bin"},      {"\\evil.bin"},    {"../escape.bin"},     {"sub/../../escape.bin"},
               {"a..b"},          {".."},            {std::string("x\0y", 3)}, {""},
               {"sub/.."},        {"//double"}};
  for (const Case& c : cases) {
    TempDir t;
    // The extra level "box" keeps an escape observable: from box/c.zubundle, both "../escape.bin"
    // and "sub/../../escape.bin" would land at box/escape.bin, inside the temporary directory.
    const std::string f = t / "box/c.imx";
    // The refused member sits between two good ones to show how far the unwrap gets: names are
    // checked as each member is reached, not all in advance.
    writeFile(f, imxContainer({member("before.bin", "B"), member(c.name, "EVIL"), member("after.bin", "A")}));
    std::string shown = c.name;
    // The message shows a NUL byte as the two characters \0, so the expected text is changed the
    // same way.
    if (shown.find('\0') != std::string::npos) shown.replace(shown.find('\0'), 1, "\\0");
    EXPECT_EQ(errorOf([&] { zu::resolveBundlePath(f); }), f + ": refusing unsafe member name '" + shown + "'");
    const std::string dir = t / "box/c.zubundle";
    EXPECT_EQ(readFile(dir + "/before.bin"), "B");  // members before the refusal are on disk...
    EXPECT_FALSE(pathExists(dir + "/after.bin"));
    EXPECT_FALSE(pathExists(dir + ".imx_unwrapped"));  // ...but the unwrap never looks finished
    EXPECT_FALSE(pathExists(t / "escape.bin"));
    EXPECT_FALSE(pathExists(t / "box/escape.bin"));
    EXPECT_FALSE(pathExists("/abs.bin"));
  }
}

// A backslash is refused only at the start of a name. Elsewhere it is an ordinary character, so
// "a\b.bin" becomes one file and no directory "a".
TEST_F(Imx, AwkwardButSafeNames) {
  const std::string f = t_ / "c.imx";
  writeFile(f, imxContainer({member("a\\b.bin", "backslash"), member("deep/er/x.f32", "nested"),
                             member("empty.bin", ""), member("./dot.bin", "dot")}));
  const std::string dir = zu::resolveBundlePath(f);
  EXPECT_EQ(readFile(dir + "/a\\b.bin"), "backslash");
  EXPECT_EQ(readFile(dir + "/deep/er/x.f32"), "nested");
  EXPECT_EQ(readFile(dir + "/empty.bin"), "");
  EXPECT_EQ(readFile(dir + "/dot.bin"), "dot");
}

TEST_F(Imx, SyntheticManifestIsNotWritten) {
  // Carries the synthetic marker text near its start, so expecting this manifest on disk shows
  // that its size alone settles the matter.
  const std::string big = "{\"_imx_synthetic_manifest\": true, \"pad\": \"" + std::string(5 * 1048576, 'p') + "\"}";
  struct Case {
    const char* what;
    // The member under test, whatever its name: the last row puts notes.json here, to show that
    // the marker text matters in manifest.json only.
    ImxMember manifest;
    bool written;
  } cases[] = {
      {"synthetic", member("manifest.json", "{\"_imx_synthetic_manifest\": 1}"), false},
      {"ordinary", member("manifest.json", "{\"format\": \"zu-bundle-v0\"}"), true},
      {"5 MiB is written whatever it holds", member("manifest.json", big), true},
      {"marker string in another member", member("notes.json", "_imx_synthetic_manifest"), true},
  };
  for (const Case& c : cases) {
    TempDir t;
    const std::string f = t / "c.imx";
    writeFile(f, imxContainer({c.manifest, member("k.bin", "K")}));
    const std::string dir = zu::resolveBundlePath(f);
    EXPECT_EQ(pathExists(dir + "/" + c.manifest.name), c.written) << c.what;
    if (c.written) {
      EXPECT_EQ(readFile(dir + "/" + c.manifest.name), c.manifest.payload) << c.what;
    }
    EXPECT_EQ(readFile(dir + "/k.bin"), "K") << c.what;
  }
}

TEST_F(Imx, ContainerNamedLikeItsUnwrapIsNeverDeleted) {
  // A container without the extension whose name already ends in ".zubundle" would unwrap onto itself.
  const std::string f = t_ / "clip.zubundle";
  // Kept so that the last check can show the container unchanged, not merely present.
  const std::string bytes = imxContainer({member("k.bin", "K")});
  writeFile(f, bytes);
  const std::string err = errorOf([&] { zu::resolveBundlePath(f); });
  EXPECT_EQ(err, f + ": its unwrap directory " + f +
                     " is (or holds) the container itself — rename the container to end in .imx; REFUSING to "
                     "delete it");
  EXPECT_EQ(readFile(f), bytes);
}

TEST_F(Imx, UnwrapWaitsForTheLocationLockAnotherProcessHolds) {
  // The lock is taken on its own open file description, as another process would hold it.
  const std::string container = t_ / "x.zubundle.imx";
  writeFile(container, imxContainer(fixtureBundleMembers()));
  const zu::imx::UnwrapLocation loc = zu::imx::unwrapLocation(container);
  EXPECT_EQ(loc.lock, t_ / "x.zubundle.imx_lock");
  const int fd = ::open(loc.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // flock ties the lock to the open file description, so another open in this same process
  // conflicts with it. An fcntl record lock belongs to the process and would not hold the resolver
  // back.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Atomic because the main thread reads it while the resolver runs. dir needs no such care, as it
  // is read only after join.
  std::atomic<bool> done{false};
  std::string dir;
  std::thread resolver([&] {
    ::testing::internal::CaptureStderr();
    dir = zu::resolveBundlePath(container);
    ::testing::internal::GetCapturedStderr();
    done = true;
  });
  // Gives a resolver that ignored the lock time to finish. A slow machine could hide such a
  // mistake but cannot make a correct resolver fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the unwrap went ahead while another holder had the location";
  EXPECT_FALSE(pathExists(loc.marker));
  ::close(fd);  // releases the lock
  resolver.join();
  EXPECT_EQ(dir, t_ / "x.zubundle");
  EXPECT_EQ(readFile(loc.marker), expectedMarker(container));
}

TEST_F(Imx, ConcurrentResolutionsUnwrapOnce) {
  const std::string container = t_ / "x.zubundle.imx";
  const std::vector<ImxMember> members = fixtureBundleMembers();
  writeFile(container, imxContainer(members));
  std::vector<std::string> dirs(6);
  // The capture redirects standard error for the whole process, so all six threads write into one
  // log. Exactly one line means that one thread unwrapped and the other five reused its result.
  const std::string log = stderrOf([&] {
    std::vector<std::thread> threads;
    // Each thread writes to its own element of a vector that is already full size, so the threads
    // share no string. i is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < dirs.size(); ++i) threads.emplace_back([&, i] { dirs[i] = zu::resolveBundlePath(container); });
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(log, "[zu] unwrapped " + container + " -> " + (t_ / "x.zubundle") + "\n");
  for (const std::string& d : dirs) EXPECT_EQ(d, t_ / "x.zubundle");
  for (const ImxMember& e : members) EXPECT_EQ(readFile(t_ / "x.zubundle/" + e.name), e.payload);
}
