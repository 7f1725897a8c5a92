#pragma once
// The seam between the song's scene and chain operations and the bar-quantised timed-action
// queue and track launch that they drive. By default the operations below use the Song's own
// queue and the tracks' launch operations; a function installed here replaces its default
// (tests install recording fakes). Install before the core thread runs.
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

// The operations the scene code calls: the installed hook when there is one, else the Song's
// timed-action queue and the tracks' own launch operations.
void SceneQueueAction(Song& song, const SceneTimedActionRequest& request);
void SceneClearQueueForLaunch(Song& song);
void SceneDeleteChainActions(Song& song);  // caller may hold structureMutex
PendingSceneChangeInfo ScenePendingChange(Song& song);
void SceneRunActionsNow(Song& song, const std::vector<SceneTimedActionRequest>& actions);
void SceneLaunchFromChainNow(Song& song, int scene);
void SceneStopTrackRecording(Track& track);
void SceneStopTrackKeepPlaying(Track& track);

}  // namespace tw
