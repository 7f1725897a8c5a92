#include "engine/sampler.h"

#include <algorithm>

namespace tw {

Sampler::Sampler(int channels) : numChannels_(std::max(channels, 1)) {
  frame_.assign(static_cast<size_t>(numChannels_), 0.0f);
}

void Sampler::setNumChannels(int channels, double sampleRate) {
  channels = std::max(channels, 1);
  if (sampleChannels_ == 0 || sampleChannels_ == channels) numChannels_ = channels;
  if (sampleRate > 0.0) sampleRate_ = sampleRate;
  frame_.assign(static_cast<size_t>(numChannels_), 0.0f);
}

}  // namespace tw
