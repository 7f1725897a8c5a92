/*
 * Plays a loaded sound one value per call and sums lists of such players. trigger() rewinds and
 * starts, nextSample() advances until the end clears playing_, and mixSamplers() then drops the
 * player. Playback never reads the work buffer, which is only sized here.
 */
#include "engine/sampler.h"

#include <algorithm>
#include <cstddef>

#include "runtime/log.h"

namespace tw {

Sampler::Sampler(int channels) : channels_(channels >= 2 ? channels : 1) {}

Sampler::Sampler(const std::vector<float>& sound, int rate, int bufferFrames)
    : sampleCount_(static_cast<int>(sound.size())),
      sampleRate_(rate < 1 ? 44100 : rate),
      frameBuffer_(static_cast<size_t>(std::max(bufferFrames, 1)), 0.0f),
      samples_(sound) {}

void Sampler::trigger(float gain) {
  gain_ = gain;
  if (sampleCount_ < 1) return;
  readIndex_ = 0;
  playing_ = true;
}

float Sampler::nextSample() {
  if (!playing_) return 0.0f;
  const int i = readIndex_;
  const int c = std::min(sampleCount_, static_cast<int>(samples_.size()));
  if (i < 0 || i >= c) {
    if (loopMode == 1) {
      readIndex_ = 0;
    } else {
      playing_ = false;
    }
    return 0.0f;
  }
  const float value = samples_[static_cast<size_t>(i)] * gain_;
  readIndex_ = i + 1;
  // The end is handled in the call that returns the last value: with 3 samples, the third call
  // returns samples_[2] and already stops or rewinds, so a loop has no silent gap.
  if (readIndex_ >= c) {
    if (loopMode == 1) {
      readIndex_ = 0;
    } else {
      playing_ = false;
    }
  }
  return value;
}

void Sampler::setBufferFrames(int frames) {
  if (frames <= 0) return;
  frameBuffer_.assign(static_cast<size_t>(frames) * static_cast<size_t>(channels_), 0.0f);
}

void Sampler::setNumChannels(int channels, int frames) {
  const int c = std::max(channels, 1);
  const bool empty = samples_.empty();
  // A loaded sound is laid out for its channel count; a different count would misread it.
  const bool layoutBroken = static_cast<size_t>(channels_) * static_cast<size_t>(sampleCount_) != samples_.size();
  if (empty || layoutBroken || c == channels_) {
    channels_ = c;
  } else {
    TW_LOG(3, 3) << "[Sampler] setNumChannels ignored: sample loaded with " << channels_
                 << " ch; requested=" << c << '\n';
  }
  // Sized with channels_ as it now stands: a loaded mono sound refused 2 channels at 256 frames
  // gets 256 zeros, not 512.
  setBufferFrames(frames);
  if (readIndex_ < 0 || readIndex_ > sampleCount_) readIndex_ = 0;
}

float mixSamplers(std::vector<Sampler*>& list, uint64_t n) {
  float sum = 0.0f;
  for (Sampler* s : list) {
    if (s == nullptr) continue;
    for (uint64_t i = 0; i < n; ++i) sum += s->nextSample();
  }
  // Removal waits until the summing is done, so a player that ends within these n values still
  // contributes its last ones.
  std::erase_if(list, [](const Sampler* s) { return s == nullptr || !s->isPlaying(); });
  return sum;
}

}  // namespace tw
