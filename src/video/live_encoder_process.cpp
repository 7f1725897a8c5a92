/*
 * Runs ffmpeg as a child process and feeds it a live AVI stream through a pipe. The constructor
 * splits the ingest address, puts the key in a second pipe, starts the child and sends the stream
 * header, so frames and sound can follow at once. Video and audio calls both end in writeBytes(),
 * which shares one pipe and throws when a write does not complete. finish() ends the input and
 * checks the exit code, while close() also cleans up after a failure and may follow finish().
 */
#include "video/live_encoder_process.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/user_folders.h"
#include "runtime/log.h"
#include "video/avi_stream.h"

namespace tw {
namespace {

constexpr const char* kPipeClosed = "YouTube LIVE encoder pipe closed (connection/codec error)";
constexpr size_t kMaxWriteBytes = 65536;

// Closes a descriptor of the start when it leaves scope.
struct ScopedFd {
  int fd = -1;
  ScopedFd() = default;
  explicit ScopedFd(int f) : fd(f) {}
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor does not close it a
  // second time.
  int release() { return std::exchange(fd, -1); }
};

// The regular-file test comes first because access() with X_OK also succeeds on a folder that can
// be searched. A lookup error counts as not found.
bool IsExecutableFile(const std::filesystem::path& candidate) {
  std::error_code ec;
  return std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
}

// clear() alone would only reset the length and leave the characters in memory. explicit_bzero is
// used because the compiler may not drop it as a dead store.
void Wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace

bool IsValidLiveIngestUrl(const std::string& url) {
  static const std::string scheme = "rtmps://";
  if (url.size() <= scheme.size() || url.compare(0, scheme.size(), scheme) != 0) return false;
  const size_t slash = url.find('/', scheme.size());
  if (slash == std::string::npos) return false;
  std::string host = url.substr(scheme.size(), slash - scheme.size());
  // The port is cut off before the suffix test, so "a.youtube.com:443" is compared as
  // "a.youtube.com". Another port stays in the host and fails that test.
  if (host.size() >= 5 && host.compare(host.size() - 4, 4, ":443") == 0) host.resize(host.size() - 4);
  const std::string suffix = kLiveIngestDomainSuffix;
  // The suffix starts with a dot, so "notyoutube.com" is refused, and the size test demands at
  // least one character before it.
  if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  for (const char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  const std::string path = url.substr(slash);
  return path == "/live2" || path == "/live2/";
}

std::string FindFfmpegExecutable() {
  const std::filesystem::path self = platform::GetExecutablePath();
  if (!self.empty()) {
    const std::filesystem::path beside = self.parent_path() / "ffmpeg";
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(beside, ec);
    // Only a missing file lets the search go on to PATH. Another failure, such as a folder that
    // may not be read, is reported instead of quietly choosing a different ffmpeg.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      throw std::filesystem::filesystem_error("Cannot look for ffmpeg", beside, ec);
    }
    if (!ec && std::filesystem::is_regular_file(status)) return beside.string();
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  const std::string folders = path;
  size_t begin = 0;
  // With "/usr/bin:/bin" (13 characters) the entries start at 0 and 9. The last one sets begin to
  // 14, which ends the loop.
  while (begin <= folders.size()) {
    size_t end = folders.find(':', begin);
    if (end == std::string::npos) end = folders.size();
    const std::filesystem::path folder = folders.substr(begin, end - begin);
    // An empty or relative entry means the working folder, where anyone may have put a
    // program of that name.
    if (folder.is_absolute() && IsExecutableFile(folder / "ffmpeg")) return (folder / "ffmpeg").string();
    begin = end + 1;
  }
  return {};
}

std::vector<std::string> BuildLiveEncoderArguments(const std::string& ffmpegPath, const VideoCaptureSettings& settings,
                                                   unsigned sampleRate, const std::string& address) {
  const unsigned mbps = static_cast<unsigned>(settings.videoBitrateMbps);
  // The video rate is capped at 8 Mbit/s: a setting of 12 gives 8000k with a 16000k buffer, and 6
  // gives 6000k with 12000k.
  const unsigned v = (mbps < 8u ? mbps : 8u) * 1000u;
  const std::string fps = std::to_string(settings.fps);
  // The order matters to ffmpeg: options before "-i" describe the piped input, those after it the
  // output. "-g" is twice the frame rate, so 30 fps gives a key frame at least every 60 frames, or
  // two seconds.
  return {ffmpegPath,
          "-hide_banner", "-loglevel", "error", "-nostdin", "-thread_queue_size", "128",
          "-f", "avi", "-i", "pipe:0",
          "-map", "0:v:0", "-map", "0:a:0",
          "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
          "-b:v", std::to_string(v) + "k",
          "-maxrate", std::to_string(v) + "k",
          "-bufsize", std::to_string(2 * v) + "k",
          "-g", std::to_string(2 * settings.fps),
          "-r", fps,
          "-c:a", "aac", "-ar", std::to_string(sampleRate), "-ac", "2",
          "-b:a", std::to_string(settings.audioKbps) + "k",
          "-fpre", "/dev/fd/3",
          "-f", "flv", address};
}

LiveEncoderProcess::LiveEncoderProcess(unsigned sampleRate, int width, int height,
                                       const VideoCaptureSettings& settings, const std::string& ingestAddress,
                                       int stopFd, int stopGraceMs)
    : stopFd_(stopFd), stopGraceMs_(stopGraceMs), sampleRate_(sampleRate), width_(static_cast<uint32_t>(width)),
      height_(static_cast<uint32_t>(height)), fps_(static_cast<uint32_t>(settings.fps)) {
  const std::string path = FindFfmpegExecutable();
  if (path.empty()) throw std::runtime_error("YouTube LIVE requires ffmpeg.exe next to Tarnwick.exe or in PATH");

  const size_t slash = ingestAddress.rfind('/');
  const std::string address = slash == std::string::npos ? ingestAddress : ingestAddress.substr(0, slash + 1);
  std::string keyLine = "rtmp_playpath=";
  if (slash != std::string::npos) keyLine.append(ingestAddress, slash + 1, std::string::npos);
  keyLine += '\n';

  int media[2] = {-1, -1};
  int keys[2] = {-1, -1};
  // Close-on-exec keeps the write end out of child processes. One that inherited it would hold the
  // pipe open, and the encoder would never see the end of its input.
  if (::pipe2(media, O_CLOEXEC) != 0) {
    Wipe(keyLine);
    throw std::runtime_error("Cannot create LIVE media pipe");
  }
  ScopedFd mediaRead(media[0]);
  ScopedFd mediaWrite(media[1]);
  if (::pipe2(keys, O_CLOEXEC) != 0) {
    Wipe(keyLine);
    throw std::runtime_error("Cannot create LIVE media pipe");
  }
  ScopedFd keyRead(keys[0]);
  ScopedFd keyWrite(keys[1]);
  // The key line is far below the pipe's capacity, so it is written whole before the start
  // and the encoder reads it with its end of file.
  const ssize_t written = ::write(keyWrite.fd, keyLine.data(), keyLine.size());
  const bool keyWritten = written == static_cast<ssize_t>(keyLine.size());
  // Wiped before the result is checked, so the key is cleared on the failure path too.
  Wipe(keyLine);
  ::close(keyWrite.release());
  if (!keyWritten) throw std::runtime_error("Cannot create LIVE media pipe");
  ScopedFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.fd < 0) throw std::runtime_error("Cannot redirect LIVE encoder output");

  const std::vector<std::string> args = BuildLiveEncoderArguments(path, settings, sampleRate, address);
  try {
    // The descriptors match the arguments: the media pipe is read as "pipe:0" and the key pipe as
    // "/dev/fd/3", while normal and error output go to /dev/null.
    process_ = std::make_unique<platform::ChildProcess>(
        path, args, platform::ChildDescriptors{mediaRead.fd, null.fd, null.fd, keyRead.fd});
  } catch (const std::system_error& error) {
    TW_LOG(1, 1) << "[VIDEO] LIVE encoder start failed: " << error.what() << '\n';
    throw std::runtime_error("Cannot start FFmpeg LIVE encoder");
  }
  if (IsLogLevelEnabled(3)) {
    std::string line;
    for (const std::string& a : args) (line += line.empty() ? "" : " ") += a;
    TW_LOG(3, 3) << "[VIDEO] LIVE encoder started pid=" << process_->pid() << " args=" << line << '\n';
  }
  // From here closePipe_() owns the write end. Non-blocking mode is set on this end only, so the
  // encoder's own reads still block.
  pipeWrite_ = mediaWrite.release();
  ::fcntl(pipeWrite_, F_SETFL, ::fcntl(pipeWrite_, F_GETFL) | O_NONBLOCK);
  try {
    const auto header = BuildAviStreamHeader(width_, height_, fps_, sampleRate_);
    writeBytes(header.data(), header.size());
  } catch (...) {
    // The destructor does not run when a constructor throws, so the pipe and the child must be
    // released here.
    close();
    throw;
  }
}

LiveEncoderProcess::~LiveEncoderProcess() { close(); }

// Splits the data: 150000 bytes go out as 65536, 65536 and 18928. After a throw part of a chunk
// may already be in the pipe, so the stream cannot be resumed.
void LiveEncoderProcess::writeBytes(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (pipeWrite_ < 0) throw std::runtime_error(kPipeClosed);
    const size_t n = size < kMaxWriteBytes ? size : kMaxWriteBytes;
    if (platform::WriteAllToPipe(pipeWrite_, bytes, n, stopFd_, stopGraceMs_) != platform::PipeWriteResult::Written) {
      throw std::runtime_error(kPipeClosed);
    }
    bytes += n;
    size -= n;
  }
}

void LiveEncoderProcess::writeChunkHeader(const char (&code)[5], uint32_t length) {
  const auto header = AviChunkHeader(code, length);
  writeBytes(header.data(), header.size());
}

void LiveEncoderProcess::writeVideoFrame(const uint32_t* pixels, uint64_t index) {
  // A picture for a period already written is dropped. If 3 are written and index 5 arrives,
  // periods 3 and 4 get empty chunks, then the picture is written and the count becomes 6.
  if (index < videoFramesWritten_) return;
  // One chunk per frame period: an empty one makes the encoder repeat the last picture.
  while (videoFramesWritten_ < index) {
    writeChunkHeader("00db", 0);
    ++videoFramesWritten_;
  }
  const uint32_t bytes = width_ * height_ * 4;
  writeChunkHeader("00db", bytes);
  writeBytes(pixels, bytes);
  ++videoFramesWritten_;
}

void LiveEncoderProcess::writeAudio(const float* samples, uint64_t frames) {
  if (frames == 0) return;
  pcm_.resize(static_cast<size_t>(frames) * 2);
  ConvertToPcm16(samples, pcm_.size(), pcm_.data());
  // A stereo frame is two 16-bit samples, or 4 bytes: 480 frames make 960 samples and a length of
  // 1920.
  writeChunkHeader("01wb", static_cast<uint32_t>(frames * 4));
  writeBytes(pcm_.data(), pcm_.size() * sizeof(int16_t));
  // Counted only after both writes succeed, so a failed block does not move the audio position on.
  audioFramesWritten_ += frames;
}

void LiveEncoderProcess::finish() {
  // The input must close before the wait, since its end is what tells ffmpeg to complete the
  // stream and exit.
  closePipe_();
  if (!process_) throw std::runtime_error("LIVE encoder did not stop cleanly");
  const std::optional<int> exitCode = process_->waitFor(std::chrono::milliseconds(5000));
  // The child is kept on a timeout, so a later close() can still kill it.
  if (!exitCode) throw std::runtime_error("LIVE encoder did not stop cleanly");
  TW_LOG(3, 3) << "[VIDEO] LIVE encoder ended exitCode=" << *exitCode << '\n';
  if (*exitCode != 0) throw std::runtime_error("YouTube LIVE encoder exited with an error; check stream key/network");
}

void LiveEncoderProcess::closePipe_() {
  if (pipeWrite_ >= 0) ::close(pipeWrite_);
  // Resetting to -1 makes repeated calls harmless and stops a later one from closing an unrelated
  // descriptor that was given the same number.
  pipeWrite_ = -1;
}

void LiveEncoderProcess::close() {
  closePipe_();
  if (!process_) return;
  if (!process_->waitFor(std::chrono::milliseconds(250))) {
    TW_LOG(2, 2) << "[VIDEO] LIVE encoder still running after its input closed; killed pid=" << process_->pid()
                 << '\n';
    process_->kill();
  }
  // With the process gone, pid() returns -1 and another close() returns early.
  process_.reset();
}

}  // namespace tw
