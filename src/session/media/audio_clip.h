#pragma once
// One piece of audio of the session's clip pool: interleaved float samples, the file they came
// from, and a cache of waveform peaks for the page. Created and deleted by the pool operations
// of the Song (under its structure mutex); read by layers and the page's peak requests.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "session/media/clip_samples.h"
#include "runtime/pi_mutex.h"

namespace tw {

struct AudioClipPeaksKey {
  int32_t buckets = 0;
  int64_t frames = 0;
  int32_t channels = 0;
  bool operator==(const AudioClipPeaksKey&) const = default;
};

class AudioClip {
 public:
  // Takes the samples as they are (their size is not checked); the clip is named Clip_-1.
  AudioClip(std::vector<float>&& samples, int channels, int frames, int sampleRate);
  // An empty clip: 0 frames, sample rate 0, no samples.
  explicit AudioClip(int channels);
  // Copies channels x frames floats when samples is not null and both counts are above 0.
  AudioClip(const float* samples, int channels, int frames, int sampleRate);
  AudioClip(const AudioClip&) = delete;
  AudioClip& operator=(const AudioClip&) = delete;

  // Stores the id and names the clip: its file stem when it has a path, else "Clip_" + id.
  void set_id(int id);
  void set_name(const std::string& name);  // a longer name than a clip may hold is cut
  // Splits the path into full path, folder, file name and stem; the name is left as it is.
  void set_file_path(const char* path);
  // Drops the peak cache when the frame count changes.
  void set_frames(int frames);
  void set_sample_rate(double rate);

  // Pin count of holders using the clip outside the Song's lock. Any thread.
  void pin();
  void unpin();  // never below 0
  bool is_pinned() const;

  // (min, max) pairs per bucket of frames [startFrame, endFrame) (endFrame 0 or past the end:
  // to the end) of channels 0 and 1 (right stays empty for mono). No cache. Any thread that
  // keeps the clip alive.
  void compute_peaks(int buckets, uint64_t startFrame, uint64_t endFrame, std::vector<float>& left,
                     std::vector<float>& right) const;
  // Whole-clip peaks through the cache; false for a clip without samples or buckets < 1.
  bool get_waveform_peaks(int buckets, std::vector<float>& left, std::vector<float>& right);
  void invalidate_peaks_cache();

  int32_t id = -1;
  int32_t channels = 0;
  int32_t frames = 0;
  double sampleRate = 0.0;
  std::string filePath;
  std::string fileDir;
  std::string fileName;
  std::string fileStem;
  std::string name;
  bool keepInPool = false;
  std::string sourceFormat;
  int32_t sourceBitsPerSample = 0;
  int32_t sourceBitrateKbps = 0;
  AudioClipPeaksKey peaksKey;     // guarded by mutex
  std::vector<float> peaksLeft;   // guarded by mutex
  std::vector<float> peaksRight;  // guarded by mutex
  PiMutex mutex{CoreWait::kClipMutex};
  // What the last Song::count_clip_users that met this clip counted: its serial and the layers
  // using the clip. Written and read under the Song's lock.
  uint64_t useCountSerial = 0;
  int32_t useCount = 0;
  std::atomic<int32_t> pinCount{0};  // pinned under the Song's lock, unpinned without it
  // Written by the core thread (recording, under the Song's lock once the clip is in the pool);
  // read by the block render and by whoever keeps the clip alive (lock or pin).
  ClipSamples samples;
};

}  // namespace tw
