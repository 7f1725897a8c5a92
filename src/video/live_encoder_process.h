#pragma once
// The live run's encoder: Debian's ffmpeg started as a child process, fed an uncompressed AVI
// stream on its standard input, which it encodes to H.264 and AAC in FLV and sends to the
// ingest address. The stream key never appears on its command line, in its environment or in
// a log: it reaches the encoder as the preset line "rtmp_playpath=<key>" on descriptor 3.
#include <memory>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "video/video_capture_settings.h"
#include "video/video_run_encoder.h"

namespace tw {

// The host part that every accepted ingest host ends with.
inline constexpr const char* kLiveIngestDomainSuffix = ".youtube.com";

// "rtmps://" (exact case), a lower-case host under kLiveIngestDomainSuffix, optionally ":443",
// then exactly "/live2" or "/live2/". Any thread.
bool IsValidLiveIngestUrl(const std::string& url);

// The encoder's full path: "ffmpeg" beside the running executable when that is a regular file,
// else the first executable regular file "ffmpeg" in an absolute folder of PATH (empty and
// relative entries, the working folder among them, are never searched). Empty when none.
std::string FindFfmpegExecutable();

// The encoder's argument vector (argv[0] is the path). `address` is the ingest address up to
// and including its last "/", without the key; the key is read from "/dev/fd/3".
std::vector<std::string> BuildLiveEncoderArguments(const std::string& ffmpegPath, const VideoCaptureSettings& settings,
                                                   unsigned sampleRate, const std::string& address);

class LiveEncoderProcess final : public VideoRunEncoder {
 public:
  // How long, once the stop is raised, a write waits for an encoder that takes nothing more.
  static constexpr int kStopGraceMs = 1000;

  // Finds and starts the encoder and writes the stream header. `ingestAddress` is the full
  // address ending in the key. Throws std::runtime_error with the user's message on failure.
  // Once `stopFd` is readable, writes go on only while the encoder keeps reading, so the
  // stream ends on a whole chunk; one the encoder has stopped taking gives up after
  // `stopGraceMs`. Worker thread, with SIGPIPE blocked.
  LiveEncoderProcess(unsigned sampleRate, int width, int height, const VideoCaptureSettings& settings,
                     const std::string& ingestAddress, int stopFd, int stopGraceMs = kStopGraceMs);
  // close().
  ~LiveEncoderProcess() override;

  void writeVideoFrame(const uint32_t* pixels, uint64_t index) override;
  void writeAudio(const float* samples, uint64_t frames) override;
  uint64_t audioFramesWritten() const override { return audioFramesWritten_; }
  // Closes the encoder's input and waits up to 5 s for it to end with exit code 0.
  void finish() override;

  // Writes every byte, at most 64 KiB per write; throws when the pipe is closed, or when the
  // run is stopped and the encoder takes nothing for the grace.
  void writeBytes(const void* data, size_t size);
  void writeChunkHeader(const char (&code)[5], uint32_t length);
  // Closes the pipe; an encoder that has not ended 250 ms later is killed. Always reaps it.
  void close();

  pid_t pid() const { return process_ ? process_->pid() : -1; }

 private:
  void closePipe_();

  int pipeWrite_ = -1;
  int stopFd_ = -1;
  int stopGraceMs_ = kStopGraceMs;
  std::unique_ptr<platform::ChildProcess> process_;
  uint32_t sampleRate_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t fps_ = 0;
  uint64_t audioFramesWritten_ = 0;
  uint64_t videoFramesWritten_ = 0;
  std::vector<int16_t> pcm_;
};

}  // namespace tw
