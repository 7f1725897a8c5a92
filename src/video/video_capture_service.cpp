#include "video/video_capture_service.h"

#include "engine/audio_server.h"

namespace tw {

VideoCaptureService& VideoCaptureService::instance() {
  static VideoCaptureService service;
  return service;
}

void VideoCaptureService::pushMasterAudio(float*, float*, size_t, unsigned) {}

VideoCaptureStatus VideoCaptureService::getStatus() const { return {}; }

void VideoCaptureService::shutdown() {}

void VideoCaptureService::InstallEngineAudioTap() {
  AudioServer::SetMasterAudioTap([](float* left, float* right, size_t frames, unsigned sampleRate) {
    VideoCaptureService::instance().pushMasterAudio(left, right, frames, sampleRate);
  });
}

}  // namespace tw
