// Bank reference track decoding from memory: donor order, geometry and count refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "driver/fixture_videos.h"
#include "zezezod/zu_bankdec_ff.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using zu::tessera::decodeBankTrack;
using zu::testcommon::errorOf;
using zu_test::readBytes;
using zu_test::video;

// Decodes small grey test videos from memory and checks that the frames land in the donor slots
// their order names, or that the call is refused with the right text. A test reads a video into
// bytes, hands decodeBankTrack those bytes with the donor count, height, width and order, and then
// measures the returned RGB bank or inspects the text errorOf caught. Height comes before width in
// that call. The last test ties the reported decoder build to the linked library.
constexpr int kW = 32, kH = 16;
// One RGB band takes 32 * 16 * 3 = 1536 bytes. The cast comes first so that the product is
// computed in size_t.
const size_t kBand = size_t(kW) * kH * 3;

// Track frame k is flat grey with Y = 40 + 60 k; limited-range grey converts to about
// (Y - 16) * 255 / 219.
int greyOfTrackFrame(int k) { return (40 + 60 * k - 16) * 255 / 219; }

// The tolerance of 2 covers the integer division in greyOfTrackFrame and rounding in the decoder.
// Frames 0, 1 and 2 expect 27, 97 and 167, so a frame in the wrong slot is off by about 70.
// ASSERT_NEAR leaves only this helper at the first bad byte, and the caller goes on to its next
// donor.
void expectFlatBand(const std::vector<uint8_t>& out, int donor, int grey) {
  for (size_t i = 0; i < kBand; ++i)
    ASSERT_NEAR(out[donor * kBand + i], grey, 2) << "donor " << donor << " byte " << i;
}

TEST(BankTrack, FramesLandInTheirDonorSlots) {
  const std::vector<uint8_t> track = readBytes(video("bank3.mp4"));
  ASSERT_FALSE(track.empty());
  // track_order[k] names the slot for track frame k, so {2, 0, 1} sends frame 0 to donor 2, frame
  // 1 to donor 0 and frame 2 to donor 1. Read the other way round, as slot to frame, it would put
  // frame 1 in donor 2 and fail.
  const std::vector<uint8_t> out = decodeBankTrack(track.data(), track.size(), 3, kH, kW, {2, 0, 1});
  ASSERT_EQ(out.size(), 3 * kBand);
  expectFlatBand(out, 2, greyOfTrackFrame(0));
  expectFlatBand(out, 0, greyOfTrackFrame(1));
  expectFlatBand(out, 1, greyOfTrackFrame(2));

  const std::vector<uint8_t> identity = decodeBankTrack(track.data(), track.size(), 3, kH, kW, {0, 1, 2});
  for (int d = 0; d < 3; ++d) expectFlatBand(identity, d, greyOfTrackFrame(d));
}

TEST(BankTrack, RefusesCountAndOrderMismatches) {
  const std::vector<uint8_t> three = readBytes(video("bank3.mp4"));
  const std::vector<uint8_t> four = readBytes(video("bank4.mp4"));
  const uint8_t* p3 = three.data();
  const size_t s3 = three.size();
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  // A case spoils one input and keeps the others in step with it, so that the intended check has
  // to answer: four donors come with a four-entry order, zero donors with an empty one. The
  // wrong-size case passes height 16 and width 16, while the message prints width first.
  const Case cases[] = {
      {"one frame short", [&] { decodeBankTrack(p3, s3, 4, kH, kW, {0, 1, 2, 3}); },
       "bank track decoded to 3 frames, expected 4 — geometry/N mismatch, refusing to serve"},
      {"one frame more", [&] { decodeBankTrack(four.data(), four.size(), 3, kH, kW, {0, 1, 2}); },
       "bank track carries more frames than the sidecar's n_donors — sidecar/track mismatch, refusing to serve"},
      {"repeated donor", [&] { decodeBankTrack(p3, s3, 3, kH, kW, {0, 0, 1}); },
       "reference bank track_order is not a permutation — refusing to serve"},
      {"donor out of range", [&] { decodeBankTrack(p3, s3, 3, kH, kW, {0, 3, 1}); },
       "reference bank track_order is out of range — refusing to serve"},
      {"negative donor", [&] { decodeBankTrack(p3, s3, 3, kH, kW, {0, -1, 1}); },
       "reference bank track_order is out of range — refusing to serve"},
      {"order of the wrong length", [&] { decodeBankTrack(p3, s3, 3, kH, kW, {0, 1}); },
       "reference bank sidecar track_order has 2 entries, expected 3 — sidecar/track mismatch, refusing to serve"},
      {"band of another size", [&] { decodeBankTrack(p3, s3, 3, 16, 16, {0, 1, 2}); },
       "reference bank track is 32x16, the geometry stamp says 16x16 — geometry mismatch, refusing to serve"},
      {"empty block", [&] { decodeBankTrack(p3, 0, 3, kH, kW, {0, 1, 2}); },
       "reference bank track is empty — refusing to serve"},
      {"null block", [&] { decodeBankTrack(nullptr, 100, 3, kH, kW, {0, 1, 2}); },
       "reference bank track is empty — refusing to serve"},
      {"no donors", [&] { decodeBankTrack(p3, s3, 0, kH, kW, {}); },
       "reference bank geometry is not positive — refusing to serve"},
      {"zero band width", [&] { decodeBankTrack(p3, s3, 3, kH, 0, {0, 1, 2}); },
       "reference bank geometry is not positive — refusing to serve"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.call), c.message) << c.what;
}

TEST(BankTrack, RefusesBlocksThatAreNoTrack) {
  const std::vector<uint8_t> garbage = readBytes(video("garbage.mp4"));
  // An empty read could not pass here, because an empty block is refused with a different message.
  EXPECT_EQ(errorOf([&] { decodeBankTrack(garbage.data(), garbage.size(), 3, kH, kW, {0, 1, 2}); }),
            "reference bank track is not a readable container — refusing to serve");
  // A track cut in half never yields a full bank, whichever step notices first.
  const std::vector<uint8_t> track = readBytes(video("bank3.mp4"));
  const std::string cut =
      errorOf([&] { decodeBankTrack(track.data(), track.size() / 2, 3, kH, kW, {0, 1, 2}); });
  EXPECT_NE(cut.find("refusing to serve"), std::string::npos) << cut;
}

TEST(BankTrack, DecoderFaultsAndFormatChangesAreReportedAsSuch) {
  // Both tracks carry four frames: a count check alone would pass them with one donor wrong.
  struct Case { const char* file; std::string message; };
  // A '*' stands for text that may vary. The damaged case splits into the start "reference bank
  // track ", the middle "after frame 3 " and the end " — corrupt track, refusing to serve". The
  // format change has no star and must match in full.
  const Case cases[] = {
      {"bank_tail444.mkv",
       "reference bank frame 3 changed pixel format from yuvj420p to yuvj444p mid-track — refusing to serve"},
      {"bank_tail_damaged.mkv", "reference bank track *after frame 3 * — corrupt track, refusing to serve"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> track = readBytes(video(c.file));
    ASSERT_FALSE(track.empty()) << c.file;
    const std::string got = errorOf([&] { decodeBankTrack(track.data(), track.size(), 4, kH, kW, {0, 1, 2, 3}); });
    const size_t star = c.message.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(got, c.message) << c.file;
    } else {  // the decoder's own words stand between the two fixed parts
      const std::string head = c.message.substr(0, star);
      const std::string middle = c.message.substr(star + 1, c.message.find('*', star + 1) - star - 1);
      const std::string tail = c.message.substr(c.message.rfind('*') + 1);
      EXPECT_EQ(got.rfind(head, 0), 0u) << c.file << ": " << got;
      EXPECT_NE(got.find(middle), std::string::npos) << c.file << ": " << got;
      // The size test must come first: with a shorter text the unsigned subtraction would wrap and
      // compare would throw std::out_of_range.
      EXPECT_TRUE(got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0)
          << c.file << ": " << got;
    }
  }
}

TEST(BankTrack, BuildNamesTheLinkedLibavcodec) {
  const std::string version = std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." +
                              std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
                              std::to_string(LIBAVCODEC_VERSION_MICRO);
  EXPECT_EQ(zu::tessera::bankDecoderBuild(), "libavcodec " + version + " / " + avcodec_configuration());
  // The runtime library agrees with the headers it was compiled against.
  const unsigned v = avcodec_version();
  // avcodec_version packs its number as major << 16 | minor << 8 | micro, so 0x010203 reads as
  // 1.2.3.
  EXPECT_EQ(version, std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF));
}

}  // namespace
