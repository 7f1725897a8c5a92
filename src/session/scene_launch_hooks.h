#pragma once
// The seam between the song's scene and chain operations and the bar-quantised timed-action
// queue and track launch that they drive. The queue owner installs its functions once at
// start-up (before the core thread runs); tests install recording fakes. Every function is
// optional: an empty one does nothing (the pending-change query then reports none).
#include <functional>
#include <vector>

namespace tw {

class Song;
class Track;

enum class SceneTimedActionKind { StopRecording, SceneChange, StartRecording, FireTrack };

// One action a scene operation asks the queue for; the flags carry the queue's own meaning.
struct SceneTimedActionRequest {
  SceneTimedActionKind kind = SceneTimedActionKind::SceneChange;
  int trackId = -1;  // -1 for a SceneChange
  int scene = -1;
  bool fromSceneChain = false;
  bool prearmed = false;
  bool overdubRestart = false;
  bool wasRecording = false;
  bool recordIfUnarmed = false;
  bool recordIfCellNotEmpty = false;
};

struct PendingSceneChangeInfo {
  int scene = -1;
  bool pending = false;
  bool fromSceneChain = false;
};

struct SceneLaunchHooks {
  // Queues one action for the next bar. Takes the queue's lock itself.
  std::function<void(Song&, const SceneTimedActionRequest&)> queueAction;
  // Runs the actions at once, in order (the queue runner's pass). Core thread.
  std::function<void(Song&, const std::vector<SceneTimedActionRequest>&)> runActionsNow;
  // A scene launch replaces whatever was pending: clears the triggers of tracks whose own
  // prepared actions are dropped, then deletes every queued action.
  std::function<void(Song&)> clearQueueForSceneLaunch;
  // Deletes every queued action that came from the scene chain.
  std::function<void(Song&)> deleteSceneChainActions;
  // The queued scene change, if any.
  std::function<PendingSceneChangeInfo(Song&)> pendingSceneChange;
  // A chain step due on a beat: takes the queue out, fires the scene from the chain, puts the
  // earlier actions back for the next bar and runs the launch's actions at once.
  std::function<void(Song&, int scene)> launchSceneFromChainNow;
  // Track launch: end a recording (keeping the take), and stop a track at once then let it play.
  std::function<void(Track&)> stopRecording;
  std::function<void(Track&)> stopAndKeepPlaying;
};

// Installs the hooks (UI thread, before the core thread starts, or in tests).
void SetSceneLaunchHooks(SceneLaunchHooks hooks);
// The installed hooks. Core thread or wherever scene operations run.
const SceneLaunchHooks& GetSceneLaunchHooks();

}  // namespace tw
