#pragma once
// Least forms of the calls the structure, transport, scene-launch and arm handlers make into
// neighbouring command families that are built elsewhere. Each carries its final name and does
// the smallest sound thing; the family's own version replaces it in place. Core thread.
#include <cstdint>

#include "core/warp_state_commands.h"

namespace tw {

class CoreThread;
class Layer;
class Song;
class Track;

// Cell and track launch: withdraws the track's queued record start (in any scene with
// sceneIndex -1) and clears its record trigger. Least form: drops the queued StartRecording
// actions of the track; a queued play trigger stays.
void CancelQueuedCellTriggerCore(Song* song, Track* track, int32_t sceneIndex, bool recordingTrigger);

// Cell and track launch: cancels every queued record trigger of the track. Least form: as
// CancelQueuedCellTriggerCore over every scene.
void CancelTrackRecordTriggersCore(Song* song, int32_t trackId);

// Track mixer: arms or disarms the track; disarming also withdraws its queued record start.
void SetTrackArmed(Song* song, Track* track, bool armed);

// Plug-in slot edits: resynchronises the track's input plug-ins with its monitoring after an
// arm change (code 256 + armed). Least form: nothing (no plug-in follows monitoring yet).
void SyncTrackPluginsToMonitoring(Track* track, int32_t code);

// Plug-in load queue: drops the queued plug-in loads of a track that is being deleted.
void CancelPendingPluginLoadsForTrack(CoreThread& core, int32_t trackId);


}  // namespace tw
