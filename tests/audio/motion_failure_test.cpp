// Bad input to the motion engine: every file missing, short or long by one value, meta keys
// missing or without a value, n_src != nt, unknown and unavailable execution providers, wrong
// network input names, NaN and infinite samples, push after finish, pull with max 0. Each ends in
// a clear message, never a crash, and the engine stays usable.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "a2x_fixture.h"
#include "common/read_file.h"
#include "common/write_file.h"
#include "motion_fixture.h"
#include "zu/zu_motion.h"

namespace zu::test {
namespace {

namespace stdfs = std::filesystem;

// A private copy of the default kit directory.
std::string copyOfKit() {
  // Tests damage files in this copy, so the kit that other tests share stays intact. The copy has
  // no overwrite option and fails on an existing file, so tests that call this in a loop need
  // scratchDir() to give a new directory each time.
  const std::string dir = scratchDir() + "/motion";
  stdfs::copy(motionKit(), dir, stdfs::copy_options::recursive);
  return dir;
}

// Expects creation to fail and returns the text as an owned string, which later calls cannot
// change. MotionPtr still frees the engine if creation unexpectedly succeeds, in which case the
// test is marked failed but carries on.
std::string createError(const std::string& dir, const char* ep = nullptr) {
  MotionPtr m(zu_motion_create(dir.c_str(), 1, ep));
  EXPECT_EQ(m, nullptr) << "created on " << dir;
  return zu_motion_last_error();
}

// Expected length of one raw table, counted in 4-byte floats and not in bytes.
struct TableFile {
  const char* name;
  size_t floats;
};

// The kit's sizes (nt 12, 3 emotion rows).
const TableFile kTables[] = {{"hubert_stft_window.bin", 512}, {"hubert_stft_binmat.bin", 257 * 80},
                             {"hubert_fmean.bin", 1024},      {"hubert_fstd.bin", 1024},
                             {"emo.bin", 3 * 8},              {"ch_xs_info.bin", 63},
                             {"ch_sc.bin", 1},                {"ch_eye_open.bin", 2},
                             {"ch_eye_ball.bin", 6},          {"v_min_max.bin", 530},
                             {"src_xs_info.bin", 12 * 328},   {"xs_target.bin", 12 * 63}};

// Makes test output show the file name instead of a raw dump of the struct's bytes.
void PrintTo(const TableFile& t, std::ostream* os) { *os << t.name; }

class MotionTableFile : public ::testing::TestWithParam<TableFile> {};

// Takes one file through four states in the same directory: short, long, missing, restored. All
// other files stay valid, so each message must come from this one.
TEST_P(MotionTableFile, MissingShortAndLongFilesAreRefusedByName) {
  const TableFile& t = GetParam();
  const std::string dir = copyOfKit();
  const std::string path = dir + "/" + t.name;
  const std::string bytes = testcommon::readFile(path);
  // Guards the table above: if the kit changes size, the test stops here instead of failing on
  // confusing message texts. hubert_stft_window.bin, for example, must hold 512 * 4 = 2048 bytes.
  ASSERT_EQ(bytes.size(), t.floats * 4);

  // Drops exactly one float, so 512 becomes 511. For ch_sc.bin, which holds a single float, this
  // leaves an empty file and the message says 0 floats, expected 1.
  testcommon::writeFile(path, bytes.substr(0, bytes.size() - 4));
  EXPECT_EQ(createError(dir), "zu_motion_create: " + path + ": " + std::to_string(t.floats - 1) + " floats, expected " +
                                  std::to_string(t.floats));
  // The four extra bytes form a valid 0.0f, so only the length can be the reason for the refusal.
  testcommon::writeFile(path, bytes + std::string(4, '\0'));
  EXPECT_EQ(createError(dir), "zu_motion_create: " + path + ": " + std::to_string(t.floats + 1) + " floats, expected " +
                                  std::to_string(t.floats));
  stdfs::remove(path);
  EXPECT_EQ(createError(dir), "zu_motion_create: cannot open " + path);
  // With the original bytes back the same directory must load, which shows that the three refusals
  // came from this file and not from a broken copy.
  testcommon::writeFile(path, bytes);
  MotionPtr m(zu_motion_create(dir.c_str(), 1, nullptr));
  EXPECT_NE(m, nullptr) << zu_motion_last_error();
}

INSTANTIATE_TEST_SUITE_P(Tables, MotionTableFile, ::testing::ValuesIn(kTables),
                         [](const ::testing::TestParamInfo<TableFile>& info) {
                           std::string n = info.param.name;
                           // Test names may hold only letters, digits and underscores, so the
                           // extension is cut at the dot: hubert_fmean.bin becomes hubert_fmean.
                           return n.substr(0, n.find('.'));
                         });

TEST(MotionCreate, ANonFiniteTableValueIsRefused) {
  const std::string dir = copyOfKit();
  std::string bytes = testcommon::readFile(dir + "/hubert_fstd.bin");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Overwrites float 7, at byte offset 28, in place. The file keeps its length, so the size check
  // passes and the value check has to catch it.
  std::memcpy(&bytes[4 * 7], &nan, 4);
  testcommon::writeFile(dir + "/hubert_fstd.bin", bytes);
  EXPECT_EQ(createError(dir), "zu_motion_create: " + dir + "/hubert_fstd.bin: value 7 of 1024 is not a finite number — refusing to serve");
}

TEST(MotionCreate, MissingNetworksAreRefusedByName) {
  for (const char* net : {"hubert_student.onnx", "lmdm.onnx", "stitch.onnx"}) {
    // A fresh copy for each network, so exactly one is missing at a time and the message can name
    // only that one.
    const std::string dir = copyOfKit();
    stdfs::remove(dir + "/" + net);
    const std::string err = createError(dir);
    EXPECT_EQ(err.rfind("zu_motion_create: ", 0), 0u) << err;
    EXPECT_NE(err.find(net), std::string::npos) << err;
  }
}

// One meta.json text and the error it must cause; name becomes the suffix of the test name.
struct MetaCase {
  const char* name;
  const char* meta;
  const char* error;  // after "zu_motion_create: "
};

void PrintTo(const MetaCase& c, std::ostream* os) { *os << c.name; }

class MotionMeta : public ::testing::TestWithParam<MetaCase> {};

TEST_P(MotionMeta, KeysAreRequiredWithValues) {
  const MetaCase& c = GetParam();
  const std::string dir = copyOfKit();
  // Replaces only meta.json and leaves the tables and networks valid, so the message has to come
  // from reading the keys.
  testcommon::writeFile(dir + "/meta.json", c.meta);
  EXPECT_EQ(createError(dir), std::string("zu_motion_create: ") + c.error);
}

// Each row breaks one thing. NtNotWhole sets n_src to 2.5 as well, so the two agree and only the
// whole-number rule can refuse it. No other row contains delta_pitch and none expects a complaint
// about it, so what is refused is the key without a value. The NSrcDiffers text carries its own
// zu_motion: prefix, which follows the one added by create.
INSTANTIATE_TEST_SUITE_P(
    Meta, MotionMeta,
    ::testing::Values(
        MetaCase{"NtMissing", R"({"n_src": 12, "n_emo": 3, "s_bridge": 0.8})", "meta.json: missing nt"},
        MetaCase{"NSrcMissing", R"({"nt": 12, "n_emo": 3, "s_bridge": 0.8})", "meta.json: missing n_src"},
        MetaCase{"NEmoMissing", R"({"nt": 12, "n_src": 12, "s_bridge": 0.8})", "meta.json: missing n_emo"},
        MetaCase{"SBridgeMissing", R"({"nt": 12, "n_src": 12, "n_emo": 3})", "meta.json: missing s_bridge"},
        MetaCase{"NtWithoutValue", R"({"nt": , "n_src": 12, "n_emo": 3, "s_bridge": 0.8})", "meta.json: bad nt"},
        MetaCase{"SBridgeWithoutValue", R"({"nt": 12, "n_src": 12, "n_emo": 3, "s_bridge": "x"})", "meta.json: bad s_bridge"},
        MetaCase{"DeltaPitchWithoutValue", R"({"nt": 12, "n_src": 12, "n_emo": 3, "s_bridge": 0.8, "delta_pitch": })",
                 "meta.json: bad delta_pitch"},
        MetaCase{"NtNotWhole", R"({"nt": 2.5, "n_src": 2.5, "n_emo": 3, "s_bridge": 0.8})",
                 "meta.json: bad nt (2.500000 is not a whole number from 1 to 10000000)"},
        MetaCase{"NSrcDiffers", R"({"nt": 12, "n_src": 6, "n_emo": 3, "s_bridge": 0.8})",
                 "zu_motion: n_src != nt unsupported"}),
    [](const ::testing::TestParamInfo<MetaCase>& info) { return std::string(info.param.name); });

TEST(MotionCreate, MetaMissingAndNullDirectory) {
  const std::string dir = copyOfKit();
  stdfs::remove(dir + "/meta.json");
  EXPECT_EQ(createError(dir), "zu_motion_create: cannot open " + dir + "/meta.json");
  // A null directory is refused with its own message, before any path could be built from it.
  EXPECT_EQ(zu_motion_create(nullptr, 1, nullptr), nullptr);
  EXPECT_STREQ(zu_motion_last_error(), "zu_motion_create: NULL motion_dir");
}

TEST(MotionCreate, ExecutionProviders) {
  // The provider name is checked on a valid kit, so nothing else can cause the refusal. The inner
  // zu_motion: belongs to the message itself and follows the entry's prefix.
  EXPECT_EQ(createError(motionKit(), "cuda"), "zu_motion_create: zu_motion: unknown ep 'cuda'");
  // This ONNX Runtime build has no CoreML provider: creation fails and says why.
  const std::string err = createError(motionKit(), "coreml:ane");
  EXPECT_EQ(err.rfind("zu_motion_create: ep 'coreml:ane' asks for the CoreML execution provider (MLComputeUnits "
                      "CPUAndNeuralEngine) and this ONNX Runtime build cannot provide it",
                      0),
            0u)
      << err;
  // The part after the colon selects the compute units: coreml:ane asks for CPUAndNeuralEngine,
  // while plain coreml asks for ALL.
  EXPECT_NE(createError(motionKit(), "coreml").find("(MLComputeUnits ALL)"), std::string::npos);
  // An empty provider name is accepted, as null is elsewhere in these tests.
  MotionPtr cpu(zu_motion_create(motionKit().c_str(), 0, ""));
  EXPECT_NE(cpu, nullptr) << zu_motion_last_error();
  // The refusals above left a text behind; a successful create has to clear it.
  EXPECT_STREQ(zu_motion_last_error(), "");
}

// Each case renames one input of one network in a separately named kit. The message must give both
// sides, what the network declares and what the engine feeds, but the declared list itself is not
// pinned.
TEST(MotionCreate, WrongNetworkInputNamesAreRefused) {
  const struct {
    const char* kit;
    const char* rename;
    const char* net;
    // The full list of inputs the engine feeds to that network, including those that were not
    // renamed.
    const char* fed;
  } cases[] = {{"rn_student", "hubert_student:mel=bands", "hubert_student.onnx", "(mel)"},
               {"rn_lmdm", "lmdm:kp_cond=kp", "lmdm.onnx", "(kp_cond, aud_cond)"},
               {"rn_stitch", "stitch:kp_driving=x_d", "stitch.onnx", "(kp_source, kp_driving)"}};
  for (const auto& c : cases) {
    const std::string dir = motionKit(c.kit, std::string("--rename-input ") + c.rename);
    const std::string err = createError(dir);
    EXPECT_NE(err.find(std::string(c.net) + " declares the inputs ("), std::string::npos) << err;
    EXPECT_NE(err.find(std::string("but the motion engine feeds ") + c.fed + " — refusing to serve"), std::string::npos) << err;
  }
}

class MotionBadSamples : public ::testing::TestWithParam<float> {};

TEST_P(MotionBadSamples, AreRefusedAndNothingIsAppended) {
  MotionPtr m(zu_motion_create(motionKit().c_str(), 1, nullptr));
  ASSERT_NE(m, nullptr) << zu_motion_last_error();
  std::vector<float> good = speech(640, 1);
  std::vector<float> bad(10, 0.1f);
  // The bad value sits in the middle, with valid samples before and after it, so appending only up
  // to the bad one would also break the rule.
  bad[5] = GetParam();
  EXPECT_EQ(zu_motion_push(m.get(), bad.data(), 10), 0);
  EXPECT_STREQ(zu_motion_last_error(),
               "zu_motion_push: sample 5 of 10 is not a finite number — refusing to append any of this push");
  // The same handle takes a valid push straight after the refusal, and that success clears the
  // error text.
  EXPECT_EQ(zu_motion_push(m.get(), good.data(), 640), 1);
  EXPECT_STREQ(zu_motion_last_error(), "");
  // The total reads -1 while the stream is open, so the count can be checked only after finish.
  zu_motion_finish(m.get());
  EXPECT_EQ(zu_motion_total(m.get()), 1);  // 640 samples: the refused ten never joined the stream
}

INSTANTIATE_TEST_SUITE_P(NonFinite, MotionBadSamples,
                         ::testing::Values(std::numeric_limits<float>::quiet_NaN(),
                                           std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity()));

TEST(MotionCalls, BadArgumentsPushAfterFinishAndPullWithMaxZero) {
  MotionPtr m(zu_motion_create(motionKit().c_str(), 1, nullptr));
  ASSERT_NE(m, nullptr) << zu_motion_last_error();
  const std::vector<float> audio = speech(640 * 4, 2);
  // One text covers a null handle, null samples, a negative count and a push after finish, so
  // callers cannot tell these apart by message.
  const char* kBadPush = "zu_motion_push: bad args / already finished";
  EXPECT_EQ(zu_motion_push(nullptr, audio.data(), 10), 0);
  EXPECT_STREQ(zu_motion_last_error(), kBadPush);
  EXPECT_EQ(zu_motion_push(m.get(), nullptr, 10), 0);
  EXPECT_STREQ(zu_motion_last_error(), kBadPush);
  EXPECT_EQ(zu_motion_push(m.get(), audio.data(), -1), 0);
  EXPECT_STREQ(zu_motion_last_error(), kBadPush);
  // An empty push is a success that adds nothing, unlike the negative count just above it.
  EXPECT_EQ(zu_motion_push(m.get(), audio.data(), 0), 1);
  EXPECT_EQ(zu_motion_push(m.get(), audio.data(), static_cast<int>(audio.size())), 1);
  zu_motion_finish(m.get());
  EXPECT_EQ(zu_motion_push(m.get(), audio.data(), 10), 0);
  EXPECT_STREQ(zu_motion_last_error(), kBadPush);
  // 4 * 640 samples give 4 frames; none of the refused pushes added to the stream.
  EXPECT_EQ(zu_motion_total(m.get()), 4);

  int idx[4];
  float xs[4 * 63], xd[4 * 63];
  // A refused pull returns 0 rather than a negative code, so the error text is what identifies the
  // bad arguments.
  EXPECT_EQ(zu_motion_pull(m.get(), idx, xs, xd, 0), 0);
  EXPECT_STREQ(zu_motion_last_error(), "zu_motion_pull: bad args");
  EXPECT_EQ(zu_motion_pull(m.get(), idx, nullptr, xd, 4), 0);
  EXPECT_STREQ(zu_motion_last_error(), "zu_motion_pull: bad args");
  EXPECT_EQ(zu_motion_pull(nullptr, idx, xs, xd, 4), 0);
  EXPECT_STREQ(zu_motion_last_error(), "zu_motion_pull: bad args");
  // All four frames are still there, so the refused pulls before this consumed none.
  EXPECT_EQ(zu_motion_pull(m.get(), nullptr, xs, xd, 4), 4);  // idx may be null
  EXPECT_STREQ(zu_motion_last_error(), "");

  zu_motion_reset(m.get(), 0, 1, 1);  // reset clears the finished state
  // The total is unknown again, and the push below is accepted where the same handle refused one
  // after finish.
  EXPECT_EQ(zu_motion_total(m.get()), -1);
  EXPECT_EQ(zu_motion_push(m.get(), audio.data(), 640), 1);

  // A null handle reads as no frames available, an unknown total and no driver frames.
  EXPECT_EQ(zu_motion_avail(nullptr), 0);
  EXPECT_EQ(zu_motion_total(nullptr), -1);
  EXPECT_EQ(zu_motion_nt(nullptr), 0);
  // These calls return nothing to check; the test only requires that each of them returns on a
  // null handle.
  zu_motion_reset(nullptr, 0, 1, 1);
  zu_motion_set_eager(nullptr, 1);
  zu_motion_finish(nullptr);
  zu_motion_destroy(nullptr);
}

}  // namespace
}  // namespace zu::test
