#pragma once
// The launch decisions the cell and track launch commands share with the scene commands and
// the drop handlers: clearing and cancelling a track's queued launches, the scene-chain record
// pre-arm, joining the live scene after a drop, and the three cell commands themselves. Each
// takes the open Song first and runs on the core thread; the timed-action queue is touched only
// under the Song's timed-action mutex.
#include <cstdint>

#include "bus/core_command.h"

namespace tw {

class AudioServer;
class Song;
class Track;

// Resets the track's pending cell and record scenes (when it exists), then removes and frees
// every queued action of the track whose type is 0 to 4. Scene changes stay.
void ClearTrackLaunchQueueCore(Song* song, int32_t trackId);

// Withdraws the track's queued play trigger (`recording` false) or record trigger for `scene`
// (-1 any scene). True when it cancelled something; false for a missing Song or track, a
// launch-excluded track or nothing to cancel. A withdrawn record trigger of a quantised running
// take ends the take on the next bar (and restarts it there under continuous overdub).
bool CancelQueuedCellTriggerCore(Song* song, Track* track, int32_t scene, bool recording);

// The track's record trigger for any scene, then every queued StartRecording and FireTrack of
// the track.
void CancelTrackRecordTriggersCore(Song* song, int32_t trackId);

// A track fire that arms (or, on a second fire, disarms) the next scene-chain step for
// recording; true when it consumed the fire.
bool TryArmQuantizedRecordForNextSceneChainStepCore(Song* song, Track* track);

// After a drop put material into a cell of an idle track: joins the song's live scene when the
// transport plays and `scene` is that scene.
void JoinLiveSceneIfIdleCore(Song* song, Track* track, int32_t scene);

// Whether any cell of the track holds a used layer slot.
bool TrackHasUsedLayers(const Track* track);

// Cell fire (alternative 61) without the cancel path. False when refused (no Song, a stale
// finish request, unknown track), true otherwise; `startTransport` asks the loop to start the
// transport in the same pass and `overdubTurnedOff` tells that finishing ended continuous
// overdub.
bool HandleCellFireCommandCore(Song* song, const cmd::CellFire& payload, bool& startTransport,
                               bool& overdubTurnedOff);

// Cell record (alternative 62). False when refused (no Song, bad mode, stale session, unknown
// track), true otherwise.
bool HandleCellRecordCommandCore(Song* song, const cmd::CellRecord& payload);

// Whether the cell's SceneLayersChanged may be published now: true unless the cell is the
// current cell of an engine-active track while the audio engine runs and one of its used layers
// has no playback snapshot for the current transport and phase yet (a MIDI layer counts only
// while the song, the track and the layer play and it does not record). `audio` is the core's
// audio server (null: not running). Core thread.
bool CellLayersReadyToPublish(Song* song, const AudioServer* audio, int32_t trackId, int32_t sceneId);

// True when the track is a Return or record-monitor track: cell commands leave it alone.
bool IsLaunchExcludedTrack(const Track* track);

}  // namespace tw
