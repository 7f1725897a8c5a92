#pragma once
// The device the persistence benchmarks save clip audio for: 48 kHz stereo, always ready.
#include <string>

#include "engine/audio_config.h"

namespace tw::bench {

class BenchAudioConfig final : public IAudioConfig {
 public:
  double getSampleRate() const override { return 48000.0; }
  int getFramesPerBuffer() const override { return 512; }
  int getInputChannelCount() const override { return 2; }
  int getOutputChannelCount() const override { return 2; }
  bool hasSelectedDevice() const override { return true; }
  float** getCurrentInputBlock() const override { return nullptr; }
  float** getCurrentOutputBlock() const override { return nullptr; }
  std::string getHostApiName() override { return "bench"; }
  std::string getSelectedInputName() override { return "in"; }
  std::string getSelectedOutputName() override { return "out"; }
  bool isAudioReady() const override { return true; }
};

}  // namespace tw::bench
