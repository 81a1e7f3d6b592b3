// The motion engine's three networks in ONNX Runtime: the speech encoder, the motion network and
// the stitching network, each checked at load for the input names the engine feeds.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <memory>
#include <string>
#include <vector>

namespace zu::motion {

// Input names the engine feeds.
inline constexpr const char* kEncoderInput = "mel";            // [1, 80, 21]
inline constexpr const char* kMotionKpInput = "kp_cond";       // [1, 265]
inline constexpr const char* kMotionAudioInput = "aud_cond";   // [1, 80, 1103]
inline constexpr const char* kStitchSourceInput = "kp_source";  // [1, 63]
inline constexpr const char* kStitchDrivingInput = "kp_driving";  // [1, 63]

class MotionNets {
 public:
  // threads < 1 means zu::pool::threads(). ep: empty for the CPU provider, "coreml..." for the
  // CoreML provider (compute units from the text after its first 7 characters), anything else
  // throws "zu_motion: unknown ep '" + ep + "'".
  MotionNets(const std::string& dir, int threads, const std::string& ep);

  // bands [80][21] -> feat [20][1024].
  void encode(const float* bands, float* feat);
  // kp [265], aud [80][1103] -> out [80][265].
  void motion(const float* kp, const float* aud, float* out);
  // The stitching network on stitchSource() and stitchDriving(); the result is in stitched().
  void stitch();
  float* stitchSource() { return stitchIn_[0].data(); }
  float* stitchDriving() { return stitchIn_[1].data(); }
  const float* stitched() const { return stitchOut_.data(); }

 private:
  struct Net {
    std::unique_ptr<Ort::Session> session;
    std::string output;
    std::string file;
  };
  Net open(const std::string& dir, const char* file, std::vector<const char*> inputs, Ort::SessionOptions& options);
  // Runs net on the given inputs and copies its first output, which must hold count floats, to out.
  void run(Net& net, const char* const* names, Ort::Value* in, size_t nIn, float* out, size_t count);

  Ort::Env env_;
  Net encoder_, motion_, stitch_;
  std::vector<float> stitchIn_[2], stitchOut_;
  std::vector<Ort::Value> stitchValues_, stitchOutValue_;
  bool stitchBound_ = false;
};

}  // namespace zu::motion
