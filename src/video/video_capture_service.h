#pragma once
// The process-wide video recording and live streaming service. This is the least the engine
// needs: the audio tap that receives every rendered master block.
#include <cstddef>

namespace tw {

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
};

}  // namespace tw
