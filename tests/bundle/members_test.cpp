/*
 * Each test writes small files into a fresh temporary directory, calls the member lookup or a raw
 * reader on them, and compares the resulting path, values or exact exception text. The lookup
 * cases come in two layers: one table goes through the file system to see which spelling is
 * opened, the other checks the name mapping as plain text with no files. The raw reader cases then
 * fix how file size and requested element count must agree. Tests share no state.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bundle/bundle_fixture.h"
#include "bundle/zu_members.h"

using zu::testing::TempDir;
using zu::testing::writeFile;

// An existing file under the asked name wins over its other spelling, and when neither exists the
// asked path comes back without an error. The directory and the file name are mapped separately:
// drive/other.f32 finds idle_loop/other.f32 although "other" has no second spelling.
TEST(ResolveMember, CanonicalSpellingsAndWhichFileWins) {
  struct Case {
    std::vector<std::string> present;  // files in the bundle directory ("name/" makes a directory)
    std::string asked;
    std::string expected;  // relative to the bundle directory
  } cases[] = {
      {{"pooled_features.f16"}, "pooled64.f16", "pooled_features.f16"},
      {{"pooled64.f16", "pooled_features.f16"}, "pooled64.f16", "pooled64.f16"},
      {{}, "pooled64.f16", "pooled64.f16"},
      {{"source_frames.f16"}, "P.f16", "source_frames.f16"},
      {{"feature_synth.f16"}, "fs_red.f16", "feature_synth.f16"},
      {{"paste_transform.f32"}, "M.f32", "paste_transform.f32"},
      {{"source_frames.hevc"}, "P_hevc.mov", "source_frames.hevc"},
      {{"paste_mask.u8"}, "mask_512.u8", "paste_mask.u8"},
      {{"audio_motion_encoder.onnx"}, "a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
      {{"audio_motion_decoder.onnx"}, "a2x_dec.onnx", "audio_motion_decoder.onnx"},
      {{"target_keypoints.bin"}, "xs_target.bin", "target_keypoints.bin"},
      {{"render_model.batch4.onnx"}, "model_b4.onnx", "render_model.batch4.onnx"},
      {{"render_model.batch4.fp16.onnx"}, "model_b4_fp16.onnx", "render_model.batch4.fp16.onnx"},
      {{"render_model.batch16.int8_vnni.onnx"}, "model_b16_int8_vnni.onnx", "render_model.batch16.int8_vnni.onnx"},
      {{"model_b4.onnx", "render_model.batch4.onnx"}, "model_b4.onnx", "model_b4.onnx"},
      {{"idle_loop/source_keypoints.f32"}, "drive/xs.f32", "idle_loop/source_keypoints.f32"},
      {{"idle_loop/driven_keypoints.f32"}, "drive/xd.f32", "idle_loop/driven_keypoints.f32"},
      {{"idle_loop/source_index.i32"}, "drive/si.i32", "idle_loop/source_index.i32"},
      {{"idle_loop/source_keypoints"}, "drive/xs", "idle_loop/source_keypoints"},
      {{"idle_loop/other.f32"}, "drive/other.f32", "idle_loop/other.f32"},
      {{"idle_loop/driven_keypoints.a.b"}, "drive/xd.a.b", "idle_loop/driven_keypoints.a.b"},
      // A directory under the asked name does not open as a member.
      {{"pooled64.f16/", "pooled_features.f16"}, "pooled64.f16", "pooled_features.f16"},
      {{"anything.bin"}, "unknown.bin", "unknown.bin"},
  };
  for (const Case& c : cases) {
    // A new directory for each row keeps files of earlier rows from deciding which spelling wins.
    TempDir t;
    for (const std::string& f : c.present) {
      // The trailing slash is only a marker and is cut off, so "pooled64.f16/" makes a directory
      // named pooled64.f16. Entries must not be empty, because back() needs a character.
      if (f.back() == '/') zu::testing::makeDirs(t / f.substr(0, f.size() - 1));
      else writeFile(t / f, "x");
    }
    EXPECT_EQ(zu::resolveMember(t.path(), c.asked), t / c.expected) << c.asked;
  }
}

// The mapping of pooled64.f16 runs both ways, and a name that matches no rule is returned
// unchanged. The model rule needs the .onnx ending, so model_b1.onnx.bak stays as it is.
TEST(ResolveMember, CanonicalNames) {
  struct Case {
    const char* name;
    const char* canonical;
  } cases[] = {
      {"pooled64.f16", "pooled_features.f16"},
      {"pooled_features.f16", "pooled64.f16"},
      {"model_b1.onnx", "render_model.batch1.onnx"},
      {"model_b.onnx", "model_b.onnx"},  // not longer than 12 bytes
      {"model_b1.onnx.bak", "model_b1.onnx.bak"},
      {"drive/xs", "idle_loop/source_keypoints"},
      {"drive/", "idle_loop/"},
      {"lip_template.v1.json", "lip_template.v1.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(zu::canonicalMemberName(c.name), c.canonical) << c.name;
}

// Six floats take 24 bytes; files of 25, 28, 23 and 0 bytes must all be refused, so neither a
// surplus nor a shortfall is cut or padded.
TEST(RawMembers, ExactCountRequired) {
  const std::vector<float> values = {1.5f, -2.0f, 3.25f, 0.0f, 1e-3f, 7.0f};
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"exact", zu::testing::bytesOf(values), true},
      {"one byte too long", zu::testing::bytesOf(values) + "x", false},
      {"one element too long", zu::testing::bytesOf(values) + std::string(4, '\0'), false},
      {"one byte short", zu::testing::bytesOf(values).substr(0, 23), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    TempDir t;
    writeFile(t / "v.f32", c.bytes);
    SCOPED_TRACE(c.what);
    if (c.ok) {
      EXPECT_EQ(zu::readRawF32(t / "v.f32", values.size()), values);
    } else {
      try {
        zu::readRawF32(t / "v.f32", values.size());
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "size mismatch " + (t / "v.f32"));
      }
    }
  }
}

TEST(RawMembers, IntegersAndMissingFile) {
  TempDir t;
  const std::vector<int32_t> v = {0, -1, 2147483647, 5};
  writeFile(t / "v.i32", zu::testing::bytesOf(v));
  EXPECT_EQ(zu::readRawI32(t / "v.i32", 4), v);
  try {
    zu::readRawI32(t / "none.i32", 1);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + (t / "none.i32"));
  }
  // Zero bytes satisfy a request for zero elements, while the same empty file fails above, where
  // six are asked for.
  writeFile(t / "empty.i32", "");
  EXPECT_TRUE(zu::readRawI32(t / "empty.i32", 0).empty());
}
