// The runtime environment: ONNX Runtime's telemetry uploader is kept from starting in the host
// process unless the host itself decided otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/zu_ort_env.h"
#include "common/child_test.h"
#include "common/process_entries.h"
#include "common/temp_dir.h"

namespace {

// Child: reports the variable's value after the first environment and the threads that
// environment left behind once released. Run only by re-executing this binary.
TEST(OrtEnvChild, DISABLED_Report) {
  // A sanitizer runtime starts its own helper thread with the process's first thread.
  std::thread([] {}).join();
  const int before = zu::testcommon::processThreadCount();
  { const Ort::Env env = zu::ort::makeEnv("zu_test"); }
  const int after = zu::testcommon::processThreadCount();
  const char* value = std::getenv("ORT_DISABLE_TELEMETRY");
  std::printf("value=%s left=%d\n", value ? value : "<unset>", after - before);
}

// The runtime keeps its telemetry off by itself when one of these says it runs on a build
// service; the children run without them so that only the engine's own switch is measured.
const char* const kBuildServiceVariables[] = {
    "CI",          "TF_BUILD",           "GITHUB_ACTIONS", "GITLAB_CI",
    "CIRCLECI",    "TRAVIS",             "JENKINS_URL",    "CODEBUILD_BUILD_ID",
    "BUILDKITE",   "TEAMCITY_VERSION",   "APPVEYOR",       "BITBUCKET_BUILD_NUMBER"};

TEST(OrtEnv, TelemetryStaysOffUnlessTheHostTurnedItOn) {
  // An opted-in runtime keeps a device id and an event store under $HOME/.cache.
  const zu::testcommon::TempDir home(zu::testcommon::systemTempRoot(), "zu_ort_home");
  struct Case {
    const char* hostValue;  // nullptr: the host did not set it
    const char* seen;
    bool uploaderThread;  // the runtime's telemetry thread outlives the environment
  } cases[] = {{nullptr, "1", false}, {"1", "1", false}, {"0", "0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ORT_DISABLE_TELEMETRY=") + (c.hostValue ? c.hostValue : "<unset>"));
    std::vector<std::pair<std::string, const char*>> env{
        {"ORT_DISABLE_TELEMETRY", c.hostValue}, {"HOME", home.path().c_str()}, {"XDG_CACHE_HOME", nullptr}};
    for (const char* name : kBuildServiceVariables) env.emplace_back(name, nullptr);
    const zu::testcommon::ChildRun run = zu::testcommon::runChildTest("OrtEnvChild.DISABLED_Report", env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    char value[32] = {};
    int left = -1;
    const size_t at = run.output.find("value=");
    ASSERT_NE(at, std::string::npos) << run.output;
    ASSERT_EQ(std::sscanf(run.output.c_str() + at, "value=%31s left=%d", value, &left), 2) << run.output;
    EXPECT_STREQ(value, c.seen);
    if (c.uploaderThread)
      EXPECT_GT(left, 0);
    else
      EXPECT_EQ(left, 0);
  }
}

}  // namespace
