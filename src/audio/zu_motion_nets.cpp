/*
 * Owns the three ONNX Runtime sessions of the motion engine and runs them on the CPU side's float
 * buffers. The constructor settles the provider, then opens the encoder, motion and stitching
 * networks with the same options, so a wrong input name fails at creation and not at the first
 * frame. encode and motion wrap the caller's arrays and go through run, which checks the result
 * before copying it. stitch instead reuses tensors built once over member buffers, and its input
 * has to be in those buffers before the call.
 */
#include "audio/zu_motion_nets.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "audio/zu_a2x_ort.h"
#include "audio/zu_motion_files.h"
#include "base/zu_coreml.h"
#include "base/zu_ort_env.h"

namespace zu::motion {
namespace {

// Lists names for error messages, separated by commas; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// The CoreML provider as the renderer appends it. ONNX Runtime builds without it (every Linux
// build) refuse the append; that refusal ends creation.
void appendCoreMl(Ort::SessionOptions& options, const std::string& ep, const std::string& dir) {
  const char* units = coreml::computeUnits(coreml::unitSet(ep));
  const OrtApiBase* base = OrtGetApiBase();
  const std::string cache = coreml::cacheDir(dir, base ? base->GetVersionString() : nullptr);
  // Only the append is guarded: its Ort::Exception is rethrown with the requested ep and units, so
  // the engine does not quietly fall back to the CPU.
  try {
    options.AppendExecutionProvider("CoreML", {{"ModelFormat", "MLProgram"}, {"MLComputeUnits", units},
                                               {"ModelCacheDirectory", cache}});
  } catch (const Ort::Exception& e) {
    throw std::runtime_error("ep '" + ep + "' asks for the CoreML execution provider (MLComputeUnits " + units +
                             ") and this ONNX Runtime build cannot provide it (" + e.what() +
                             ") — refusing to create the motion engine");
  }
}

}  // namespace

MotionNets::MotionNets(const std::string& dir, int threads, const std::string& ep)
    : env_(ort::makeEnv("zu_motion")) {
  // Tests the prefix alone, so any ep that starts with "coreml" passes here and its full text goes
  // on to unitSet. An empty ep leaves the options without CoreML.
  const bool coreml = ep.rfind("coreml", 0) == 0;
  if (!ep.empty() && !coreml) throw std::runtime_error("zu_motion: unknown ep '" + ep + "'");
  Ort::SessionOptions options = zu_a2x_session_options(threads, "motion");
  // Has to come before the first open, because a session takes its providers from the options at
  // creation.
  if (coreml) appendCoreMl(options, ep, dir);
  encoder_ = open(dir, "hubert_student.onnx", {kEncoderInput}, options);
  motion_ = open(dir, "lmdm.onnx", {kMotionKpInput, kMotionAudioInput}, options);
  stitch_ = open(dir, "stitch.onnx", {kStitchSourceInput, kStitchDrivingInput}, options);
  // These buffers get their final size before tensors are made over them. CreateTensor on caller
  // memory keeps the pointer and copies nothing, so resizing or reassigning a buffer to a larger
  // size later would leave the tensors pointing at freed memory.
  stitchIn_[0].assign(kKp, 0.0f);
  stitchIn_[1].assign(kKp, 0.0f);
  stitchOut_.assign(kKp, 0.0f);
  const int64_t inShape[2] = {1, kKp};
  stitchValues_.push_back(Ort::Value::CreateTensor<float>(cpuMemory(), stitchIn_[0].data(), kKp, inShape, 2));
  stitchValues_.push_back(Ort::Value::CreateTensor<float>(cpuMemory(), stitchIn_[1].data(), kKp, inShape, 2));
  // The stitched output is written straight into the engine's buffer when its shape is declared.
  const std::vector<int64_t> outShape = fixedOutputShape(*stitch_.session, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // An empty shape must count as 0, since an empty product would be 1. Shapes such as 1 x 63 and 1
  // x 21 x 3 both give 63 and are bound as declared.
  size_t count = outShape.empty() ? 0 : 1;
  for (int64_t d : outShape) count *= static_cast<size_t>(d);
  if (count == kKp) {
    stitchOutValue_.push_back(
        Ort::Value::CreateTensor<float>(cpuMemory(), stitchOut_.data(), kKp, outShape.data(), outShape.size()));
    stitchBound_ = true;
  }
}

// Opens one network and checks that it declares exactly the given inputs. Its first output is the
// one later requested, and further outputs are ignored.
MotionNets::Net MotionNets::open(const std::string& dir, const char* file, std::vector<const char*> inputs,
                                 Ort::SessionOptions& options) {
  Net net;
  net.file = dir + "/" + file;
  net.session = zu_a2x_open_session(env_, net.file, options);
  Ort::AllocatorWithDefaultOptions alloc;
  std::vector<std::string> declared;
  for (size_t i = 0; i < net.session->GetInputCount(); ++i)
    declared.push_back(net.session->GetInputNameAllocated(i, alloc).get());
  std::vector<std::string> fed(inputs.begin(), inputs.end());
  // Sorted copies make the comparison independent of order, since run pairs names with values
  // itself. The unsorted lists stay for the message.
  std::vector<std::string> a = declared, b = fed;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b)
    throw std::runtime_error(net.file + " declares the inputs (" + joined(declared) + ") but the motion engine feeds (" +
                             joined(fed) + ") — refusing to serve");
  if (net.session->GetOutputCount() < 1) throw std::runtime_error(net.file + " declares no output — refusing to serve");
  net.output = net.session->GetOutputNameAllocated(0, alloc).get();
  return net;
}

// Runs a network whose output ONNX Runtime allocates, then copies it to out, which must have room
// for count floats. names[i] belongs to in[i].
void MotionNets::run(Net& net, const char* const* names, Ort::Value* in, size_t nIn, float* out, size_t count) {
  const char* outName = net.output.c_str();
  std::vector<Ort::Value> result = timedRun(*net.session, names, in, nIn, &outName, 1);
  const Ort::TensorTypeAndShapeInfo info = result[0].GetTensorTypeAndShapeInfo();
  // Type and count are checked before the copy, as a shorter result would be read past its end.
  // The shape itself is not compared. On a mismatch out stays unwritten.
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetElementCount() != count)
    throw std::runtime_error(net.file + " gave " + std::to_string(info.GetElementCount()) +
                             " output values, expected " + std::to_string(count) + " float32 — refusing to serve");
  std::memcpy(out, result[0].GetTensorData<float>(), count * sizeof(float));
}

// Takes 80 x 21 = 1680 band values and writes 20 x 1024 = 20480 features.
void MotionNets::encode(const float* bands, float* feat) {
  const int64_t shape[3] = {1, kBands, kStftFrames};
  // CreateTensor wants a mutable pointer even for an input; the tensor borrows bands for the
  // length of this call.
  Ort::Value in = Ort::Value::CreateTensor<float>(cpuMemory(), const_cast<float*>(bands),
                                                  static_cast<size_t>(kBands) * kStftFrames, shape, 3);
  const char* names[1] = {kEncoderInput};
  run(encoder_, names, &in, 1, feat, static_cast<size_t>(kEncFrames) * kFeat);
}

// One chunk: 265 condition keypoint values and 80 x 1103 conditioning values in, 80 rows of 265
// motion values out.
void MotionNets::motion(const float* kp, const float* aud, float* out) {
  const int64_t kpShape[2] = {1, kMotion};
  const int64_t audShape[3] = {1, kChunk, kCond};
  Ort::Value in[2] = {
      Ort::Value::CreateTensor<float>(cpuMemory(), const_cast<float*>(kp), kMotion, kpShape, 2),
      Ort::Value::CreateTensor<float>(cpuMemory(), const_cast<float*>(aud), static_cast<size_t>(kChunk) * kCond,
                                      audShape, 3)};
  const char* names[2] = {kMotionKpInput, kMotionAudioInput};
  run(motion_, names, in, 2, out, static_cast<size_t>(kChunk) * kMotion);
}

// Both routes leave the 63 stitched values in stitchOut_, overwriting those of the previous call.
void MotionNets::stitch() {
  const char* names[2] = {kStitchSourceInput, kStitchDrivingInput};
  // With a bound output the network writes into stitchOut_ directly, and its size was already
  // checked in the constructor. Otherwise run checks the result and copies it there.
  if (stitchBound_) {
    const char* outName = stitch_.output.c_str();
    timedRun(*stitch_.session, names, stitchValues_.data(), 2, &outName, stitchOutValue_.data(), 1);
    return;
  }
  run(stitch_, names, stitchValues_.data(), 2, stitchOut_.data(), kKp);
}

}  // namespace zu::motion
