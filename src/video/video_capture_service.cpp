#include "video/video_capture_service.h"

#include <glib.h>

#include <filesystem>
#include <stdexcept>

#include "engine/audio_server.h"

namespace tw {

std::string ResolveVideoCaptureDirectory(const std::string& configured) {
  if (!configured.empty()) {
    if (!std::filesystem::path(configured).is_absolute()) {
      throw std::runtime_error("Video directory must be an absolute path");
    }
    return configured;
  }
  std::filesystem::path videos;
  if (const char* special = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS)) {
    videos = special;
  } else if (const char* home = g_get_home_dir()) {
    videos = std::filesystem::path(home) / "Videos";
  }
  if (videos.empty()) throw std::runtime_error("Cannot locate Videos folder");
  return (videos / "Tarnwick").string();
}

VideoCaptureService& VideoCaptureService::instance() {
  static VideoCaptureService service;
  return service;
}

void VideoCaptureService::pushMasterAudio(float*, float*, size_t, unsigned) {}

void VideoCaptureService::InstallEngineAudioTap() {
  AudioServer::SetMasterAudioTap([](float* left, float* right, size_t frames, unsigned sampleRate) {
    VideoCaptureService::instance().pushMasterAudio(left, right, frames, sampleRate);
  });
}

VideoCaptureStatus VideoCaptureService::getStatus() const {
  std::lock_guard<std::mutex> lock(statusMutex_);
  return status_;
}

bool VideoCaptureService::startRecording(void*, int, const VideoCaptureSettings&) {
  std::lock_guard<std::mutex> lock(statusMutex_);
  status_ = VideoCaptureStatus{5, "", "Window recording is not available", status_.stateVersion + 1};
  return false;
}

bool VideoCaptureService::startLiveStream(void*, int, const VideoCaptureSettings&, const std::string&,
                                          const std::string&) {
  std::lock_guard<std::mutex> lock(statusMutex_);
  status_ = VideoCaptureStatus{5, "", "Live streaming is not available", status_.stateVersion + 1};
  status_.isLive = true;
  return false;
}

void VideoCaptureService::requestStop() {
  std::lock_guard<std::mutex> lock(statusMutex_);
  if (status_.state == 1 || status_.state == 2) {
    status_.state = 3;
    ++status_.stateVersion;
  }
}

void VideoCaptureService::cancelRecording() {
  std::lock_guard<std::mutex> lock(statusMutex_);
  if (status_.isLive || status_.state < 1 || status_.state > 3) return;
  status_.state = 0;
  status_.outputPath.clear();
  ++status_.stateVersion;
}

void VideoCaptureService::shutdown() {
  std::lock_guard<std::mutex> lock(statusMutex_);
  if (status_.state >= 1 && status_.state <= 3) {
    status_.state = 4;
    ++status_.stateVersion;
  }
}

void VideoCaptureService::setStatusForTesting(const VideoCaptureStatus& status) {
  std::lock_guard<std::mutex> lock(statusMutex_);
  status_ = status;
}

}  // namespace tw
