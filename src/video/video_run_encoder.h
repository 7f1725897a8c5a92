#pragma once
// What the capture worker feeds: the MP4 writer or the live encoder process, driven alike.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "video/video_capture_settings.h"

namespace tw {

class VideoRunEncoder {
 public:
  virtual ~VideoRunEncoder() = default;
  // One picture: width x height pixels of blue, green, red and an unused byte, bottom row
  // first, as picture `index` of the run (indices only grow; a gap repeats the last one).
  virtual void writeVideoFrame(const uint32_t* pixels, uint64_t index) = 0;
  // `frames` stereo frames, left and right interleaved, each sample limited to -1..1.
  virtual void writeAudio(const float* samples, uint64_t frames) = 0;
  // The audio frames taken so far.
  virtual uint64_t audioFramesWritten() const = 0;
  // Ends the run normally: the MP4 file is completed, or the encoder's input is closed and its
  // exit awaited. Throws on failure. Destroying an encoder without finish() abandons the run.
  virtual void finish() = 0;
};

// What a run's encoder is opened with. A non-empty ingest address makes it the live encoder;
// its characters are wiped by the caller once the encoder is open.
struct VideoEncoderRequest {
  int fileFd = -1;             // the MP4 file, created by the service (not owned)
  std::string path;            // the MP4 file's name, for messages
  unsigned sampleRate = 0;
  int width = 0;
  int height = 0;
  VideoCaptureSettings settings;
  const std::string* ingestAddress = nullptr;
  int stopFd = -1;             // readable once the run must stop; live pipe writes give up then
};

using VideoEncoderFactory = std::function<std::unique_ptr<VideoRunEncoder>(const VideoEncoderRequest&)>;

}  // namespace tw
