#include "engine/master_recorder.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/file_creation_mask.h"
#include "runtime/log.h"
#include "runtime/paths.h"

namespace tw {

namespace {

// One WAV writer for the whole process, as a master recording is one file at a time.
struct WavWriterState {
  std::mutex mutex;
  SNDFILE* file = nullptr;
  int fd = -1;
  bool open = false;
  std::string path;
};

WavWriterState& Writer() {
  static WavWriterState state;
  return state;
}

// Creates the file exclusively and without following a link, so that a taken name or a planted
// link fails instead of overwriting what is there. Under the writer's mutex.
bool OpenWavLocked(WavWriterState& w, const std::string& path, int sampleRate) {
  const auto mode = static_cast<mode_t>(NewFileModeFor(path));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  platform::ApplyUserFileMode(fd, mode);
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!file) {
    ::close(fd);
    ::unlink(path.c_str());  // the empty file is ours: we just created it
    return false;
  }
  w.file = file;
  w.fd = fd;
  w.open = true;
  w.path = path;
  return true;
}

}  // namespace

MasterRecorder::~MasterRecorder() { stop(); }

bool MasterRecorder::start(const std::string& path, int sampleRate, uint32_t chunkFrames) {
  chunkFrames_ = chunkFrames == 0 ? 64 : chunkFrames;
  chunks_ = std::make_unique<float[]>(static_cast<size_t>(kChunkCount) * chunkFrames_ * 2);
  freeChunks_ = std::make_unique<BoundedMpmcQueue<uint64_t>>(kRingCapacity);
  filledChunks_ = std::make_unique<BoundedMpmcQueue<uint64_t>>(kRingCapacity);
  for (uint64_t i = 0; i < kChunkCount; ++i) {
    uint64_t index = i;
    freeChunks_->tryPush(index);
  }
  droppedBlocks_.store(0, std::memory_order_relaxed);

  {
    WavWriterState& w = Writer();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.open) {
      TW_LOG(1, 1) << "[MasterRec] start_recording: ya estaba abierto\n";
      return false;
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      CreateFolders(parent, ec);
    }
    if (!OpenWavLocked(w, path, sampleRate)) {
      TW_LOG(1, 1) << "[MasterRec] ERROR abriendo WAV: " << path << '\n';
      return false;
    }
    ownsFile_ = true;
  }

  if (writer_.joinable()) {
    stopWriter_.store(true);
    writer_.join();
  }
  stopWriter_.store(false);
  writer_ = std::thread([this] { writerLoop_(); });
  return true;
}

void MasterRecorder::stop() {
  if (writer_.joinable()) {
    if (writer_.get_id() == std::this_thread::get_id()) return;  // never join itself
    stopWriter_.store(true);
    writer_.join();
  }
  WavWriterState& w = Writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  // Only the file this recorder's writer fed is closed: another master's file stays open.
  if (!ownsFile_ || !w.open) return;
  ownsFile_ = false;
  sf_write_sync(w.file);
  sf_close(w.file);
  ::close(w.fd);
  w.file = nullptr;
  w.fd = -1;
  w.open = false;
  TW_LOG(3, 3) << "[Master] Recording stopped. File: " << w.path << '\n';
}

void MasterRecorder::push(const float* interleaved, uint32_t frames) {
  if (!interleaved || frames == 0 || !chunks_ || !freeChunks_ || !filledChunks_) return;
  uint64_t index = 0;
  if (frames > chunkFrames_ || !freeChunks_->tryPop(index) || index >= kChunkCount) {
    droppedBlocks_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint32_t chunk = static_cast<uint32_t>(index);
  std::copy(interleaved, interleaved + static_cast<size_t>(frames) * 2, chunk_(chunk));
  uint64_t item = (static_cast<uint64_t>(frames) << 32) | chunk;
  if (!filledChunks_->tryPush(item)) {
    droppedBlocks_.fetch_add(1, std::memory_order_relaxed);
    uint64_t back = chunk;
    freeChunks_->tryPush(back);
  }
}

void MasterRecorder::writerLoop_() {
  WavWriterState& w = Writer();
  for (;;) {
    bool took = false;
    uint64_t item = 0;
    while (filledChunks_->tryPop(item)) {
      took = true;
      const uint32_t index = static_cast<uint32_t>(item & 0xffffffffu);
      const uint32_t frames = static_cast<uint32_t>(item >> 32);
      if (index < kChunkCount && frames != 0) {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (w.open) sf_writef_float(w.file, chunk_(index), frames);
      }
      uint64_t back = index;
      freeChunks_->tryPush(back);
    }
    // The block render stops pushing before the stop flag is set, so an empty round after it
    // means every queued chunk is in the file.
    if (!took) {
      if (stopWriter_.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace tw
