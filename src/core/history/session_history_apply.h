#pragma once
// Applying one history record to the open session: the step restores what the record holds and
// fills a second, default record with its opposite, so that applying the opposite later
// reverses the step. Undo and redo both use it. Core thread only.
#include <cstdint>
#include <vector>

#include "core/history/session_history_action.h"

namespace tw {

class CoreThread;
class PluginFactory;
class Song;
class Track;
struct SceneRemovalRecord;

// Applies `action` to the core's song and fills `opposite` (a default record) with the record
// that reverses it; the opposite always carries the record's gesture id. False when the target
// is gone or not in the state the record expects: the session is then unchanged. False at
// once without a song.
bool applySessionHistoryAction(CoreThread& core, SessionHistoryAction& action, SessionHistoryAction& opposite);

// The track of a record: the one whose pointer is in the song's track list; with a null pointer
// the track with that id. A pointer no longer in the list finds nothing, even if the id exists.
// Caller holds the song's structure mutex.
Track* findHistoryTrack(Song* song, Track* track, int32_t trackId);

// The holder of plug-in slot 0..31 of the track with that id, or of the master for -2; null
// otherwise.
PluginFactory* historyPluginSlot(Song* song, int32_t trackId, int32_t slot);

// The song's whole MIDI mapping table as history keeps it (mapping edits are recorded and
// checked against it). Takes the structure and mapping locks.
std::vector<MidiMappingSnapshot> CaptureHistoryMidiMappingTable(Song* song);

// Forgets what the record owns without discarding it, so that destroying the record frees
// nothing: for records whose objects are owned elsewhere again.
void ForgetHistoryActionResources(SessionHistoryAction& action) noexcept;

// Installs the disposal of what discarded records retain (tracks, cells, mappings, clips,
// removed layer slots, plug-ins). Idempotent. Any thread before the core loop runs.
void InstallSessionHistoryDiscarders();

// Test seams: stand-ins for two song operations and a refusal of chosen records. A null entry
// uses the real operation (or refuses nothing). Not while a loop applies history.
struct SessionHistoryApplySeams {
  // Whether a track removal holds the track the song took out of its list (really: whether it
  // left the list).
  bool (*reclaimRemovedTrack)(Song& song, Track* track) = nullptr;
  bool (*swapSceneSlots)(Song& song, SceneRemovalRecord& record) = nullptr;
  // True: the step fails before anything changes.
  bool (*refuseApply)(const SessionHistoryAction& action) = nullptr;
};
void SetSessionHistoryApplySeamsForTesting(const SessionHistoryApplySeams& seams);

}  // namespace tw
