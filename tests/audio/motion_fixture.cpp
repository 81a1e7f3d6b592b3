/*
 * Turns test arguments into motion kits, reference arrays and pulled frames that the motion tests
 * compare. A kit directory comes first, since both the engine and the reference script are given
 * its path. Reference audio goes out as a raw float file, and the script's results come back as
 * flat arrays with one source index per frame. The two pull overloads share one loop, so frames
 * from the C interface and from the engine are gathered alike.
 */
#include "motion_fixture.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "a2x_fixture.h"
#include "audio/zu_motion_engine.h"
#include "audio/zu_motion_files.h"
#include "common/kit_stamp.h"
#include "common/run_script.h"
#include "common/temp_dir.h"

namespace zu::test {
namespace {

// Opening at the end makes tellg return the byte count, so the read must seek back to 0. For
// example, 1004 bytes with 4-byte ints give 251 values.
std::vector<int> readI32(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) throw std::runtime_error("cannot read " + path);
  const std::streamsize n = f.tellg();
  std::vector<int> v(static_cast<size_t>(n) / sizeof(int));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(int)));
  return v;
}

}  // namespace

std::string motionKit(const std::string& name, const std::string& args) {
  const std::string top = std::string(ZU_TEST_BINARY_DIR) + "/motion_kit";
  ::mkdir(top.c_str(), 0755);
  const std::string root = top + "/" + testcommon::kitStamp({"kit_onnx.py", "motion_nets.py", "motion_kit.py"});
  ::mkdir(root.c_str(), 0755);
  // The path holds the name but not args, so different args need a different name.
  const std::string dir = root + "/" + name;
  testcommon::placeOnce(
      dir, [&] { return std::filesystem::is_directory(dir); },
      [&](const std::string& staging) { runKit("motion_kit.py", staging + " " + args); },
      "cannot place motion kit directory ");
  return dir;
}

MotionReference motionReference(const std::string& dir, const std::vector<float>& audio, const std::string& options) {
  const std::string scratch = scratchDir();
  static int serial = 0;
  const std::string in = scratch + "/motion_audio" + std::to_string(serial) + ".f32";
  // The increment waits until here so that input and output of one call share a number, and the
  // next call gets fresh paths.
  const std::string out = scratch + "/motion_ref" + std::to_string(serial++);
  writeF32(in, audio);
  runKit("motion_ref.py", dir + " " + in + " " + out + " " + options + " > /dev/null");
  MotionReference r;
  r.bands = readF32(out + "/bands.f32");
  r.cond = readF32(out + "/cond.f32");
  r.resPost = readF32(out + "/res_post.f32");
  r.final = readF32(out + "/final.f32");
  r.rows = readF32(out + "/rows.f32");
  r.xsla = readF32(out + "/xsla.f32");
  r.xdla = readF32(out + "/xdla.f32");
  r.xs = readF32(out + "/xs.f32");
  r.xd = readF32(out + "/xd.f32");
  r.idx = readI32(out + "/idx.i32");
  r.frames = static_cast<int>(r.idx.size());
  return r;
}

float maxAbsDiff(const float* a, const float* b, size_t n) {
  float worst = 0.0f;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

namespace {

// Pulls with pull(idx, xs, xd, max) in pieces of 16 until nothing is ready.
template <class Pull>
int pullPieces(const Pull& pull, MotionPulled& out) {
  constexpr int kPiece = 16;
  int idx[kPiece];
  float xs[kPiece * motion::kKp], xd[kPiece * motion::kKp];
  int total = 0;
  // With 40 frames ready and full pieces, n runs 16, 16, 8, then 0, and total is 40. A negative
  // return also ends the loop and is not added to total.
  for (int n; (n = pull(idx, xs, xd, kPiece)) > 0; total += n) {
    out.idx.insert(out.idx.end(), idx, idx + n);
    out.xs.insert(out.xs.end(), xs, xs + n * motion::kKp);
    out.xd.insert(out.xd.end(), xd, xd + n * motion::kKp);
  }
  return total;
}

}  // namespace

int pullAll(zu_motion* m, MotionPulled& out) {
  return pullPieces([m](int* idx, float* xs, float* xd, int max) { return zu_motion_pull(m, idx, xs, xd, max); },
                    out);
}

int pullAll(motion::MotionEngine& e, MotionPulled& out) {
  return pullPieces([&e](int* idx, float* xs, float* xd, int max) { return e.pull(idx, xs, xd, max); }, out);
}

}  // namespace zu::test
