#pragma once
// The layers' real-time stretcher: a phase vocoder that plays a region of an interleaved clip at
// another speed without changing its pitch, rendering a block ahead into a ring of stereo frames.
// 1024-point Hann windows, synthesis hop 512. The first start() sizes every buffer; nothing else
// allocates. Used by one thread, the core thread (set-up outside the block render, the rest
// inside it).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw {

class RealTimeStretcher {
 public:
  static constexpr int kWindowSize = 1024;
  static constexpr int kSynthesisHop = kWindowSize / 2;
  // The ring holds eight windows of stereo frames.
  static constexpr uint32_t kRingFrames = 8 * kWindowSize;

  // What run() reads: `frames` frames of `channels` interleaved channels (`sampleCount`
  // samples) and the region [regionStart, regionEnd) of them, clamped into the clip.
  struct Source {
    const float* samples = nullptr;
    size_t sampleCount = 0;
    int32_t channels = 1;
    int64_t frames = 0;
    double regionStart = 0.0;
    double regionEnd = 0.0;
    bool wraps = false;      // the region loops; otherwise it plays once and runs out
    double rateRatio = 1.0;  // clip rate / engine rate
  };

  // Starts at `head` (a negative head counts as 0) and remembers it as sourcePosition(). The
  // first call allocates the buffers at factor 1; later calls only resynchronise. Core thread,
  // outside the block render.
  void start(double head);
  // Empties the ring and the phase state and restarts both positions at `head` (a negative head
  // counts as 0); clears exhausted() and a pending resync. Nothing before the first start().
  // Allocates nothing. Core thread.
  void resync(double head);
  // Empties the ring; clears exhausted() and a pending resync. The positions stay. Core thread.
  void clearOutput();
  // Marks that the block render should resync before its next run. Core thread.
  void requestResync() { resyncRequested_ = true; }
  // Sets the speed `factor` (source frames per output frame, positive and finite): the analysis
  // hop becomes factor x 512. A change by more than a millionth of a started stretcher requests
  // a resync. Core thread.
  void setFactor(double factor);
  // Synthesises hops from `source` until the ring holds `wanted` frames or is full, or a region
  // that does not wrap has been read to its end (exhausted() then). Nothing before the first
  // start() or for a source without frames. Core thread, block render.
  void run(const Source& source, uint32_t wanted);
  // Takes the next ring frame into left and right, gives the source position it stands for in
  // `position`, and advances that position by the factor (wrapping it into [regionStart,
  // regionEnd) when `wraps`). False, with nothing changed, when the ring is empty. Core thread,
  // block render.
  bool readFrame(float& left, float& right, double& position, double regionStart, double regionEnd, bool wraps);

  bool ready() const { return ready_; }
  bool exhausted() const { return exhausted_; }
  bool resyncRequested() const { return resyncRequested_; }
  // Frames waiting in the ring.
  uint32_t count() const { return count_; }
  double factor() const { return factor_; }
  // The source position of the next frame readFrame gives.
  double outputPosition() const { return outPos_; }
  // The head of the last start().
  double sourcePosition() const { return sourcePosition_; }

 private:
  bool ready_ = false;
  bool exhausted_ = false;
  bool resyncRequested_ = false;
  double sourcePosition_ = 0.0;
  double analysisHop_ = kSynthesisHop;
  double factor_ = 1.0;
  double readPos_ = 0.0;
  double outPos_ = 0.0;
  uint32_t readIndex_ = 0;
  uint32_t writeIndex_ = 0;
  uint32_t count_ = 0;
  std::vector<float> window_;
  std::array<std::vector<float>, 2> re_, im_, lastPhase_, sumPhase_, accum_;
  std::vector<float> ring_;  // kRingFrames stereo frames, interleaved
};

}  // namespace tw
