#pragma once
// The steps of a track duplicate: choosing between the paused and the detached live path,
// copying a track's settings and cells into a new track, and handing its plug-ins to the load
// queue (with their state saved to private temporary files on the paused path). Core thread.
#include <cstdint>
#include <string>
#include <vector>

#include "core/history/session_history_action.h"

namespace tw {

class CoreThread;
struct TrackListKit;
class OptionalEnginePause;
class Song;
class Track;

// One occupied slot of the source track, loaded again into the copy by the load queue.
struct DuplicatePluginRecord {
  int32_t slot = -1;
  std::string path;
  std::string snapshotPath;  // empty when no state file was reserved
  bool snapshotSaved = false;
  bool bypassed = false;
  // The state taken in memory while the stream was stopped, for its file to be written once
  // the stream runs again; empty when none was taken.
  std::string pendingState;
};

// What ExecuteTrackDuplicate works on; newTrackId receives the copy's id (-1 until then).
struct TrackDuplicateContext {
  CoreThread& core;
  int32_t srcTrackId = -1;
  int32_t insertPosition = -1;  // negative: right after the source
  int32_t newTrackId = -1;
  std::vector<TrackNameNote> namesBefore;  // the tracks' names before the copy came in
  std::vector<TrackNameNote> namesRoom;    // room for the names its undo and redo note
  // The copy built ahead (empty, fitted to the device, with its routing and name) and the room
  // for the longer track list; null when the poster made none, and the copy is built here.
  Track* prepared = nullptr;
  TrackListKit* room = nullptr;
  bool refused = false;  // the prepared copy or the room no longer fit the song
  // The paused path's engine hold, ended as soon as the plug-ins' state is taken: the state
  // files are written and synced on the UI thread while blocks render again. Null: nothing to
  // end.
  OptionalEnginePause* pause = nullptr;
};

// Whether the duplicate of `source` must stop the audio stream: `reason` collects " recording",
// " triggered-record", " triggered-play" and " plugin-snapshot" (a loaded plug-in in any slot);
// a null source gives "src-track-not-found" and no paused path. An otherwise live duplicate in a
// song with MIDI mappings takes the paused path with "midi-mapping-index-rebind". Caller holds
// the Song's structure mutex.
bool DuplicateNeedsPausedPath(Song& song, Track* source, std::string& reason);

// The slots of `source` holding a loaded plug-in, as comma-separated indices.
std::string ListDuplicatePluginSnapshotSlots(Track& source);

// Copies settings, routing, name (plus " Copy") and the used layers of every common cell from
// `source` into `copy`: CopyTrackRoutingForDuplicate, then CopyTrackValuesForDuplicate. Caller
// holds the Song's structure mutex.
void CopyTrackSettingsForDuplicate(Track& source, Track& copy);
// The part kept in lists and texts: input and output channels with the output target, the MIDI
// input device and the name. Takes the tracks' own locks only, so the UI thread copies it into a
// copy it prepares.
void CopyTrackRoutingForDuplicate(Track& source, Track& copy);
// The rest: kinds, modes, switches, mixer values, sends and the used layers of every common cell
// (into the copy's free slots). Caller holds the Song's structure mutex; core thread.
void CopyTrackValuesForDuplicate(Track& source, Track& copy);

// One record per occupied slot of `source` with a plug-in path; on the paused path each loaded
// plug-in's state is taken in memory (pendingState, written later off the core thread by
// WriteDuplicatePluginSnapshots); a plug-in that cannot give it is copied without its state.
// Caller holds the structure mutex and, on the paused path, keeps the engine held.
std::vector<DuplicatePluginRecord> CaptureDuplicatePluginSnapshots(Track& source, bool paused);

// Reserves a fresh private state file for each record whose state was taken in memory and hands
// its write and syncs to the UI thread (PostSnapshotFileWrite); the slot's load waits for the
// write, and a write that fails deletes the file, so the load finds none. A file that cannot be
// reserved leaves its record without a snapshot. Needs neither the structure mutex nor a
// stopped stream.
void WriteDuplicatePluginSnapshots(int32_t srcTrackId, int32_t newTrackId, std::vector<DuplicatePluginRecord>& records);

// Queues one deferred load per record into the copy's slot (earlier loads of the slot cancelled);
// a saved state file is deleted once applied or dropped.
void QueueDuplicatePluginLoads(CoreThread& core, Track& copy, const std::vector<DuplicatePluginRecord>& records);

// Reserves the state file of one slot in "DuplicatedTrackPluginSnapshots" of the private
// temporary folder; empty when it cannot be made.
std::string MakeDuplicateSnapshotPath(int32_t srcTrackId, int32_t newTrackId, int32_t slot);

// Creates the copy (or takes the prepared one), fills it, inserts it at ctx.insertPosition (or
// right after the source), never behind the Returns (Song::place_for_new_track), and queues its
// plug-in loads. False, with nothing changed, for a missing source or a Return track, and when the
// prepared copy or room no longer fit (ctx.refused; the prepared copy is left with the caller).
bool ExecuteTrackDuplicate(TrackDuplicateContext& ctx, bool paused);

}  // namespace tw
