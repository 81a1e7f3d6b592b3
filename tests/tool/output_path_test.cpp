// The tool's output rules: which file a write lands on, what is refused (and left untouched), and
// outputs that would replace one of the command's inputs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "common/error_of.h"
#include "common/read_file.h"
#include "common/temp_dir.h"
#include "common/write_file.h"
#include "zu_output_path.h"
#include "zu_pending_file.h"

namespace zu::tool {
namespace {

using testcommon::errorOf;
using testcommon::TempDir;

bool isFifo(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A bound Unix socket at path (closed again: the socket file stays).
void makeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

struct TargetCase {
  const char* name;
  const char* output;    // relative to the scratch directory unless it starts with '/'
  const char* target;    // expected target (relative the same way), or null when refused
  const char* refusal;   // part of the one-line refusal
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class OutputTarget : public ::testing::TestWithParam<TargetCase> {};

// Scratch layout: file.mp4 (regular), sub/ (directory), fifo, sock, and links to each of them,
// plus a dangling link, a link into a missing directory, a loop and a chain.
TEST_P(OutputTarget, FollowsLinksAndRefusesWhatIsNotARegularFile) {
  const TargetCase c = GetParam();
  TempDir dir(testcommon::systemTempRoot(), "zu_outpath");
  testcommon::writeFile(dir / "file.mp4", "old");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  makeSocket(dir / "sock");
  ASSERT_EQ(::symlink("file.mp4", (dir / "to_file").c_str()), 0);
  ASSERT_EQ(::symlink("to_file", (dir / "to_link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "sub/new.mp4").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere/new.mp4", (dir / "into_missing").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir / "to_dir").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", (dir / "to_fifo").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "to_null").c_str()), 0);
  ASSERT_EQ(::symlink("loop_b", (dir / "loop_a").c_str()), 0);
  ASSERT_EQ(::symlink("loop_a", (dir / "loop_b").c_str()), 0);

  auto abs = [&](const char* p) { return p[0] == '/' ? std::string(p) : dir / p; };
  const std::string out = abs(c.output);
  if (c.target != nullptr) {
    EXPECT_EQ(outputTarget(out), abs(c.target));
    return;
  }
  const std::string err = errorOf([&] { outputTarget(out); });
  EXPECT_NE(err.find("cannot write " + out + ": "), std::string::npos) << err;
  EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  // A refused output is left as it was, and no temporary file appears beside it.
  EXPECT_EQ(errorOf([&] { PendingFile f(out); }), err);
  EXPECT_TRUE(isFifo(dir / "fifo"));
  EXPECT_EQ(testcommon::readFile(dir / "file.mp4"), "old");
  struct stat st{};
  EXPECT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OutputTarget,
    ::testing::Values(
        TargetCase{"missing_file", "new.mp4", "new.mp4", nullptr},
        TargetCase{"regular_file", "file.mp4", "file.mp4", nullptr},
        TargetCase{"link_to_file", "to_file", "file.mp4", nullptr},
        TargetCase{"chain_of_links", "to_link", "file.mp4", nullptr},
        TargetCase{"dangling_link", "dangling", "sub/new.mp4", nullptr},
        TargetCase{"directory", "sub", nullptr, "it is a directory, not a regular file — refusing to replace it"},
        TargetCase{"fifo", "fifo", nullptr, "it is a FIFO, not a regular file"},
        TargetCase{"socket", "sock", nullptr, "it is a socket, not a regular file"},
        TargetCase{"dev_null", "/dev/null", nullptr, "it is a character device, not a regular file"},
        TargetCase{"dev_full", "/dev/full", nullptr, "it is a character device, not a regular file"},
        TargetCase{"link_to_dev_null", "to_null", nullptr, "its link target /dev/null is a character device"},
        TargetCase{"link_to_fifo", "to_fifo", nullptr, "is a FIFO, not a regular file"},
        TargetCase{"link_to_directory", "to_dir", nullptr, "is a directory, not a regular file"},
        TargetCase{"link_into_missing_directory", "into_missing", nullptr, "nowhere does not exist"},
        TargetCase{"missing_directory", "no/such/out.mp4", nullptr, "directory"},
        TargetCase{"link_loop", "loop_a", nullptr, "too many levels of symbolic links"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PendingFileThroughALink, ReplacesTheTargetAndKeepsTheLink) {
  TempDir dir(testcommon::systemTempRoot(), "zu_outpath_link");
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  testcommon::writeFile(dir / "real/clip.mp4", "old");
  ASSERT_EQ(::symlink((dir / "real/clip.mp4").c_str(), (dir / "clip.mp4").c_str()), 0);
  {
    PendingFile f(dir / "clip.mp4");
    // The temporary file sits beside the target, so the rename never crosses file systems.
    EXPECT_EQ(f.tempPath().rfind(dir / "real/", 0), 0u) << f.tempPath();
    testcommon::writeFile(f.tempPath(), "new");
    f.commit();
  }
  struct stat st{};
  ASSERT_EQ(::lstat((dir / "clip.mp4").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testcommon::readFile(dir / "clip.mp4"), "new");
  EXPECT_EQ(testcommon::readFile(dir / "real/clip.mp4"), "new");
}

// Run as an unprivileged user (root is made one in a child), a directory it may not write to is
// reported under the output's own name, not the temporary one.
TEST(PendingFilePermission, DeniedNamesTheOutputPath) {
  TempDir dir(testcommon::systemTempRoot(), "zu_outpath_perm");
  ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string out = dir / "locked/clip.mp4";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const std::string err = errorOf([&] { PendingFile f(out); });
    ssize_t w = ::write(fds[1], err.data(), err.size());
    (void)w;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string err;
  char buf[512];
  for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, size_t(r));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(err, "cannot write " + out + ": Permission denied");
}

struct OverInputCase {
  const char* name;
  const char* output;  // relative to the scratch directory
  const char* refusal; // part of the refusal, or null when allowed
};
void PrintTo(const OverInputCase& c, std::ostream* os) { *os << c.name; }

class OutputOverInputs : public ::testing::TestWithParam<OverInputCase> {};

// Inputs: speech.wav, the bundle directory (members one and two folders deep) and enc.onnx.
TEST_P(OutputOverInputs, RefusesTheSameFileWhateverItIsCalled) {
  const OverInputCase c = GetParam();
  TempDir dir(testcommon::systemTempRoot(), "zu_outpath_inputs");
  testcommon::writeFile(dir / "speech.wav", "sound");
  testcommon::writeFile(dir / "enc.onnx", "net");
  ASSERT_EQ(::mkdir((dir / "bundle").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "bundle/drive").c_str(), 0755), 0);
  testcommon::writeFile(dir / "bundle/manifest.json", "{}");
  testcommon::writeFile(dir / "bundle/drive/xs.f32", "xs");
  ASSERT_EQ(::link((dir / "speech.wav").c_str(), (dir / "hardlink.mp4").c_str()), 0);
  ASSERT_EQ(::symlink("bundle/drive/xs.f32", (dir / "to_member.mp4").c_str()), 0);
  testcommon::writeFile(dir / "other.mp4", "other");

  const std::string out = dir / c.output;
  const std::string err =
      errorOf([&] { refuseOutputOverInputs(out, {dir / "speech.wav", dir / "bundle", dir / "enc.onnx"}); });
  if (c.refusal == nullptr) {
    EXPECT_EQ(err, testcommon::kNoError);
    return;
  }
  EXPECT_NE(err.find("cannot write " + out + ": it is the input "), std::string::npos) << err;
  EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
  EXPECT_EQ(testcommon::readFile(dir / "speech.wav"), "sound");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputOverInputs,
    ::testing::Values(OverInputCase{"the_audio_itself", "speech.wav", "speech.wav"},
                      OverInputCase{"a_hard_link_to_the_audio", "hardlink.mp4", "speech.wav"},
                      OverInputCase{"the_encoder", "enc.onnx", "enc.onnx"},
                      OverInputCase{"a_bundle_member", "bundle/manifest.json", "bundle/manifest.json"},
                      OverInputCase{"a_link_to_a_nested_member", "to_member.mp4", "bundle/drive/xs.f32"},
                      OverInputCase{"an_unrelated_file", "other.mp4", nullptr},
                      OverInputCase{"a_new_file_in_the_bundle", "bundle/new.mp4", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zu::tool
