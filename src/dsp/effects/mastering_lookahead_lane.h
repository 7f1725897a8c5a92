#pragma once
// One processing lane of the mastering effect: the soft clipper (at the sample rate, or 2x / 4x
// oversampled through linear-phase Kaiser-windowed sinc filters) followed by the limiter's
// lookahead delay line. Two lanes let a change of lookahead mode crossfade instead of jump.
#include <array>
#include <cstdint>
#include <vector>

namespace tw {

class MasteringLookaheadLane {
 public:
  static constexpr int kHistoryFrames = 33;
  static constexpr int kMaxTaps = 129;

  struct Frame {
    double peak;   // max(|left|, |right|) of the frame just stored (not delayed)
    double left;   // the frame read back from the lookahead line
    double right;
  };

  // Sizes the lookahead line for 5 ms at this rate. Allocates; construct off the audio thread.
  explicit MasteringLookaheadLane(double sampleRate);

  // Lookahead in milliseconds of a mode (0, 1 or 5 ms for modes 0, 1, 2).
  static int lookaheadMsFor(int mode);
  // Oversampling factor of a mode (1, 2, 4).
  static int oversamplingFor(int mode);
  // The soft clipper: values above 0.75 x ceiling bend toward the ceiling by `amount`.
  static double clip(double value, double amount, double ceiling);
  // Tap n of the low-pass of the 2x (65 taps) or 4x (129 taps) oversampler; 0 outside.
  static double filterTap(int factor, int n);

  // Sets the mode and clears the oversampler history, the decimator ring and the lookahead
  // line's written count. Audio thread.
  void reset(int mode);
  int mode() const { return mode_; }
  // Lookahead of the current mode in samples, as the limiter window uses it.
  int windowLength() const { return window_; }
  // Clips one frame, stores it in the lookahead line and reads back the delayed frame. Audio
  // thread.
  Frame process(double left, double right, double clipAmount, double ceiling);

 private:
  double oversample_(int ch, double input, double clipAmount, double ceiling);

  double sampleRate_;
  int mode_ = 0;
  int factor_ = 1;
  int taps_ = 0;
  int window_ = 0;
  int delay_ = 0;
  const double* filter_ = nullptr;
  // Per phase, the branch taps L x h[phase + L x m] in reverse order, to run over a history
  // window from oldest to newest.
  const std::array<std::array<double, kHistoryFrames>, 4>* branches_ = nullptr;
  // Both rings are stored twice in a row, so the last frames always lie in one contiguous
  // window (no wrap inside the filter loops).
  std::array<std::array<double, 2 * kHistoryFrames>, 2> history_{};
  int historyIndex_ = 0;  // slot of the newest input
  std::array<std::array<double, 2 * kMaxTaps>, 2> ring_{};
  std::array<int, 2> ringIndex_{};  // per channel, slot of the newest clipped value
  std::vector<std::array<double, 2>> line_;
  int lineWrite_ = 0;
  int64_t lineWritten_ = 0;
};

}  // namespace tw
