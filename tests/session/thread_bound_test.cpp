// Thread counts: every creation function refuses a count above ZU_MAX_THREADS at once, with one
// line that names the bound, before it starts any runtime pool.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "session/stream_fixture.h"
#include "session/utt_fixture.h"
#include "zu/zu.h"
#include "zu/zu_a2x.h"
#include "zu/zu_motion.h"

namespace zu::test {
namespace {

struct BoundCase {
  const char* name;
  int threads;
  // Makes the object with `threads` on valid fixtures; returns whether it was made, and the
  // family's last error.
  std::function<bool(int threads, std::string* error)> create;
  const char* prefix;  // the failing entry's name, as the message starts
  const char* field;   // the field the message names
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

bool makeContext(int threads, std::string* error) {
  zu_ctx* c = zu_create(uttBundle().c_str(), "render", threads, "");
  *error = zu_last_error();
  zu_destroy(c);
  return c != nullptr;
}

bool makeSession(int threads, std::string* error) {
  zu_ctx* ctx = openContext();
  if (ctx == nullptr) return (*error = zu_last_error()), false;
  zu_utt_opts o = engineOptions();
  o.threads = threads;
  zu_utt* s = zu_utt_create(ctx, &o);
  *error = zu_utt_last_error();
  zu_utt_destroy(s);
  zu_destroy(ctx);
  return s != nullptr;
}

bool makeStream(int threads, std::string* error) {
  const std::string bundle = streamBundle(4);
  zu_stream* s = zu_stream_create(bundle.c_str(), streamEncoder(bundle).c_str(), threads, 0, 1.0f);
  *error = zu_stream_last_error();
  zu_stream_destroy(s);
  return s != nullptr;
}

bool makeFca(int threads, std::string* error) {
  const std::string bundle = streamBundle(4);
  zu_fca* f = zu_fca_create(streamEncoder(bundle).c_str(), (bundle + "/fca_stream.onnx").c_str(), threads);
  *error = zu_fca_last_error();
  zu_fca_destroy(f);
  return f != nullptr;
}

bool makeMotion(int threads, std::string* error) {
  zu_motion* m = zu_motion_create(uttEngine().c_str(), threads, "");
  *error = zu_motion_last_error();
  zu_motion_destroy(m);
  return m != nullptr;
}

bool makeA2x(int threads, std::string* error) {
  zu_a2x* a = zu_a2x_create(uttEngine().c_str(), threads);
  *error = zu_a2x_last_error();
  zu_a2x_destroy(a);
  return a != nullptr;
}

class ThreadBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ThreadBound, ACountAboveTheBoundIsRefusedAtOnceNamingIt) {
  const BoundCase c = GetParam();
  const auto t0 = std::chrono::steady_clock::now();
  std::string error;
  EXPECT_FALSE(c.create(c.threads, &error));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(error, std::string(c.prefix) + ": " + c.field + " " + std::to_string(c.threads) +
                       " is above the bound of 256 threads (ZU_MAX_THREADS) — refusing it");
  // Refused before any pool is made: the first render or network load alone took seconds.
  EXPECT_LT(seconds, 20.0);
}

INSTANTIATE_TEST_SUITE_P(
    Families, ThreadBound,
    ::testing::Values(BoundCase{"zu_create_257", 257, makeContext, "zu_create", "threads"},
                      BoundCase{"zu_create_100000", 100000, makeContext, "zu_create", "threads"},
                      BoundCase{"zu_utt_create_257", 257, makeSession, "zu_utt_create", "opts.threads"},
                      BoundCase{"zu_stream_create_100000", 100000, makeStream, "zu_stream_create", "threads"},
                      BoundCase{"zu_fca_create_1000", 1000, makeFca, "zu_fca_create", "threads"},
                      BoundCase{"zu_motion_create_100000", 100000, makeMotion, "zu_motion_create", "threads"},
                      BoundCase{"zu_a2x_create_257", 257, makeA2x, "zu_a2x_create", "threads"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadBound, TheBoundItselfIsAccepted) {
  std::string error;
  EXPECT_TRUE(makeContext(ZU_MAX_THREADS, &error)) << error;
  EXPECT_EQ(ZU_MAX_THREADS, 256);
}

}  // namespace
}  // namespace zu::test
