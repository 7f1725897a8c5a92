#include "ui/requests/track_preparation.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/commands/session_edit_kits.h"
#include "core/history/session_history_operations.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

// Tracks beyond the next one the render lists get room for, so that a few adds queued behind
// each other all fit the room the first of them made.
constexpr size_t kRenderListSlack = 8;

}  // namespace

std::shared_ptr<ui_cmd::PreparedTrackPayload> PrepareTrackOffCore(int32_t id, int32_t sceneCount,
                                                                   int32_t quantizeMode, int64_t& prepareUs,
                                                                   Song* fitTo) {
  const auto started = std::chrono::steady_clock::now();
  auto payload = std::make_shared<ui_cmd::PreparedTrackPayload>();
  auto track = std::make_unique<Track>(id, sceneCount, quantizeMode);
  if (fitTo) {
    // The cells name the song they are built for, so that linking the track need not visit them.
    for (Scene* cell : track->scenes) {
      if (cell) cell->song = fitTo;
    }
    track->audioCfg_ = fitTo->audioCfg_;
    track->onAudioReady();
    if (fitTo->master) applyTrackOutputRouting(track.get(), fitTo->master->get_outChs(), "master");
  }
  // The engine must not render a track the Song does not hold yet.
  track->engineActive.store(false);
  payload->track = track.release();
  payload->destroy = &DestroyPreparedTrackOffRenderPath;
  prepareUs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count() / 1000;
  return payload;
}

ErasedBox PrepareTrackAddRoom(Song& song) {
  try {
    // The render's track lists get room for the longer list here, for the core to swap in.
    if (auto* server = dynamic_cast<AudioServer*>(song.audioCfg_)) {
      size_t tracks = 0;
      {
        std::lock_guard lock(song.structureMutex);
        tracks = song.tracks.size();
      }
      server->prepareRenderListRoom(tracks + 1 + kRenderListSlack);
    }
    return ErasedBox::own(PrepareTrackListKit(song));
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] TrackAddRoom failed message=" << error.what() << '\n';
    return {};
  }
}

ErasedBox PrepareTrackDeleteRoom(Song& song, size_t count) {
  try {
    auto kits = std::make_unique<std::vector<TrackListKit>>();
    kits->reserve(count);
    for (size_t i = 0; i < count; ++i) {
      std::unique_ptr<TrackListKit> kit(PrepareTrackListKit(song));
      kits->push_back(std::move(*kit));
    }
    return ErasedBox::own(kits.release());
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] TrackDeleteRoom failed message=" << error.what() << '\n';
    return {};
  }
}

void DestroyPreparedTrackOffRenderPath(Track* track) {
  if (track == nullptr) return;
  if (IsUiThread() || !IsRuntimePublished()) {
    delete track;
    return;
  }
  // The hand-over owns the track: freed on the UI thread when it runs, and wherever it is dropped
  // unrun (the UI's queue discarded as the program quits, a session without a UI loop) instead of
  // being lost with it.
  PostToUi([owned = std::shared_ptr<Track>(track)]() mutable { owned.reset(); });
}

}  // namespace tw
