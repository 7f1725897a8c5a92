#pragma once
// The process-wide video recording and live streaming service. This is the least the engine
// needs: the audio tap that receives every rendered master block.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tw {

// The recorder's state as the page sees it.
struct VideoCaptureStatus {
  uint8_t state = 0;  // 0 idle, 1 starting, 2 recording or sending, 3 stopping, 4 saved or ended, 5 error
  std::string outputPath;
  std::string message;
  uint64_t stateVersion = 0;  // incremented on every state change
  uint64_t elapsedMs = 0;
  uint64_t droppedAudioBlocks = 0;
  uint64_t audioBlocks = 0;
  uint64_t nonSilentAudioBlocks = 0;
  bool isLive = false;  // a live stream rather than an MP4 recording
};

class VideoCaptureService {
 public:
  // The process-wide service, built on first call. Any thread.
  static VideoCaptureService& instance();

  // Hands one master block to the recorder's audio tap; called once per rendered block whether
  // or not a recording runs. No recording runs here yet, so the block is not kept. Core thread
  // block render: never allocates, locks or waits.
  void pushMasterAudio(float* left, float* right, size_t frames, unsigned sampleRate);

  // The current status; idle while nothing was ever recorded. Any thread.
  VideoCaptureStatus getStatus() const;
  // Stops a running recording or stream and joins its worker; safe when nothing runs. UI thread.
  void shutdown();

  // Installs pushMasterAudio as the engine's master audio tap. Application start-up.
  static void InstallEngineAudioTap();
};

}  // namespace tw
