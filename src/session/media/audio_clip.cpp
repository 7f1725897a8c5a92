#include "session/media/audio_clip.h"

#include <algorithm>
#include <cmath>
#include <limits>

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
    samples.assign(src, src + static_cast<size_t>(channelsIn) * static_cast<size_t>(framesIn));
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

void AudioClip::set_name(const std::string& text) { name = text; }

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
    // One pass over the bucket's frames for both channels. Comparisons with NaN are false, so a
    // NaN never replaces the running extremes.
    float lo0 = std::numeric_limits<float>::infinity();
    float hi0 = -std::numeric_limits<float>::infinity();
    float lo1 = lo0;
    float hi1 = hi0;
    if (c == 2) {
      // The common stereo clip, with a stride the compiler knows.
      for (uint64_t fr = from; fr < to; ++fr) {
        const float v0 = data[2 * fr];
        const float v1 = data[2 * fr + 1];
        lo0 = v0 < lo0 ? v0 : lo0;
        hi0 = v0 > hi0 ? v0 : hi0;
        lo1 = v1 < lo1 ? v1 : lo1;
        hi1 = v1 > hi1 ? v1 : hi1;
      }
    } else if (two) {
      for (uint64_t fr = from; fr < to; ++fr) {
        const float* frame = data + fr * c;
        const float v0 = frame[0];
        const float v1 = frame[1];
        lo0 = v0 < lo0 ? v0 : lo0;
        hi0 = v0 > hi0 ? v0 : hi0;
        lo1 = v1 < lo1 ? v1 : lo1;
        hi1 = v1 > hi1 ? v1 : hi1;
      }
    } else {
      for (uint64_t fr = from; fr < to; ++fr) {
        const float v0 = data[fr];
        lo0 = v0 < lo0 ? v0 : lo0;
        hi0 = v0 > hi0 ? v0 : hi0;
      }
    }
    if (from < to && std::isfinite(lo0) && std::isfinite(hi0)) {
      left[2 * b] = lo0;
      left[2 * b + 1] = hi0;
    }
    if (two && from < to && std::isfinite(lo1) && std::isfinite(hi1)) {
      right[2 * b] = lo1;
      right[2 * b + 1] = hi1;
    }
  }
}

bool AudioClip::get_waveform_peaks(int buckets, std::vector<float>& left, std::vector<float>& right) {
  left.clear();
  right.clear();
  std::lock_guard<std::mutex> lock(mutex);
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
  std::lock_guard<std::mutex> lock(mutex);
  peaksKey = AudioClipPeaksKey{};
  peaksLeft.clear();
  peaksRight.clear();
}

}  // namespace tw
