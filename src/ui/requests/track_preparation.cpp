#include "ui/requests/track_preparation.h"

#include <chrono>
#include <utility>

#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "session/tracks/track.h"

namespace tw {

std::shared_ptr<ui_cmd::PreparedTrackPayload> PrepareTrackOffCore(int32_t id, int32_t sceneCount,
                                                                   int32_t quantizeMode, int64_t& prepareUs) {
  const auto started = std::chrono::steady_clock::now();
  auto payload = std::make_shared<ui_cmd::PreparedTrackPayload>();
  auto track = std::make_unique<Track>(id, sceneCount, quantizeMode);
  // The engine must not render a track the Song does not hold yet.
  track->engineActive.store(false);
  payload->track = track.release();
  payload->destroy = &DestroyPreparedTrackOffRenderPath;
  prepareUs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count() / 1000;
  return payload;
}

void DestroyPreparedTrackOffRenderPath(Track* track) {
  if (track == nullptr) return;
  if (IsUiThread() || !IsRuntimePublished()) {
    delete track;
    return;
  }
  PostToUi([track] { delete track; });
}

}  // namespace tw
