#pragma once
// Rendered warp segments kept between renders of one layer, so that a re-render reuses every
// segment whose inputs are unchanged. Used only by the warp render worker.
#include <cstdint>
#include <memory>
#include <vector>

namespace tw::warp {

// An entry matches a segment when every key field is equal.
struct LayerWarpSegmentCacheEntry {
  // Key fields.
  int32_t channels = 0;
  int64_t sourceFrames = 0;
  double sourceSampleRate = 0.0;
  double outputSampleRate = 0.0;
  double pitchRatio = 1.0;
  bool loopContext = false;
  int64_t rangeStart = 0;
  int64_t rangeEnd = 0;
  bool clearOnTransient = true;
  int64_t fadeIn = 0;
  int64_t length = 0;
  int64_t fadeOut = 0;
  double sourceStart = 0.0;
  double sourceEnd = 0.0;
  double rate = 0.0;
  // Values: (fadeIn + length + fadeOut) interleaved frames and the vocoder's statistics.
  std::shared_ptr<const std::vector<float>> samples;
  float minimumLimiterGain = 1.0f;
  int64_t limitedFrames = 0;
  float windowBlend = 0.0f;
  bool blended = false;
};

struct LayerWarpSegmentRenderCache {
  const void* sourceIdentity = nullptr;  // compared only, never dereferenced
  uint64_t sourceKey = 0;
  std::vector<LayerWarpSegmentCacheEntry> entries;
};

}  // namespace tw::warp
