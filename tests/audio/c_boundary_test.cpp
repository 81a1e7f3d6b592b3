// The C boundary of the audio families: each entry clears its family's last error, so a success
// after a failure reads an empty text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "a2x_fixture.h"
#include "zu/zu.h"
#include "zu/zu_a2x.h"

namespace zu::test {
namespace {

// Runs pairs of calls through the C entry points, one that must fail and one that must succeed,
// and reads the family's last error after each. A row names the error reader of its own family,
// since a2x and fca report through separate functions. The rows share one a2x handle and one fca
// handle, so they run in order on state left by earlier rows: the first success pushes the second
// of audio that the later pull works on.
struct FailThenSucceed {
  const char* name;
  std::function<void()> fail;     // must leave a non-empty last error
  std::function<void()> succeed;  // must leave an empty one
  const char* (*lastError)();
};

TEST(AudioCBoundary, SuccessAfterFailureReadsAnEmptyText) {
  if (runInChild(shortEnv())) return;
  zu_a2x* a = zu_a2x_create(defaultEngine().c_str(), 1);
  ASSERT_NE(a, nullptr) << zu_a2x_last_error();
  const std::string fcaDir = kitDir("fca", "fca");
  zu_fca* f = zu_fca_create((fcaDir + "/fca_encoder.onnx").c_str(), (fcaDir + "/fca_stream.onnx").c_str(), 1);
  ASSERT_NE(f, nullptr) << zu_fca_last_error();
  const std::vector<float> audio = speech(16000, 7);
  // One second at 640 samples per frame: 16000 / 640 = 25 rows of 63 values.
  std::vector<float> rows(63 * 25);
  int idx[8];
  float xs[8 * 63], xd[8 * 63];

  // The success may be a different entry of the same family: avail follows the failed a2x create,
  // and destroying null follows the failed fca create.
  const FailThenSucceed cases[] = {
      {"a2x push", [&] { zu_a2x_push(nullptr, audio.data(), 10); },
       [&] { EXPECT_EQ(zu_a2x_push(a, audio.data(), static_cast<int>(audio.size())), 1); }, zu_a2x_last_error},
      {"a2x create", [&] { zu_a2x_create("/nonexistent/engine", 1); }, [&] { zu_a2x_avail(a); }, zu_a2x_last_error},
      {"a2x pull", [&] { zu_a2x_pull(a, nullptr, xs, xd, 8); }, [&] { zu_a2x_pull(a, idx, xs, xd, 8); },
       zu_a2x_last_error},
      {"a2x deltas", [&] { zu_a2x_deltas(nullptr, audio.data(), 640, rows.data(), 1); },
       [&] { zu_a2x_reset(a, 0, 1, 1); }, zu_a2x_last_error},
      {"fca deltas", [&] { zu_fca_deltas(nullptr, audio.data(), 640, rows.data(), 1); },
       [&] { EXPECT_EQ(zu_fca_deltas(f, audio.data(), 16000, rows.data(), 25), 25); }, zu_fca_last_error},
      {"fca create", [&] { zu_fca_create(nullptr, nullptr, 1); }, [&] { zu_fca_destroy(nullptr); },
       zu_fca_last_error},
  };
  for (const FailThenSucceed& c : cases) {
    c.fail();
    EXPECT_STRNE(c.lastError(), "") << c.name;
    c.succeed();
    EXPECT_STREQ(c.lastError(), "") << c.name;
  }
  zu_fca_destroy(f);
  zu_a2x_destroy(a);
}

// noexcept does not evaluate its operand, so these null calls are never made; dropping the
// specifier from either declaration stops the build.
static_assert(noexcept(zu_a2x_push(nullptr, nullptr, 0)) && noexcept(zu_fca_deltas(nullptr, nullptr, 0, nullptr, 0)),
              "C entry points are noexcept for C++ hosts");

}  // namespace
}  // namespace zu::test
