/*
 * Takes import jobs from a queue, reads each audio file on a worker thread and posts the result to
 * the core as a command. submit() queues a job and starts the thread on first use; run_() takes
 * the jobs in order and hands each to decodeAndPost_(), which also reports a file that could not
 * be read. mutex_ guards the queue and the state flags and is released while a file is read or
 * posted. The destructor stops the thread and waits for it.
 */
#include "core/commands/audio_import_decoder.h"

#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "session/media/audio_file.h"

namespace tw {

namespace {

// How long a read file waits for room on a full command bus before it is given up.
constexpr auto kPostPatience = std::chrono::seconds(2);
constexpr auto kPostRetry = std::chrono::milliseconds(1);

}  // namespace

AudioImportDecoder::~AudioImportDecoder() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Emptying the queue in the same locked step as setting stopping_ leaves the thread nothing
    // more to take; a job already being read still has its read finished.
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  // Joined with the mutex released, since run_() must take it again before it can leave its loop.
  if (thread_.joinable()) thread_.join();
  for (const Job& job : dropped) {
    TW_LOG(2, 1) << "[DragDrop] import dropped before it was read: " << job.path << '\n';
  }
}

bool AudioImportDecoder::submit(int32_t trackId, int32_t sceneIndex, std::string path, uint64_t sessionGeneration) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run_(); });
    } catch (const std::system_error& e) {
      TW_LOG(2, 1) << "[DragDrop] the import decoder did not start: " << e.what() << '\n';
      return false;
    }
  }
  jobs_.push_back(Job{trackId, sceneIndex, std::move(path), sessionGeneration});
  lock.unlock();
  wake_.notify_one();
  return true;
}

void AudioImportDecoder::setReaderForTesting(Reader reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  reader_ = std::move(reader);
}

bool AudioImportDecoder::busy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return working_ || !jobs_.empty();
}

uint64_t AudioImportDecoder::finishedJobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

bool AudioImportDecoder::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return !working_ && jobs_.empty(); });
}

void AudioImportDecoder::run_() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set under the same lock as the pop, so busy() and waitIdle() cannot see an empty queue while
    // this job is still in hand.
    working_ = true;
    lock.unlock();
    if (!decodeAndPost_(job)) {
      TW_LOG(2, 1) << "[DragDrop] ERROR importando clip: " << job.path << " (not handed back to the core)\n";
    }
    lock.lock();
    working_ = false;
    ++finished_;
    if (jobs_.empty()) idle_.notify_all();
  }
  working_ = false;
  idle_.notify_all();
}

bool AudioImportDecoder::decodeAndPost_(Job& job) {
  cmd::CellImportAudioFile back;
  back.trackId = job.trackId;
  back.sceneIndex = job.sceneIndex;
  back.sessionGeneration = job.sessionGeneration;
  back.imported = HeapBox<cmd::ImportedAudioFile>::tryMake();
  back.path = HeapBox<std::string>::tryMake();
  if (!back.imported || !back.path) {
    ReleaseCoreCommandPayload(back);
    return false;
  }
  cmd::ImportedAudioFile& file = *back.imported;
  const auto started = std::chrono::steady_clock::now();
  try {
    int frames = 0;
    int channels = 0;
    int rate = 0;
    AudioFileInfo info;
    // reader_ is read here without the lock, which is why it may only be set before the thread
    // starts.
    std::optional<std::vector<float>> samples =
        reader_ ? reader_(job.path.c_str(), &frames, &channels, &rate, &info)
                : LoadAudioFile(job.path.c_str(), &frames, &channels, &rate, &info);
    if (samples) {
      file.samples = std::move(*samples);
      file.frames = frames;
      file.channels = channels;
      file.sampleRate = rate;
      file.formatName = std::move(info.formatName);
      file.bitsPerSample = info.bitsPerSample;
      file.bitrateKbps = info.bitrateKbps;
      file.decoded = true;
    }
  } catch (const std::bad_alloc&) {
    // Too large to hold: the core is told the file could not be read.
    file = cmd::ImportedAudioFile{};
  }
  const auto decodeUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  TW_LOG(2, 2) << "[DIAG] AudioImportDecoded ok=" << (file.decoded ? 1 : 0) << " frames=" << file.frames
               << " channels=" << file.channels << " decodeUs=" << decodeUs << " path=" << job.path << '\n';
  // Hands the path to the command instead of copying it, which leaves the new empty string in
  // job.path.
  back.path->swap(job.path);

  CoreCommand command(back);
  // The patience starts after decoding, so a slow read does not use it up: with 2 s and a 1 ms
  // pause, a full bus is retried at most about 2000 times.
  const auto giveUp = std::chrono::steady_clock::now() + kPostPatience;
  while (!TryPostCoreCommand(command)) {
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
    }
    // On shutdown a full bus is not waited for, or the destructor's join would be held up for the
    // rest of the patience.
    if (stopping || std::chrono::steady_clock::now() >= giveUp) {
      job.path.swap(*back.path);  // kept for the caller's log line
      ReleaseCoreCommand(command);
      return false;
    }
    std::this_thread::sleep_for(kPostRetry);
  }
  return true;
}

}  // namespace tw
