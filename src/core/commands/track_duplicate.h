#pragma once
// The steps of a track duplicate on the core thread: choosing between the paused and the detached
// live path, copying a track's settings and cells into the copy, and linking the copy in. The
// copy the page's request prepares comes with its plug-ins already made (track_duplicate_plugins.h);
// a copy the core has to build itself gets its source's plug-ins through the load queue, without
// their state. Core thread.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/commands/session_edit_kits.h"
#include "core/history/session_history_action.h"

namespace tw {

class AudioClip;
class CoreThread;
class Layer;
class OptionalEnginePause;
class Scene;
class Song;
class Track;

// One occupied slot of the source track, loaded again into a copy the core built itself.
struct DuplicatePluginRecord {
  int32_t slot = -1;
  std::string path;
  bool bypassed = false;
};

// Why a duplicate takes the paused path. Streams as the log lines spell it (" recording",
// " triggered-record", " triggered-play", " plugin-snapshot", or "src-track-not-found" or
// "midi-mapping-index-rebind") without allocating.
struct DuplicatePathReason {
  bool sourceMissing = false;
  bool recording = false;
  bool triggeredRecord = false;
  bool triggeredPlay = false;
  bool pluginSnapshot = false;
  bool mappingRebind = false;
};
std::ostream& operator<<(std::ostream& out, const DuplicatePathReason& reason);

// The slots of a track as a mask (bit n: slot n). Streams as comma-separated indices without
// allocating.
struct DuplicateSlotList {
  uint32_t mask = 0;
};
std::ostream& operator<<(std::ostream& out, const DuplicateSlotList& slots);

// What the page's request put into the copy it built from its source's cells, and what it read
// them as, so that the core links the copy only while the source still holds what was copied:
// the values every cell of the copy took (kind, fades), the song's cell edit revision and the
// source's slot marks read before the cells, each copied layer with its clip, and every cell read
// with its edit stamp, read before the cell. Built on the UI thread (BuildTrackCopyCells); read
// by the core thread at the link, with the room for the longer track list and the names.
struct TrackCopyKit {
  struct CopiedLayer {
    int32_t cellIndex = -1;
    const Layer* source = nullptr;
    const AudioClip* clip = nullptr;
    Layer* copy = nullptr;
  };
  struct ReadCell {
    const Scene* cell = nullptr;  // compared, never followed, at the link
    uint64_t stamp = 0;
  };

  TrackListKit room;
  const Track* source = nullptr;  // compared, never followed, at the link
  uint64_t sourceSerial = 0;
  int32_t type = 0;
  int32_t fadeIn = 0;
  int32_t fadeOut = 0;
  uint64_t cellEditRevision = 0;  // the song's, before the cells were read
  uint64_t slotMarks = 0;         // the source's usedSlotMarks, before the cells were read
  bool complete = false;          // every cell was read (false: the source left the list midway)
  std::vector<CopiedLayer> layers;
  std::vector<ReadCell> cells;  // one per cell read, in order
};

// What ExecuteTrackDuplicate works on; newTrackId receives the copy's id (-1 until then).
struct TrackDuplicateContext {
  CoreThread& core;
  int32_t srcTrackId = -1;
  int32_t insertPosition = -1;  // negative: right after the source
  int32_t newTrackId = -1;
  std::vector<TrackNameNote> namesBefore;  // the tracks' names before the copy came in
  std::vector<TrackNameNote> namesRoom;    // room for the names its undo and redo note
  // The copy built ahead (fitted to the device, with its routing, name and plug-ins) and the room
  // for the longer track list; null when the poster made none, and the copy is built here.
  Track* prepared = nullptr;
  TrackListKit* room = nullptr;
  // What the prepared copy's cells were copied from (null: the copy comes without its cells,
  // which are copied here).
  const TrackCopyKit* cells = nullptr;
  bool refused = false;  // the prepared copy or the room no longer fit the song
  const char* refusal = "scenes-mode-or-room-changed";  // why, for the log line
  // The engine hold of the paused path, ended as soon as the copy is linked. Null: nothing to
  // end.
  OptionalEnginePause* pause = nullptr;
  // The copy's slots that hold a plug-in once it is linked (a prepared copy's); 0 for a copy
  // built here, whose plug-ins are still to load.
  uint32_t linkedPluginSlots = 0;
};

// Whether the duplicate of `source` must stop the audio stream: `reason` collects recording,
// the trigger flags and a loaded plug-in in any slot; a null source gives "src-track-not-found"
// and no paused path. An otherwise live duplicate in a song with MIDI mappings takes the paused
// path with "midi-mapping-index-rebind". Caller holds the Song's structure mutex.
bool DuplicateNeedsPausedPath(Song& song, Track* source, DuplicatePathReason& reason);

// The slots of `source` holding a loaded plug-in.
DuplicateSlotList ListDuplicatePluginSnapshotSlots(Track& source);

// Copies settings, routing, name (plus " Copy") and the used layers of every common cell from
// `source` into `copy`: CopyTrackRoutingForDuplicate, then CopyTrackValuesForDuplicate. Caller
// holds the Song's structure mutex.
void CopyTrackSettingsForDuplicate(Track& source, Track& copy);
// The part kept in lists and texts: input and output channels with the output target, the MIDI
// input device and the name. Takes the tracks' own locks only, so the UI thread copies it into a
// copy it prepares.
void CopyTrackRoutingForDuplicate(Track& source, Track& copy);
// The rest: CopyTrackScalarsForDuplicate with the kind and fades written into every cell, then
// each cell's stop button and its used layers (into the copy's free slots). Caller holds the
// Song's structure mutex; core thread.
void CopyTrackValuesForDuplicate(Track& source, Track& copy);
// The values a track keeps once, whatever its cells: kinds, modes, switches, mixer values, EQ and
// sends. With `cellsBuilt` the kind and the fades are only stored, the copy's cells having taken
// them when BuildTrackCopyCells made them (and the link found them unchanged); else they are set
// into every cell too. Bounded by nothing of the session's size except a soloed source, whose
// copy joins the solo of its group. Caller holds the Song's structure mutex; core thread.
void CopyTrackScalarsForDuplicate(Track& source, Track& copy, bool cellsBuilt);

// `source` when it is in the song's list with the serial `serial` (another track may have been made
// at the address of one deleted and freed since), else null; it is read only after the list was
// searched. Caller holds the Song's structure mutex.
Track* ListedSource(Song& song, Track* source, uint64_t serial);

// Gives `copy`, a track no song holds, its source's kind and fades in every cell, and each cell's
// stop button and a copy of each used layer, noting in `kit` what it copied from. The source is
// read a cell at a time under the Song's structure lock, and only while it is still in the list
// with the serial `sourceSerial` (another track may have been made at the address of one deleted
// and freed since); `kit.complete` tells whether every cell was read. UI thread; allocates and
// takes its time.
void BuildTrackCopyCells(Song& song, Track* source, uint64_t sourceSerial, Track& copy, TrackCopyKit& kit);

// True when the kit's copy still holds what `source` holds: the same track it was built from, with
// the same kind and fades, no slot of the source marked in use since the build, each cell read
// still at its index and not edited since (Scene::editStamp), no edit of what any cell holds
// (Song::cellEditRevision), and each copied layer still used with its clip. Edits of other
// tracks' cells leave it fitting. Else false, with `reason` naming the first misfit. Bounded by
// the source's cells and the copied layers. Caller holds the Song's structure mutex; core
// thread.
bool TrackCopyFitsSource(const Song& song, const Track& source, const TrackCopyKit& kit, const char*& reason);

// Brings the copies of layers that are still recording up to their source's bar count and loop
// points, which a take moves as it goes. Bounded by the copied layers. Core thread, after
// TrackCopyFitsSource.
void FollowRecordingLayers(const TrackCopyKit& kit);

// One record per occupied slot of `source` with a plug-in path (an empty path is logged and left
// out). No state is taken: a loaded plug-in's is logged as left behind. For a copy the core
// builds itself; caller holds the structure mutex.
std::vector<DuplicatePluginRecord> CaptureDuplicatePluginSnapshots(Track& source);

// Queues one deferred load per record into the copy's slot (earlier loads of the slot cancelled).
void QueueDuplicatePluginLoads(CoreThread& core, Track& copy, const std::vector<DuplicatePluginRecord>& records);

// Reserves the state file of one slot in "DuplicatedTrackPluginSnapshots" of the private
// temporary folder; empty when it cannot be made. Any thread (the UI thread's copy of the
// plug-ins uses it).
std::string MakeDuplicateSnapshotPath(int32_t srcTrackId, int32_t newTrackId, int32_t slot);

// Creates the copy (or takes the prepared one, plug-ins and all), fills it, inserts it at
// ctx.insertPosition (or right after the source), never behind the Returns
// (Song::place_for_new_track); a copy built here gets its plug-in loads queued. False, with
// nothing changed, for a missing source or a Return track, and when the prepared copy or room no
// longer fit (ctx.refused; the prepared copy is left with the caller).
bool ExecuteTrackDuplicate(TrackDuplicateContext& ctx);

}  // namespace tw
