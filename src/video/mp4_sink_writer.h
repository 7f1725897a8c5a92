#pragma once
// The MP4 writer of a recording: H.264 (libx264, preset ultrafast, the settings' bitrate) and,
// when the settings record sound, AAC (FFmpeg's own encoder) in an MP4 file written through
// the descriptor of the file the service created.
#include <cstdint>
#include <memory>
#include <string>

#include "video/video_capture_settings.h"
#include "video/video_run_encoder.h"

namespace tw {

class Mp4SinkWriter final : public VideoRunEncoder {
 public:
  // Opens the streams and writes the file's header through a copy of `fd`. Throws
  // VideoStepError naming the step that failed. Worker thread.
  Mp4SinkWriter(int fd, unsigned sampleRate, int width, int height, const VideoCaptureSettings& settings);
  // Releases everything; a writer never finalized leaves an unfinished file.
  ~Mp4SinkWriter() override;
  Mp4SinkWriter(const Mp4SinkWriter&) = delete;
  Mp4SinkWriter& operator=(const Mp4SinkWriter&) = delete;

  // Picture `index` at index / fps seconds: converted to 4:2:0 and encoded.
  void writeVideoFrame(const uint32_t* pixels, uint64_t index) override;
  // Nothing when sound is off or frames is 0. Each sample is limited, rounded to 16 bits,
  // then converted for the AAC encoder; time stamps count the frames taken.
  void writeAudio(const float* samples, uint64_t frames) override;
  uint64_t audioFramesWritten() const override;
  // finalize().
  void finish() override { finalize(); }
  // Drains both encoders, writes the trailer and closes the file ("MP4 Finalize" on failure).
  void finalize();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw
