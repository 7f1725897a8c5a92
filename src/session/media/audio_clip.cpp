#include "session/media/audio_clip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/name_limits.h"
#include "runtime/paths.h"

namespace tw {

AudioClip::AudioClip(std::vector<float>&& samplesIn, int channelsIn, int framesIn, int rate)
    : channels(channelsIn), frames(framesIn), sampleRate(rate), samples(std::move(samplesIn)) {
  set_id(-1);
}

AudioClip::AudioClip(int channelsIn) : channels(channelsIn) { set_id(-1); }

AudioClip::AudioClip(const float* src, int channelsIn, int framesIn, int rate)
    : channels(channelsIn), frames(framesIn), sampleRate(rate) {
  if (src && channelsIn > 0 && framesIn > 0) {
    samples = std::vector<float>(src, src + static_cast<size_t>(channelsIn) * static_cast<size_t>(framesIn));
  }
  set_id(-1);
}

void AudioClip::set_id(int newId) {
  id = newId;
  if (!filePath.empty() || !fileDir.empty() || !fileName.empty() || !fileStem.empty()) {
    name = fileStem;
  } else {
    name = "Clip_" + std::to_string(newId);
  }
}

void AudioClip::set_name(const std::string& text) { name = LimitName(text, NameKind::kClip); }

void AudioClip::set_file_path(const char* path) {
  SplitPathParts parts = SplitFilePath(path ? path : "");
  filePath = parts.fullPath;
  fileDir = parts.parentFolder;
  fileName = parts.fileName;
  fileStem = parts.stem;
}

void AudioClip::set_frames(int value) {
  if (value != frames) invalidate_peaks_cache();
  frames = value;
}

void AudioClip::set_sample_rate(double rate) { sampleRate = rate; }

void AudioClip::pin() { pinCount.fetch_add(1); }

void AudioClip::unpin() {
  int32_t current = pinCount.load();
  while (current > 0 && !pinCount.compare_exchange_weak(current, current - 1)) {
  }
}

bool AudioClip::is_pinned() const { return pinCount.load() != 0; }

namespace {

// Four lanes of floats (GCC's vector extension: lane-wise IEEE operations).
typedef float PeakLanes __attribute__((vector_size(16)));

PeakLanes LoadPeakLanes(const float* p) {
  PeakLanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The running minimum and maximum of one channel over a bucket. A comparison with NaN is false,
// so a NaN never replaces either; one that stays infinite means the bucket has no finite extreme.
struct PeakPair {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  void take(float v) {
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
};

// Extremes of the first kStride channels over frames [from, to) of samples interleaved kStride
// to a frame. Sixteen samples a step in four independent lane accumulators, which the compiler
// keeps in registers as packed min/max; lane k holds channel k % kStride.
template <int kStride>
void ScanInterleavedBucket(const float* data, uint64_t from, uint64_t to, PeakPair* pairs) {
  static_assert(kStride == 1 || kStride == 2, "four lanes hold whole frames");
  const float* p = data + from * kStride;
  const uint64_t count = (to - from) * kStride;
  uint64_t i = 0;
  if (count >= 16) {
    const PeakLanes inf = PeakLanes{} + std::numeric_limits<float>::infinity();
    PeakLanes lo[4] = {inf, inf, inf, inf};
    PeakLanes hi[4] = {-inf, -inf, -inf, -inf};
    for (; i + 16 <= count; i += 16) {
      for (int k = 0; k < 4; ++k) {
        const PeakLanes v = LoadPeakLanes(p + i + 4 * k);
        lo[k] = v < lo[k] ? v : lo[k];
        hi[k] = v > hi[k] ? v : hi[k];
      }
    }
    for (int k = 1; k < 4; ++k) {
      lo[0] = lo[k] < lo[0] ? lo[k] : lo[0];
      hi[0] = hi[k] > hi[0] ? hi[k] : hi[0];
    }
    for (int lane = 0; lane < 4; ++lane) {
      PeakPair& pair = pairs[lane % kStride];
      pair.lo = lo[0][lane] < pair.lo ? lo[0][lane] : pair.lo;
      pair.hi = hi[0][lane] > pair.hi ? hi[0][lane] : pair.hi;
    }
  }
  for (; i < count; i += kStride) {
    for (int c = 0; c < kStride; ++c) pairs[c].take(p[i + c]);
  }
}

// A frame-order scan keeps the first of equal extremes, and only +0 and -0 are equal yet differ:
// a zero extreme taken out of order becomes the channel's first zero sample of the bucket.
void KeepFirstZero(const float* data, uint64_t from, uint64_t to, uint64_t stride, uint64_t channel, PeakPair& pair) {
  if (pair.lo != 0.0f && pair.hi != 0.0f) return;
  for (uint64_t fr = from; fr < to; ++fr) {
    const float v = data[fr * stride + channel];
    if (v == 0.0f) {
      if (pair.lo == 0.0f) pair.lo = v;
      if (pair.hi == 0.0f) pair.hi = v;
      return;
    }
  }
}

}  // namespace

void AudioClip::compute_peaks(int buckets, uint64_t startFrame, uint64_t endFrame,
                              std::vector<float>& left, std::vector<float>& right) const {
  left.clear();
  right.clear();
  if (samples.empty() || buckets < 1) return;
  const uint64_t c = static_cast<uint64_t>(std::max(channels, 1));
  const uint64_t f = samples.size() / c;
  if (f == 0) return;
  const uint64_t first = std::min(startFrame, f);
  const uint64_t last = (endFrame == 0 || endFrame > f) ? f : endFrame;
  if (first >= last) return;
  const uint64_t span = last - first;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(buckets), span);
  left.assign(2 * n, 0.0f);
  if (c >= 2) right.assign(2 * n, 0.0f);
  const double step = static_cast<double>(span) / static_cast<double>(n);
  const float* data = samples.data();
  const bool two = c >= 2;
  for (uint64_t b = 0; b < n; ++b) {
    const uint64_t from = first + static_cast<uint64_t>(std::floor(static_cast<double>(b) * step));
    const uint64_t to = std::min(last, first + static_cast<uint64_t>(std::floor(static_cast<double>(b + 1) * step)));
    // One pass over the bucket's frames for both channels.
    PeakPair pairs[2];
    if (c == 1 || c == 2) {
      if (c == 1) {
        ScanInterleavedBucket<1>(data, from, to, pairs);
      } else {
        ScanInterleavedBucket<2>(data, from, to, pairs);
      }
      KeepFirstZero(data, from, to, c, 0, pairs[0]);
      if (two) KeepFirstZero(data, from, to, c, 1, pairs[1]);
    } else {
      // Further channels are skipped by the stride.
      for (uint64_t fr = from; fr < to; ++fr) {
        const float* frame = data + fr * c;
        pairs[0].take(frame[0]);
        pairs[1].take(frame[1]);
      }
    }
    if (from < to && std::isfinite(pairs[0].lo) && std::isfinite(pairs[0].hi)) {
      left[2 * b] = pairs[0].lo;
      left[2 * b + 1] = pairs[0].hi;
    }
    if (two && from < to && std::isfinite(pairs[1].lo) && std::isfinite(pairs[1].hi)) {
      right[2 * b] = pairs[1].lo;
      right[2 * b + 1] = pairs[1].hi;
    }
  }
}

bool AudioClip::get_waveform_peaks(int buckets, std::vector<float>& left, std::vector<float>& right) {
  left.clear();
  right.clear();
  std::lock_guard lock(mutex);
  if (samples.empty() || buckets < 1) return false;
  const int32_t c = std::max(channels, 1);
  const int64_t f = static_cast<int64_t>(samples.size() / static_cast<size_t>(c));
  if (f == 0) return false;
  const AudioClipPeaksKey key{buckets, f, c};
  if (peaksKey == key && !peaksLeft.empty()) {
    left = peaksLeft;
    right = peaksRight;
    return true;
  }
  std::vector<float> l, r;
  compute_peaks(buckets, 0, static_cast<uint64_t>(f), l, r);
  if (l.empty()) return false;
  peaksKey = key;
  peaksLeft = std::move(l);
  peaksRight = std::move(r);
  left = peaksLeft;
  right = peaksRight;
  return true;
}

void AudioClip::invalidate_peaks_cache() {
  std::lock_guard lock(mutex);
  peaksKey = AudioClipPeaksKey{};
  peaksLeft.clear();
  peaksRight.clear();
}

}  // namespace tw
