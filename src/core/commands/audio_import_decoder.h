#pragma once
// Reads audio files for cell imports on a thread of its own, so that the core thread never
// decodes: a long file would hold the render for as long as it takes to read. Each file comes
// back to the core as a CellImportAudioFile that carries what was read (or that it could not
// be read), which the core then only commits. One per CoreThread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw {

struct AudioFileInfo;

class AudioImportDecoder {
 public:
  // Reads one file as LoadAudioFile does (which is the reader unless a test replaces it).
  using Reader = std::function<std::optional<std::vector<float>>(const char* path, int* frames, int* channels,
                                                                 int* sampleRate, AudioFileInfo* info)>;

  AudioImportDecoder() = default;
  // Stops the thread; files not yet read are dropped, each with a log line.
  ~AudioImportDecoder();
  AudioImportDecoder(const AudioImportDecoder&) = delete;
  AudioImportDecoder& operator=(const AudioImportDecoder&) = delete;

  // Queues the file for the cell, noting the session generation it was asked in; the thread
  // starts with the first file. False when the thread cannot be started. Core thread.
  bool submit(int32_t trackId, int32_t sceneIndex, std::string path, uint64_t sessionGeneration);
  // Whether a submitted file is still being read or sent back. Any thread.
  bool busy();
  // How many submitted files were sent back (or given up) so far. Any thread.
  uint64_t finishedJobs();
  // Waits until every submitted file was sent back, at most `timeout`; true when it was. Any
  // thread but the core thread of a running loop (which must take the commands meanwhile).
  bool waitIdle(std::chrono::milliseconds timeout);
  // Replaces the reader, for tests that hold a read part-way. Before the first submit.
  void setReaderForTesting(Reader reader);

 private:
  struct Job {
    int32_t trackId = 0;
    int32_t sceneIndex = 0;
    std::string path;
    uint64_t sessionGeneration = 0;
  };
  void run_();
  // Reads the file and posts the command back; false when the command bus never took it.
  bool decodeAndPost_(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;  // a job was queued or the thread must stop
  std::condition_variable idle_;  // the queue ran empty
  std::deque<Job> jobs_;          // guarded by mutex_
  bool working_ = false;          // guarded by mutex_: a job is being read or posted
  uint64_t finished_ = 0;         // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  Reader reader_;                 // set before the thread starts; LoadAudioFile when empty
  std::thread thread_;            // started by the first submit, joined by the destructor
};

}  // namespace tw
