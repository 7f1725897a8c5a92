#pragma once
// The process-wide window recorder and live streamer. This is its least form: the engine's
// audio tap, the status the page is shown, and starts that end at once in the error state,
// since nothing can record the window yet. Stop and cancel follow the real rules.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace tw {

struct VideoCaptureSettings {
  std::string directory;  // absolute folder, empty = the default folder
  int sizeIndex = 0;      // 0..2
  int fps = 30;           // 30 or 60
  int videoBitrateMbps = 16;
  bool audio = true;
  int audioBitrateKbps = 192;
};

struct VideoCaptureStatus {
  int state = 0;  // 0 idle, 1 starting, 2 recording or sending, 3 stopping, 4 saved or ended, 5 error
  std::string outputPath;
  std::string statusMessage;
  uint64_t stateVersion = 0;
  uint64_t elapsedMs = 0;
  uint64_t droppedAudioBlocks = 0;
  uint64_t receivedAudioBlocks = 0;
  uint64_t nonSilentAudioBlocks = 0;
  bool isLive = false;
};

// The recording folder for a configured folder: empty gives the Videos folder joined with
// "Tarnwick"; a relative folder throws std::runtime_error("Video directory must be an
// absolute path"); no Videos folder throws "Cannot locate Videos folder". Any thread.
std::string ResolveVideoCaptureDirectory(const std::string& configured);

class VideoCaptureService {
 public:
  // The process-wide service, built on first call. Any thread.
  static VideoCaptureService& instance();

  // Hands one master block to the recorder's audio tap; called once per rendered block whether
  // or not a recording runs. No recording runs here yet, so the block is not kept. Core thread
  // block render: never allocates, locks or waits.
  void pushMasterAudio(float* left, float* right, size_t frames, unsigned sampleRate);

  // Installs pushMasterAudio as the engine's master audio tap. Application start-up.
  static void InstallEngineAudioTap();

  // A copy of the status, taken under the status lock. Any thread.
  VideoCaptureStatus getStatus() const;
  // Starts an MP4 recording of the window; here it ends at once in state 5. UI thread.
  bool startRecording(void* window, int sampleRate, const VideoCaptureSettings& settings);
  // Starts the live stream; here it ends at once in state 5. The key is never logged, kept or
  // echoed. UI thread.
  bool startLiveStream(void* window, int sampleRate, const VideoCaptureSettings& settings,
                       const std::string& ingestUrl, const std::string& streamKey);
  // State 1 or 2 becomes 3 (stopping); anything else is left. UI thread.
  void requestStop();
  // A local recording in state 1 to 3 is stopped and its file dropped; a live stream is left.
  void cancelRecording();
  // Ends whatever runs (application shutdown).
  void shutdown();

  // Replaces the status (tests).
  void setStatusForTesting(const VideoCaptureStatus& status);

 private:
  mutable std::mutex statusMutex_;
  VideoCaptureStatus status_;
};

}  // namespace tw
