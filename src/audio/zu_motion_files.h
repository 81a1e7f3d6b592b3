// The motion engine's directory: "meta.json" and every table file, each read with its exact
// expected count of little-endian float32 values.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zu::motion {

constexpr int kHop = 640;           // samples per video frame
constexpr int kStepFrames = 5;      // video frames per analysis step
constexpr int kWinBefore = 2000;    // samples of an analysis window before its first frame
constexpr int kWinLen = 6480;       // samples of an analysis window
constexpr int kPad = 256;           // reflect padding on each side
constexpr int kNfft = 512;
constexpr int kBins = 257;
constexpr int kBands = 80;
constexpr int kStftFrames = 21;
constexpr int kStftHop = 320;
constexpr int kEncFrames = 20;      // speech-encoder frames per step
constexpr int kFeat = 1024;
constexpr int kEmoWidth = 8;
constexpr int kCond = 1103;         // conditioning row
constexpr int kChunk = 80;          // frames per motion-network run
constexpr int kAdvance = 70;        // frames a chunk advances
constexpr int kFade = 10;           // frames cross-faded between chunks
constexpr int kMotion = 265;        // motion row
constexpr int kHead = 202;          // motion values smoothed over 3 frames
constexpr int kKp = 63;             // keypoints, 21 x 3
constexpr int kSrcRow = 328;        // source information per source frame

struct MotionFiles {
  std::string dir;
  int nt = 0, nEmo = 0;
  double sBridge = 0.0, deltaPitch = 0.0;
  std::vector<float> window;     // 512
  std::vector<float> binmat;     // 257 x 80
  std::vector<float> fmean, fstd;  // 1024 each
  std::vector<float> emo;        // nEmo x 8
  std::vector<float> chXsInfo;   // 63: the conditioning row's source keypoints
  std::vector<float> chScale;    // 1: the conditioning scale of the lip factor
  std::vector<float> eyeOpen;    // 2
  std::vector<float> eyeBall;    // 6
  std::vector<float> lo, hi;     // 265 each, from "v_min_max.bin"
  std::vector<float> src;        // nt x 328
  std::vector<float> xsTarget;   // nt x 63
};

// Reads meta.json and every table of dir. Throws "cannot open " + path, "short read " + path, or
// path + ": N floats, expected M"; meta keys as "meta.json: missing " + key / "meta.json: bad " + key;
// "zu_motion: n_src != nt unsupported".
MotionFiles loadMotionFiles(const std::string& dir);

// Every float32 of the file, which must hold exactly count of them (messages as above). Values
// that are not finite are refused too, naming the file and the value's position.
std::vector<float> readFloatsExact(const std::string& path, size_t count);

enum class MetaValue { kFound, kMissing, kBad };
// A plain text scan for "key" followed by a colon, the number after it read with strtod rules
// (locale-independent).
MetaValue metaNumber(const std::string& text, const char* key, double& value);

}  // namespace zu::motion
