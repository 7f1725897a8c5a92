#pragma once
// A one-shot sample player (the metronome click and the tracks' sample players). This is the
// least the session model needs: its channel count, rate, gain and frame buffer.
#include <vector>

namespace tw {

class Sampler {
 public:
  // An empty player for max(channels, 1) channels at 44100 Hz with gain 1.
  explicit Sampler(int channels);

  // Sets the channel count unless a loaded sample has another one, and resizes the frame buffer.
  // Core thread.
  void setNumChannels(int channels, double sampleRate);

  int numChannels() const { return numChannels_; }
  double sampleRate() const { return sampleRate_; }
  float gain() const { return gain_; }
  bool hasSample() const { return sampleChannels_ > 0; }

 private:
  int numChannels_ = 1;
  int sampleChannels_ = 0;  // channels of the loaded sample, 0 when none is loaded
  double sampleRate_ = 44100.0;
  float gain_ = 1.0f;
  std::vector<float> frame_;  // one output frame per channel
};

}  // namespace tw
