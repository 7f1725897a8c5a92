#pragma once
// The master output's WAV recorder: the block render copies each block into one of a fixed set
// of chunks and passes its index through a lock-free ring; a writer thread appends the chunks to
// the file in order. The file is 32-bit float stereo, created exclusively (an existing file or a
// link at the path is never touched).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "queue/bounded_mpmc_queue.h"

namespace tw {

class MasterRecorder {
 public:
  static constexpr uint32_t kChunkCount = 512;
  static constexpr uint64_t kRingCapacity = 1024;

  MasterRecorder() = default;
  // Stops and closes a running recording.
  ~MasterRecorder();
  MasterRecorder(const MasterRecorder&) = delete;
  MasterRecorder& operator=(const MasterRecorder&) = delete;

  // Prepares 512 chunks of `chunkFrames` frames (64 when 0), creates the file at `path` (its
  // parent folders too) and starts the writer thread. False, with the open-error log line, when
  // the file cannot be created, and with its own line when the process's writer is already
  // open; nothing runs then. The recorder must be stopped. Core thread.
  bool start(const std::string& path, int sampleRate, uint32_t chunkFrames);
  // Lets the writer append every queued chunk, joins it, then finishes and closes the file.
  // Nothing when idle. Core thread (never the writer thread).
  void stop();

  // Copies `frames` interleaved stereo frames into a free chunk and queues it; a block longer
  // than a chunk, no free chunk or a full ring drops the block and counts it. Never allocates,
  // blocks or locks. Core thread, block render.
  void push(const float* interleaved, uint32_t frames);

  // Blocks lost since the last start. Any thread.
  uint32_t droppedBlocks() const { return droppedBlocks_.load(std::memory_order_relaxed); }
  uint32_t chunkFrames() const { return chunkFrames_; }

 private:
  void writerLoop_();
  float* chunk_(uint32_t index) { return chunks_.get() + static_cast<size_t>(index) * chunkFrames_ * 2; }

  // Written by start (core thread) while no writer runs; read by push and the writer.
  uint32_t chunkFrames_ = 0;
  std::unique_ptr<float[]> chunks_;
  std::unique_ptr<BoundedMpmcQueue<uint64_t>> freeChunks_;
  std::unique_ptr<BoundedMpmcQueue<uint64_t>> filledChunks_;
  // Written by push and start (core thread); read by any thread.
  std::atomic<uint32_t> droppedBlocks_{0};
  std::thread writer_;
  // This recorder opened the process's WAV writer and has not closed it yet. Core thread.
  bool ownsFile_ = false;
  // Written by start and stop (core thread); read by the writer.
  std::atomic<bool> stopWriter_{false};
};

}  // namespace tw
