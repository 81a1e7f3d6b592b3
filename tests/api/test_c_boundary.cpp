// The C boundary of the context family and the library-wide entries: every entry clears the last
// error, entries are noexcept, the version and system facts come through the C interface, and
// every diagnostic line goes through the host's log callback.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "render/test_renderer_kit.h"
#include "zu/zu.h"

namespace {

// The kit is made on first use and shared by the tests. The static string also keeps the pointer
// from c_str() valid.
const std::string& kit() {
  static const std::string dir = zu::test::sharedKit("--nt 5 --crop 64 --width 160 --height 120 --frames 10");
  return dir;
}

// In each case one entry fails and a different entry then succeeds, which shows that the error
// text is shared by the library and not kept per function.
TEST(ContextCBoundary, SuccessAfterFailureReadsAnEmptyText) {
  zu_ctx* ctx = zu_create(kit().c_str(), "render", 1, "");
  ASSERT_NE(ctx, nullptr) << zu_last_error();
  std::vector<uint8_t> frame(size_t(zu_width(ctx)) * zu_height(ctx) * 3);
  char path[4096];
  struct Case {
    const char* name;
    std::function<void()> fail, succeed;
  };
  // The failing calls use null pointers or indices out of range, such as frame 99. The last case
  // also fixes that destroying a null context counts as a success and clears the text.
  const Case cases[] = {
      {"create", [] { zu_create(nullptr, "render", 1, ""); }, [&] { EXPECT_NE(zu_target_frame(ctx, 1), nullptr); }},
      {"paste", [&] { zu_paste_crop(ctx, 0, nullptr, frame.data(), frame.size()); },
       [&] { EXPECT_NE(zu_render_drive_crop(ctx, 0), nullptr); }},
      {"paste last", [&] { zu_paste_last(ctx, -1); }, [&] { EXPECT_EQ(zu_nt(ctx), 5); }},
      {"frame", [&] { zu_target_frame(ctx, 99); },
       [&] { EXPECT_EQ(zu_bundle_resolve_handle(kit().c_str(), path, sizeof path), 1); }},
      {"prior", [] { zu_prior_open(nullptr, 2, 0); }, [&] { zu_destroy(nullptr); }},
  };
  for (const Case& c : cases) {
    c.fail();
    // Checked first, because an empty text after the second call proves nothing unless the first
    // call had set one.
    EXPECT_STRNE(zu_last_error(), "") << c.name;
    c.succeed();
    EXPECT_STREQ(zu_last_error(), "") << c.name;
  }
  zu_destroy(ctx);
}

// noexcept does not evaluate its operand, so these null arguments never reach the functions; the
// check happens at compile time.
static_assert(noexcept(zu_create(nullptr, nullptr, 0, nullptr)) && noexcept(zu_render_kp_crop(nullptr, 0, nullptr, nullptr)) &&
                  noexcept(zu_zezezod_members_open(nullptr, nullptr, 0)),
              "C entry points are noexcept for C++ hosts");

TEST(LibraryFacts, VersionAndSystemInfo) {
  EXPECT_STREQ(zu_version(), ZU_VERSION_STRING);
  const std::string info = zu_system_info();
  // rfind from position 0 can match only at the start, so this is a prefix test. The searches that
  // begin with a newline likewise require their text to open a later line.
  EXPECT_EQ(info.rfind(std::string("zu_core ") + ZU_VERSION_STRING + "\n", 0), 0u) << info;
  EXPECT_NE(info.find("\nonnxruntime 1."), std::string::npos) << info;
  EXPECT_NE(info.find("\nsimd "), std::string::npos) << info;
  // The convolution backend's arithmetic road, with float always among the processor's roads.
  EXPECT_NE(info.find("\nconv arithmetic: "), std::string::npos) << info;
  EXPECT_NE(info.find("(this processor: float"), std::string::npos) << info;
  // For C strings EXPECT_EQ compares addresses, so two equal copies would fail here.
  EXPECT_EQ(zu_system_info(), zu_system_info()) << "one static text for the process";
}

// The mutex lets log lines arrive from more than one thread.
struct Captured {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
};

void capture(int level, const char* line, void* user) {
  auto* c = static_cast<Captured*>(user);
  std::lock_guard<std::mutex> lock(c->mutex);
  // Stores a copy of the text, so the test does not depend on how long the library keeps the line.
  c->lines.emplace_back(level, line);
}

TEST(LogCallback, EveryLineGoesToTheHostAndNullRestoresStandardError) {
  Captured captured;
  zu_set_log_callback(capture, &captured);
  testing::internal::CaptureStderr();
  zu_ctx* ctx = zu_create(kit().c_str(), "render", 1, "");
  ASSERT_NE(ctx, nullptr) << zu_last_error();
  ASSERT_NE(zu_render_drive_crop(ctx, 0), nullptr) << zu_last_error();  // builds the director: logs
  zu_destroy(ctx);
  // Removed before the lines are read and before captured goes out of scope, since the callback
  // holds a pointer to it.
  zu_set_log_callback(nullptr, nullptr);
  const std::string stderrText = testing::internal::GetCapturedStderr();

  EXPECT_EQ(stderrText.find("[zu"), std::string::npos) << "a library line bypassed the callback:\n" << stderrText;
  ASSERT_FALSE(captured.lines.empty());
  bool sawDirector = false;
  for (const auto& [level, line] : captured.lines) {
    EXPECT_TRUE(level >= ZU_LOG_DEBUG && level <= ZU_LOG_ERROR) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line per call, without its newline: " << line;
    EXPECT_EQ(line.rfind("[zu", 0), 0u) << line;
    // Once true it stays true, so the director line may appear anywhere among the captured lines.
    sawDirector = sawDirector || line.rfind("[zu] director ep=", 0) == 0;
  }
  EXPECT_TRUE(sawDirector);

  // Back on standard error once the callback is removed.
  testing::internal::CaptureStderr();
  // Creating and destroying a context must log at least one line, or the final check has nothing
  // to find.
  ctx = zu_create(kit().c_str(), "render", 1, "");
  zu_destroy(ctx);
  const std::string after = testing::internal::GetCapturedStderr();
  EXPECT_NE(after.find("[zu"), std::string::npos) << after;
}

}  // namespace
