/*
 * Forwards the session model's questions to the audio engine, the core thread and the event bus,
 * adding guards for an unusable sample rate, a missing core thread and a null song.
 */
#include "session/song/session_services.h"

#include <cmath>

#include "runtime/core_thread_control.h"
#include "runtime/runtime_context.h"
#include "bus/ui_event_publishers.h"
#include "engine/audio_server.h"

namespace tw {

double EngineSampleRateOr44100() {
  const double rate = AudioServer::instance()->getSampleRate();
  return (std::isfinite(rate) && rate > 0.0) ? rate : 44100.0;
}

IAudioConfig* EngineAudioConfig() { return AudioServer::instance(); }

// Both tests are needed, since a callback may still be executing when the stream no longer counts
// as started.
bool IsAudioEngineIdle() { return !AudioServer::isStreamStarted() && AudioServer::isCallbackIdle(); }

bool CoreHistoryKeepsMaterialFor(const Song* song) {
  const CoreThreadControl* core = GetRuntimeCoreThread();
  return core && core->song() == song && core->historyHoldsMaterial();
}

void PublishCellLayers(Song* song, int32_t trackId, int32_t sceneId) {
  if (song != nullptr) PublishSceneLayersNotice(trackId, sceneId, false);
}

}  // namespace tw
