/*
 * Answers audio configuration queries from public fields, which a test may change between calls
 * since each getter reads its field afresh. No device or stream stands behind it.
 */
#pragma once
// A scripted audio engine for tracks: fixed rate, block length and channel counts.
#include <string>

#include "engine/audio_config.h"

namespace tw::test {

class FakeAudioConfig : public IAudioConfig {
 public:
  double rate = 48000.0;
  int framesPerBuffer = 256;
  int inputs = 2;
  int outputs = 2;
  bool ready = true;

  double getSampleRate() const override { return rate; }
  int getFramesPerBuffer() const override { return framesPerBuffer; }
  int getInputChannelCount() const override { return inputs; }
  int getOutputChannelCount() const override { return outputs; }
  bool hasSelectedDevice() const override { return true; }
  // Null whatever `ready` and the channel counts say, so code run against this fake must not touch
  // samples through either block pointer.
  float** getCurrentInputBlock() const override { return nullptr; }
  float** getCurrentOutputBlock() const override { return nullptr; }
  std::string getHostApiName() override { return "fake"; }
  std::string getSelectedInputName() override { return "in"; }
  std::string getSelectedOutputName() override { return "out"; }
  bool isAudioReady() const override { return ready; }
};

}  // namespace tw::test
