// The motion engine: speech samples in; per video frame a source frame index, its source
// keypoints and the driving keypoints out. Analysis steps turn every 5 frames of audio into
// conditioning rows, the motion network runs on 80-frame chunks advancing 70, and each emitted
// frame's motion row becomes keypoints through the source frame's pose and the stitching network.
// Eager mode advances speculatively on partial audio so frames come before a whole chunk exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/zu_motion_dump.h"
#include "audio/zu_motion_files.h"
#include "audio/zu_motion_keypoints.h"
#include "audio/zu_motion_nets.h"
#include "audio/zu_motion_stft.h"

namespace zu::motion {

class MotionEngine {
 public:
  // Loads dir; threads < 1 means zu::pool::threads(); ep as MotionNets. Throws with the cause.
  MotionEngine(const std::string& dir, int threads, const std::string& ep);

  // Appends n samples (n = 0 appends nothing). Throws, appending nothing, when the stream is
  // finished or a sample is NaN or infinite.
  void push(const float* samples, int n);
  // Ends the stream: runs the remaining steps and chunks and builds the final motion.
  void finish();
  // Frames ready to pull now; runs the pending work first.
  int avail();
  // Writes up to max frames (idx may be null); returns the count.
  int pull(int* idx, float* xs, float* xd, int max);
  int total() const { return finished_ ? total_ : -1; }
  int nt() const { return files_.nt; }
  // New utterance: start clamped to [0, nt - 1], step -1 when dir < 0 else +1, loop flag.
  void reset(int start, int dir, int loop);
  // 0 off; > 0 frames per speculative step; < 0 automatic.
  void setEager(int eager) { eager_ = eager; }

  bool finished() const { return finished_; }
  // What the stream holds, for callers that check it.
  int64_t samples() const { return dropped_ + static_cast<int64_t>(audio_.size()); }
  int64_t heldSamples() const { return static_cast<int64_t>(audio_.size()); }
  int emitted() const { return emitted_; }
  // Conditioning rows made so far; rows from firstConditioningRow() on are held (a live stream
  // lets go of rows no chunk will read again, unless dumps are on).
  int conditioningRows() const { return condRows_; }
  int firstConditioningRow() const { return firstCond_; }
  const float* conditioningRow(int r) const { return &cond_[static_cast<size_t>(r - firstCond_) * kCond]; }
  // Motion rows as they stand (speculative rows included) and the rows real chunks have settled;
  // rows from firstMotionRow() on are held (a live stream lets go of rows no chunk, cross-fade,
  // smoothing or pull reads again, unless dumps are on).
  int motionRows() const { return motionRows_; }
  int realMotionRows() const { return saved_ ? savedRows_ : motionRows_; }
  int firstMotionRow() const { return firstMotion_; }
  const float* motionRow(int r) const { return &motion_[static_cast<size_t>(r - firstMotion_) * kMotion]; }
  // Final rows: rows from firstFinalRow() on are held (every row not yet pulled at finish).
  int finalRows() const { return finalised_ ? motionRows_ : 0; }
  int firstFinalRow() const { return firstFinal_; }
  const float* finalRow(int r) const { return &final_[static_cast<size_t>(r - firstFinal_) * kMotion]; }
  // Smoothed duration in ms of one speculative advance (negative before the first), and the
  // advances of this utterance.
  double speculativeMillis() const { return specMillis_; }
  int speculativeAdvances() const { return specAdvances_; }

 private:
  int framesOf(int64_t samples) const { return static_cast<int>((samples + kHop - 1) / kHop); }
  void advance();            // pending real work, then a speculative advance when due
  void runRealWork();        // every analysis step and chunk the audio allows
  void completeFinish();     // remaining work and the final motion
  void runStep(int w, bool real);  // analysis step w: 5 conditioning rows from row w on
  void runChunk(int c, std::vector<float>& kp, bool real);
  void dropSpeculativeConditioning();
  void restoreSpeculativeMotion();  // the real motion, condition keypoints; forgets the saved state
  void rewindMotion();              // the motion to its saved length and last 10 rows
  void maybeSpeculate();
  int speculativeStep() const;
  int ready() const;
  void emit(int f, int* idx, float* xs, float* xd);
  // While the stream is live, lets go of audio no analysis step reads again, of conditioning
  // rows no chunk reads again and of motion rows no chunk, pull or final smoothing reads again,
  // each once at least 10 s of it can go.
  void trim();

  MotionFiles files_;
  MotionNets nets_;
  MotionDump dump_;
  BandProjection projection_;
  std::vector<float> initialKp_;  // the condition keypoints of an utterance's first chunk
  double lipFactor_ = 0.0;        // k: conditioning scale / scale of source frame 0

  // stream
  std::vector<float> audio_;
  int64_t dropped_ = 0;  // samples let go from the front of audio_
  bool finished_ = false, finalised_ = false;
  int total_ = 0;
  std::vector<float> cond_;
  int condRows_ = 0, realCondRows_ = 0, nextStep_ = 0, firstCond_ = 0;
  std::vector<float> motion_, final_, condKp_;
  int motionRows_ = 0, realChunks_ = 0, firstMotion_ = 0, firstFinal_ = 0;
  int emitted_ = 0;
  SourceWalk walk_;
  bool haveRef_ = false;  // the reference expression is kept once per engine
  float refExp_[kKp] = {};

  // eager
  int eager_ = 0;
  double specMillis_ = -1.0;
  int specFrames_ = 0, specLimit_ = 0, specAdvances_ = 0;
  bool chunkSinceSpec_ = false, saved_ = false;
  int savedRows_ = 0;
  std::vector<float> savedTail_, savedKp_;

  // scratch
  std::vector<float> bands_, feat_, chunkAud_, chunkOut_, specKp_;
  float row_[kMotion] = {}, xsla_[kKp] = {}, xdla_[kKp] = {};
};

}  // namespace zu::motion
