#pragma once
// A stereo device that is always ready, at the benchmark's rate and block size (48 kHz and 512
// frames unless given).
#include <string>

#include "engine/audio_config.h"

namespace tw::bench {

class BenchAudioConfig final : public IAudioConfig {
 public:
  explicit BenchAudioConfig(double rate = 48000.0, int frames = 512) : rate_(rate), frames_(frames) {}
  double getSampleRate() const override { return rate_; }
  int getFramesPerBuffer() const override { return frames_; }
  int getInputChannelCount() const override { return 2; }
  int getOutputChannelCount() const override { return 2; }
  bool hasSelectedDevice() const override { return true; }
  float** getCurrentInputBlock() const override { return nullptr; }
  float** getCurrentOutputBlock() const override { return nullptr; }
  std::string getHostApiName() override { return "bench"; }
  std::string getSelectedInputName() override { return "in"; }
  std::string getSelectedOutputName() override { return "out"; }
  bool isAudioReady() const override { return true; }

 private:
  double rate_;
  int frames_;
};

}  // namespace tw::bench
