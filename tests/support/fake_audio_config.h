/*
 * Answers the engine's audio configuration queries from plain fields that a test can change at
 * will, with a subclass that also supplies input samples. The base class has no blocks to offer,
 * so both block getters return null.
 */
#pragma once
// A scripted audio engine for driving tracks block by block: fixed rate, block length and
// channel counts, and optionally a captured input block of a fixed level per channel.
#include <string>
#include <vector>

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
  float** getCurrentInputBlock() const override { return nullptr; }
  float** getCurrentOutputBlock() const override { return nullptr; }
  std::string getHostApiName() override { return "fake"; }
  std::string getSelectedInputName() override { return "in"; }
  std::string getSelectedOutputName() override { return "out"; }
  bool isAudioReady() const override { return ready; }
};

class ScriptedInputConfig : public FakeAudioConfig {
 public:
  // Channel count follows the number of levels: {0.5, 0.25} with 64 frames gives two rows of 64
  // samples. framesPerBuffer stays as it was. The pointers aim into storage, so resizing a row by
  // hand would leave them stale.
  void setInput(std::vector<float> levels, int frames) {
    inputs = static_cast<int>(levels.size());
    storage.assign(levels.size(), {});
    pointers.assign(levels.size(), nullptr);
    for (size_t c = 0; c < levels.size(); ++c) {
      storage[c].assign(static_cast<size_t>(frames), levels[c]);
      pointers[c] = storage[c].data();
    }
  }
  float** getCurrentInputBlock() const override {
    // With no channels the answer is null, not an empty table.
    return pointers.empty() ? nullptr : const_cast<float**>(pointers.data());
  }
  std::vector<std::vector<float>> storage;
  std::vector<float*> pointers;
};

}  // namespace tw::test
