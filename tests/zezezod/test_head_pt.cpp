// Head weights: checkpoints written by the training framework, hand-made refusals, and hostile bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "head_archive.h"
#include "teeth_test_util.h"
#include "zezezod/zu_head_pt.h"

using namespace teeth_test;
using zu::tessera::HeadWeights;
using zu::tessera::loadHeadPt;

namespace {

// Loads head checkpoints through loadHeadPt and checks either the exact float values or the exact
// refusal text. One group reads files that a Python script writes once for the whole suite, and
// compares the weights, joined in a fixed tensor order, with a raw float dump. The other group
// builds archives in memory from fake tensors, pickles and zip entries, and spoils one place at a
// time. Damage tests accept a successful load too, but a thrown runtime_error must carry the
// "teeth: " prefix.
std::vector<float> concatenated(const HeadWeights& w) {
  std::vector<float> all;
  for (const std::vector<float>* v : {&w.cand0_w, &w.cand0_b, &w.cand2_w, &w.cand2_b, &w.cand4_w, &w.cand4_b,
                                      &w.syn0_w, &w.syn0_b, &w.syn2_w, &w.syn2_b})
    all.insert(all.end(), v->begin(), v->end());
  return all;
}

// The script runs once, in SetUpTestSuite, and its outcome is kept in static flags. SetUp turns
// them into a result for the test at hand: without torch it is skipped, while a script that ran
// and failed is a test failure. Both stop the body before it reads checkpoints that do not exist.
class FrameworkCheckpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = scratchDir("head_framework");
    if (!torchAvailable()) {
      missing_ = true;
      return;
    }
    scriptFailed_ = errorOf([] {
                      runOrThrow(pythonCommand("tests/zezezod/fixtures/make_head_checkpoints.py", "'" + dir_ + "'"),
                                 "make_head_checkpoints.py failed");
                    }) != zu::testcommon::kNoError;
  }
  void SetUp() override {
    if (missing_) GTEST_SKIP() << "python3-torch is not installed (" << ZU_PYTHON << " cannot import torch); "
                               << "scripts/setup.sh installs it";
    ASSERT_FALSE(scriptFailed_) << "make_head_checkpoints.py failed";
  }
  static std::string dir_;
  static bool missing_;
  static bool scriptFailed_;
};
std::string FrameworkCheckpoints::dir_;
bool FrameworkCheckpoints::missing_ = false;
bool FrameworkCheckpoints::scriptFailed_ = false;

void expectSameFloats(const std::vector<float>& got, const std::vector<uint8_t>& raw) {
  // The sizes must match before memcmp, which reads raw.size() bytes from both. Comparing bytes
  // instead of floats also tells -0.0 from 0.0.
  ASSERT_EQ(got.size() * 4, raw.size());
  EXPECT_EQ(0, std::memcmp(got.data(), raw.data(), raw.size()));
}

}  // namespace

TEST_F(FrameworkCheckpoints, BlendHead16ValuesEqualWhatTheFrameworkWrote) {
  const HeadWeights w = loadHeadPt(readBytes(dir_ + "/head16.pt"));
  // The syn tensors account for 4082 - 3489 = 593 parameters, 432 of them in syn0_w. A head
  // without syn stops at 3489 and leaves those vectors empty.
  EXPECT_EQ(w.params(), 4082u);
  EXPECT_EQ(w.syn0_w.size(), 432u);
  expectSameFloats(concatenated(w), readBytes(dir_ + "/head16.f32"));
}

TEST_F(FrameworkCheckpoints, BlendHead8ValuesEqualWhatTheFrameworkWrote) {
  const HeadWeights w = loadHeadPt(readBytes(dir_ + "/head8.pt"));
  EXPECT_EQ(w.params(), 3489u);
  EXPECT_TRUE(w.syn0_w.empty());
  expectSameFloats(concatenated(w), readBytes(dir_ + "/head8.f32"));
}

TEST_F(FrameworkCheckpoints, ViewsIntoOneSharedStorageReadAtTheirOffsets) {
  const HeadWeights w = loadHeadPt(readBytes(dir_ + "/head16_shared.pt"));
  EXPECT_EQ(w.params(), 3489u);
  expectSameFloats(concatenated(w), readBytes(dir_ + "/head16_shared.f32"));
}

TEST_F(FrameworkCheckpoints, DoubleStorageIsRefused) {
  EXPECT_EQ(errorOf([&] { loadHeadPt(readBytes(dir_ + "/head_double.pt")); }),
            "teeth: head .pt storage is torch DoubleStorage, not torch FloatStorage — refusing to reinterpret it");
}

TEST_F(FrameworkCheckpoints, DeflatedArchiveIsRefused) {
  EXPECT_EQ(errorOf([&] { loadHeadPt(readBytes(dir_ + "/head_deflated.pt")); }),
            "teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a compressed member");
}

TEST_F(FrameworkCheckpoints, DamagedFrameworkCheckpointsEndInTheLoadersMessages) {
  const std::vector<uint8_t> good = readBytes(dir_ + "/head16.pt");
  std::mt19937 rng(19);
  for (int round = 0; round < 1500; ++round) {
    const std::vector<uint8_t> f = damaged(good, round % 3 == 0, rng, 3);
    // The fixed seed makes a failing round repeatable. Damage may hit bytes the loader does not
    // look at, so a load without an exception is accepted. An exception that is not a
    // runtime_error escapes the catch and fails the test.
    try {
      loadHeadPt(f);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(startsWith(e.what(), "teeth: ")) << e.what();
    }
  }
}

TEST(HeadPt, CandOnlyLoadsAsBlendHead8WithStoredValues) {
  const HeadWeights w = loadHeadPt(headArchive(candTensors()));
  EXPECT_EQ(w.params(), 3489u);
  ASSERT_EQ(w.cand2_w.size(), 2304u);
  EXPECT_EQ(w.cand2_w[0], -3.0f);
  // Element i of the stored ramp is i * 0.25 - 3, so the last of 2304 values is 572.75. Such
  // quarters are exact in a float, which allows EXPECT_EQ.
  EXPECT_EQ(w.cand2_w[2303], 2303 * 0.25f - 3.0f);
}

TEST(HeadPt, NonZeroStorageOffsetStartsThere) {
  auto ts = candTensors();
  ts[1].offset = 5;  // cand.0.bias
  const HeadWeights w = loadHeadPt(headArchive(ts));
  // The first value read is element 5 of the ramp, 1.25 - 3 = -1.75, where an ignored offset would
  // give -3.
  EXPECT_EQ(w.cand0_b[0], 5 * 0.25f - 3.0f);
}

TEST(HeadPt, StorageExactlyLongEnoughIsAcceptedOneByteShortIsRefused) {
  auto ts = candTensors();
  // An offset of 3 raises what this tensor needs from its storage by 12 bytes. The second argument
  // of headArchive then says how many bytes the storage falls short: 0 loads, 1 is refused.
  ts[5].offset = 3;
  EXPECT_NO_THROW(loadHeadPt(headArchive(ts, 0)));
  EXPECT_EQ(errorOf([&] { loadHeadPt(headArchive(ts, 1)); }), "teeth: head storage 0 too small");
}

TEST(HeadPt, CompressedPickleRefusedEvenWhenStoragesAreStored) {
  // Method 8 is DEFLATE in the zip format. Only the pickle is marked with it, so checking the
  // storages alone would miss it.
  std::vector<ZipItem> items = {{"archive/data.pkl", statePickle(candTensors()), 8}};
  for (const auto& t : candTensors()) items.push_back({"archive/data/" + t.storageKey, rampStorage(numel(t.shape))});
  EXPECT_EQ(errorOf([&] { loadHeadPt(zipArchive(items)); }),
            "teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a compressed member");
}

TEST(HeadPt, StateDictRefusals) {
  struct Case {
    const char* what;
    std::vector<FakeTensor> tensors;
    std::string message;
  };
  auto cand = candTensors();
  auto partialSyn = cand;
  // A single syn tensor makes the whole set required, so leaving out one bias is an error and not
  // a fall back to the cand-only head.
  for (const auto& t : synTensors())
    if (t.name != "syn.2.bias") partialSyn.push_back(t);
  auto badShape = cand;
  badShape[0].shape = {16, 6, 3, 3};
  auto twice = cand;
  twice.push_back(cand[3]);
  auto noBias = cand;
  noBias.erase(noBias.begin() + 5);
  auto transposed = cand;  // cand.0.weight [16,7,3,3] read through a view with its last two axes swapped
  // Contiguous strides come from the last axis backwards: for [16,7,3,3] they are 1, 3, 3 * 3 = 9
  // and 9 * 7 = 63. Swapping the last two leaves the element count the same, so only a stride
  // check can notice.
  transposed[0].strides = {63, 9, 1, 3};
  auto strideCount = cand;
  strideCount[1].strides = {1, 1};
  auto halfStorage = cand;
  halfStorage[2].storageClass = "HalfStorage";
  const std::vector<Case> cases = {
      {"syn present but incomplete", partialSyn, "teeth: head .pt lacks 'syn.2.bias'"},
      {"wrong input channels", badShape, "teeth: head 'cand.0.weight' has shape [16,6,3,3] — not the BlendHead(16) arch"},
      {"duplicate name", twice, "teeth: head .pt names 'cand.2.bias' 2 times — ambiguous"},
      {"missing cand", noBias, "teeth: head .pt lacks 'cand.4.bias'"},
      {"non-contiguous view", transposed,
       "teeth: head 'cand.0.weight' has strides [63,9,1,3], not the contiguous [63,9,3,1] — refusing to read a "
       "strided view as plain weights"},
      {"stride count", strideCount,
       "teeth: head 'cand.0.bias' has strides [1,1], not the contiguous [1] — refusing to read a strided view as "
       "plain weights"},
      {"half storage", halfStorage,
       "teeth: head .pt storage is torch HalfStorage, not torch FloatStorage — refusing to reinterpret it"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { loadHeadPt(headArchive(c.tensors)); }), c.message) << c.what;
}

TEST(HeadPt, MissingStorageEntry) {
  std::vector<ZipItem> items = {{"archive/data.pkl", statePickle(candTensors())}};
  for (const auto& t : candTensors())
    if (t.storageKey != "4") items.push_back({"archive/data/" + t.storageKey, rampStorage(numel(t.shape))});
  EXPECT_EQ(errorOf([&] { loadHeadPt(zipArchive(items)); }), "teeth: head storage 4 missing");
}

// Pickles that differ from a plain state dict at one place.
TEST(HeadPt, PickleRefusals) {
  // Supplies the storages for the cand tensors whatever the pickle says, so a missing storage
  // cannot be the cause of a refusal. The folder is "a" here and "archive" elsewhere; the loader
  // takes either.
  auto withPickle = [](std::vector<uint8_t> pkl) {
    std::vector<ZipItem> items = {{"a/data.pkl", std::move(pkl)}};
    for (const auto& t : candTensors()) items.push_back({"a/data/" + t.storageKey, rampStorage(numel(t.shape))});
    return zipArchive(items);
  };
  const std::vector<uint8_t> good = statePickle(candTensors());
  auto insertAfterProto = [&](std::vector<uint8_t> extra) {
    std::vector<uint8_t> p = good;
    // The first two bytes are the PROTO opcode and its version, so the extra bytes become the next
    // opcode read.
    p.insert(p.begin() + 2, extra.begin(), extra.end());
    return p;
  };
  // Opcode 0x85 packs the string into a one-element tuple, R calls the global with it and '.'
  // stops. The reader must refuse at the call and name the callable.
  std::vector<uint8_t> callsOs = {0x80, 2};
  putGlobal(callsOs, "os", "system");
  putStr(callsOs, "true");
  callsOs.push_back(0x85);
  callsOs.push_back('R');
  callsOs.push_back('.');
  // The mark, the string and 't' build the tuple ("module"), and Q uses it as a persistent id. It
  // lacks the other fields of a storage reference.
  std::vector<uint8_t> badPersid = {0x80, 2, '('};
  putStr(badPersid, "module");
  badPersid.insert(badPersid.end(), {'t', 'Q', '.'});
  std::vector<uint8_t> notTensor = {0x80, 2, '}', '('};
  putStr(notTensor, "cand.0.weight");
  putInt(notTensor, 7);
  notTensor.insert(notTensor.end(), {'u', '.'});
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);  // no STOP
  struct Case {
    const char* what;
    std::vector<uint8_t> pickle;
    std::string message;
  };
  // The first three opcodes belong to pickle protocol 4 and are refused as soon as they are met.
  // BINGET and LONG_BINGET ask for memo slot 9 before anything was stored. The empty dict is a
  // valid pickle, so its refusal comes from finding no tensors in it.
  const std::vector<Case> cases = {
      {"FRAME", insertAfterProto({0x95, 0, 0, 0, 0, 0, 0, 0, 0}), "teeth: unsupported pickle opcode 0x95 in head .pt"},
      {"SHORT_BINUNICODE", insertAfterProto({0x8c, 1, 'a'}), "teeth: unsupported pickle opcode 0x8c in head .pt"},
      {"MEMOIZE", insertAfterProto({0x94}), "teeth: unsupported pickle opcode 0x94 in head .pt"},
      {"EMPTY_LIST", insertAfterProto({0x5d}), "teeth: unsupported pickle opcode 0x5d in head .pt"},
      {"other callable", callsOs, "teeth: head .pt calls os system — this reader refuses code it does not model"},
      {"persistent id", badPersid, "teeth: unexpected persistent id in head .pt"},
      {"value not a tensor", notTensor, "teeth: 'cand.0.weight' is not a tensor"},
      {"BINGET", {0x80, 2, 'h', 9, '.'}, "teeth: pickle BINGET out of range"},
      {"LONG_BINGET", {0x80, 2, 'j', 9, 0, 0, 0, '.'}, "teeth: pickle LONG_BINGET out of range"},
      {"no STOP", truncated, "teeth: pickle truncated"},
      {"empty dict", {0x80, 2, '}', '.'}, "teeth: head .pt state_dict is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { loadHeadPt(withPickle(c.pickle)); }), c.message) << c.what;
}

TEST(HeadPt, ArchiveRefusals) {
  const std::vector<uint8_t> good = headArchive(candTensors());
  std::vector<uint8_t> noEocd = good;
  // A zip without a comment ends in a 22-byte EOCD record, so this flips the first byte of its
  // signature.
  noEocd[noEocd.size() - 22] ^= 0xff;
  std::vector<uint8_t> noPkl = zipArchive({{"a/data/0", rampStorage(4)}});
  std::vector<uint8_t> zeroEntries = zipArchive({});
  std::vector<uint8_t> badCd = good;
  // The central directory offset sits 16 bytes into that record, at size - 6, low byte first.
  // Three of its four bytes are enough for an archive under 16 MiB. The flip below then breaks the
  // first directory entry's signature.
  const size_t cdAt = good[good.size() - 6] | (good[good.size() - 5] << 8) | (good[good.size() - 4] << 16);
  badCd[cdAt] ^= 1;
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"tiny", std::vector<uint8_t>(21, 0), "teeth: head .pt is not a zip"},
      {"no EOCD", noEocd, "teeth: head .pt has no zip EOCD"},
      {"no data.pkl", noPkl, "teeth: head .pt has no data.pkl"},
      {"zero entries", zeroEntries, "teeth: head .pt has no data.pkl"},
      {"central directory", badCd, "teeth: head .pt central directory is malformed"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { loadHeadPt(c.file); }), c.message) << c.what;
}

// Truncations and random byte flips end in the loader's own messages, never a crash.
TEST(HeadPt, DamagedArchivesEndInTheLoadersMessages) {
  auto ts = candTensors();
  for (const auto& t : synTensors()) ts.push_back(t);
  const std::vector<uint8_t> good = headArchive(ts);
  std::mt19937 rng(7);
  auto check = [](const std::vector<uint8_t>& f) {
    try {
      loadHeadPt(f);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(startsWith(e.what(), "teeth: ")) << e.what();
    }
  };
  // Cuts at 0, 7, 14 and so on, starting with an empty file.
  for (size_t cut = 0; cut < good.size(); cut += 7) check(std::vector<uint8_t>(good.begin(), good.begin() + cut));
  for (int round = 0; round < 3000; ++round) {
    const int flips = 1 + static_cast<int>(rng() % 4);
    check(damaged(good, false, rng, flips));
  }
}
