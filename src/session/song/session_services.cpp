#include "session/song/session_services.h"

#include <atomic>
#include <cmath>

#include "runtime/core_thread_control.h"
#include "runtime/runtime_context.h"
#include "bus/ui_event_publishers.h"
#include "engine/audio_server.h"

namespace tw {

namespace {
std::atomic<SceneLayersRecordBuilder> gSceneLayersRecordBuilder{nullptr};
}

double EngineSampleRateOr44100() {
  const double rate = AudioServer::instance()->getSampleRate();
  return (std::isfinite(rate) && rate > 0.0) ? rate : 44100.0;
}

IAudioConfig* EngineAudioConfig() { return AudioServer::instance(); }

bool IsAudioEngineIdle() { return !AudioServer::isStreamStarted() && AudioServer::isCallbackIdle(); }

bool CoreHistoryKeepsMaterialFor(const Song* song) {
  const CoreThreadControl* core = GetRuntimeCoreThread();
  return core && core->song() == song && core->historyHoldsMaterial();
}

void SetSceneLayersRecordBuilder(SceneLayersRecordBuilder builder) {
  gSceneLayersRecordBuilder.store(builder, std::memory_order_release);
}

void PublishCellLayers(Song* song, int32_t trackId, int32_t sceneId) {
  const SceneLayersRecordBuilder builder = gSceneLayersRecordBuilder.load(std::memory_order_acquire);
  if (!builder) return;
  SceneLayersChanged record = builder(song, trackId, sceneId);
  PublishSceneLayersChanged(record);
}

}  // namespace tw
