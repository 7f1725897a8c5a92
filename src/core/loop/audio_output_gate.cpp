/*
 * Decides what happens to launches and running playback when the audio stream failed to start. One
 * entry point turns away a command that would start playing or recording and republishes the
 * current state; the other stops whatever still runs by dispatching a full stop. Both return true
 * only when they acted.
 */
#include "core/loop/audio_output_gate.h"

#include <memory>

#include "core/commands/core_handler_support.h"
#include "core/loop/core_dispatch.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "records/session_modes.h"
#include "runtime/log.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

// A recorded start error alone isn't enough: the stream must also be inactive. A null server
// counts as not missing, so nothing is refused then.
bool IsAudioOutputMissing(const AudioServer* audio) {
  return audio != nullptr && audio->lastStreamStartError.load(std::memory_order_acquire) != 0 &&
         audio->streamActive.load(std::memory_order_acquire) == 0;
}

bool StartsPlaybackOrRecording(const CoreCommand& command) {
  switch (command.alternative()) {
    case kCoreCommandAlternative<cmd::TransportPlay>:
    case kCoreCommandAlternative<cmd::TrackFire>:
    case kCoreCommandAlternative<cmd::CellRecord>:
    case kCoreCommandAlternative<cmd::SceneFire>:
    case kCoreCommandAlternative<cmd::SceneRecord>:
    case kCoreCommandAlternative<cmd::SceneChainFire>:
    case kCoreCommandAlternative<cmd::SceneChainFireStep>:
      return true;
    // A cell fire that cancels a pending launch or finishes a recording starts nothing new, so it
    // passes even without output.
    case kCoreCommandAlternative<cmd::CellFire>: {
      const auto* fire = command.getIf<cmd::CellFire>();
      return fire != nullptr && fire->cancelPending == 0 && fire->finishRecording == 0;
    }
    default:
      return false;
  }
}

bool RefuseLaunchWithoutAudioOutput(CoreDispatchContext& ctx, const CoreCommand& command) {
  AudioServer* audio = ctx.core.audioServer();
  if (!IsAudioOutputMissing(audio) || !StartsPlaybackOrRecording(command)) return false;
  TW_LOG(2, 2) << "[DIAG] LaunchNotCarriedOut command=" << CoreCommandAlternativeName(command.alternative())
               << " reason=no_audio_output startError=" << audio->lastStreamStartError.load() << '\n';
  if (Song* song = ctx.song) {
    PublishTransportFromSong(*song, audio, song->playState.load(std::memory_order_acquire) == PlayState::kPlaying);
    song->publish_scene_state();
    PublishEveryTrackState(ctx.core, *song);
  }
  return true;
}

// Doesn't test the output itself, so the caller must have established that it is missing; the log
// line also needs a non-null audio server.
bool StopPlaybackWithoutAudioOutput(CoreDispatchContext& ctx) {
  Song* song = ctx.song;
  if (song == nullptr) return false;
  bool busy = song->playState.load(std::memory_order_acquire) != PlayState::kStopped;
  const std::shared_ptr<const TrackSnapshot> tracks = song->get_track_snapshot();
  for (const Track* t : *tracks) {
    // Record-monitor tracks don't count as busy; otherwise one of them could cause a stop with
    // nothing else running.
    if (t == nullptr || t->is_record_monitor()) continue;
    // Triggered tracks count too, so a launch still waiting to start is also stopped.
    busy = busy || t->isPlaying.load() || t->isRecording.load() || t->isTriggeredForPlaying.load() ||
           t->isTriggeredForRecording.load();
  }
  if (!busy) return false;
  TW_LOG(1, 1) << "[DIAG] TransportStoppedWithoutAudioOutput startError="
               << ctx.core.audioServer()->lastStreamStartError.load() << '\n';
  CoreCommand stop(cmd::TransportFullStop{});
  DispatchCoreCommand(ctx, stop);
  ReleaseCoreCommand(stop);
  return true;
}

}  // namespace tw
