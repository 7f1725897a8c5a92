#pragma once
// Session operations that the live commands and the undo and redo apply share: the runtime
// preference values, the PFL mute rule, the routing setters, the preference savers of master
// values, and the layer timing operations. Core thread, on the core's song, unless stated.
#include <cmath>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/history/session_history_action.h"

namespace tw {

class Layer;
class Song;
class Track;
struct WarpMarker;

using PreferencesRuntimeState = SessionHistoryActionFields::PreferencesRuntimeState;

// True for a finite value above zero: a tempo, sample rate, bar count or length that can be used.
inline bool FinitePositive(double v) { return std::isfinite(v) && v > 0.0; }

// Publishes the metronome's on/off, click volume and PFL routing; nothing without a song or a
// metronome.
void PublishMetronomeState(Song* song);

// True when both lists hold the same markers in the same order (exact compare).
bool SameMarkers(const std::vector<WarpMarker>& a, const std::vector<WarpMarker>& b);

// The runtime preference values as the song and master hold them now (defaults for what is
// missing; a default state without a song).
PreferencesRuntimeState CapturePreferencesRuntimeState(Song* song);

// Writes `state` into the running song and master (clamped as each value allows) and appends
// the ids of the tracks whose mute it changed. Publishes the metronome state when a metronome
// exists. Nothing without a song.
void ApplyPreferencesRuntimeState(Song* song, const PreferencesRuntimeState& state,
                                  std::vector<int32_t>& changedTrackIds);

// Sets the track's PFL flag. With the song's pflMutesTrack on, switching PFL on mutes an unmuted
// track and marks it muted by PFL (an already muted track only loses that mark); otherwise a
// track muted by PFL is unmuted and unmarked, and any other track is left alone.
void setTrackPflWithMuteRule(Track* track, bool on);

// Sets the track's internal input: {1, source, tap} when the source exists, is not a return
// track and is not this track; {2, -2, 1} on a record-monitor track asking for the master;
// anything else {0, -1, 0}.
void applyInternalInputRouting(Track* track, int32_t sourceKind, int32_t sourceTrackId, int32_t tapPoint);

// Internal inputs name their source track by id, and ids are list positions: inserting,
// removing or moving a track renumbers the sources. Taken before such an edit, `reattach` puts
// every input back on the track it came from once the edit is done; an input whose source left
// the list is left as it is, for the caller. A track about to come back into the list (`arriving`)
// names its source by the ids the list has now, as when it left. Caller holds the song's
// structure mutex; core thread.
class InternalInputSources {
 public:
  explicit InternalInputSources(Song& song, Track* arriving = nullptr);
  void reattach() const;

 private:
  // Kept in place: the core takes these around every structure edit, and a session has few
  // internal inputs (those beyond the room go into the overflow list).
  static constexpr size_t kRoom = 32;
  Song& song_;
  std::array<std::pair<Track*, Track*>, kRoom> inputs_{};  // listener, source
  size_t count_ = 0;
  std::vector<std::pair<Track*, Track*>> overflow_;
};

// Marks the song modified by the edit `record` notes (or the undo or redo step that made it),
// one that may have changed what a cell holds: the cell of a layer or cell record and the two of
// a cell pair, every cell of the track of a track's cells or of a track value its cells take
// (Song::mark_cell_edited, Song::mark_track_cells_edited), else any cell
// (Song::bump_edit_revision). Reads only the record's track, never its layer. Core thread, after
// the edit.
void MarkRecordCellsEdited(Song& song, const SessionHistoryAction& record);

// The name of every track in the list. Caller holds the song's structure mutex.
std::vector<TrackNameNote> CaptureTrackNames(const Song& song);
// The same into `notes`, whose entries keep their storage: one entry per track from list place
// `from` on (what renumbering after an edit there can rename), then entries naming no track.
// Allocates only when `notes` has fewer entries than that or a name is longer than its entry's
// room. Caller holds the song's structure mutex.
void CaptureTrackNamesInto(const Song& song, std::vector<TrackNameNote>& notes, size_t from = 0);
// Room for CaptureTrackNamesInto: entries for the song's tracks and some more, each with room for
// the longest name a track may have. Any thread; takes the structure mutex to count the tracks.
std::vector<TrackNameNote> MakeTrackNamesRoom(Song& song);
// Gives each noted track that is still in the list its noted name. Caller holds the song's
// structure mutex.
void RestoreTrackNames(Song& song, const std::vector<TrackNameNote>& names);

// Where the mappings of the track at list position `trackPosition` stand in the song's mapping
// list, in list order: the order `Song::delete_track` hands them out in.
std::vector<int32_t> TrackMappingPositions(Song& song, int trackPosition);
// Puts `mappings`, which a restored track's mappings just re-entered at the end of the song's
// mapping list, back at `positions` (as TrackMappingPositions noted them).
void RestoreMappingPositions(Song& song, const std::vector<MidiMapping*>& mappings, const std::vector<int32_t>& positions);

// Moves a track in the song's list (`Song::move_track`) and keeps every internal input on the
// track it came from. Caller holds the song's structure mutex.
void moveTrackKeepingInternalInputs(Song& song, int from, int to);

// "master" or "pfl" sets the track's output target; any other text sets its output channels and
// leaves no bus target. The channel list ends as given (mapped to the device) in both cases.
void applyTrackOutputRouting(Track* track, const std::vector<int32_t>& channels, const std::string& target);

// Sets the master's output channels; every track on the master bus gets a copy of the list and
// stays on the bus. A track's own channel setter routes it to explicit channels, which would
// take it off the master bus (past the master's fader, plug-ins and limiter) on a mere change of
// the master's outputs. Nothing without a master. Core thread.
void applyMasterOutputChannels(Song& song, const std::vector<int32_t>& channels);

// Preference savers: change one value of the preferences snapshot, publish it at once, and post
// the file write to the UI thread when a runtime song is published. Filter parameters: 0 lo-cut
// on, 1 hi-cut on (stored as value >= 0.5), 2 lo-cut amount, 3 hi-cut amount, 4 lo-cut
// frequency, 5 hi-cut frequency; any other parameter or return index changes nothing.
void saveMasterFilterPreference(int parameter, float value);
void saveMasterReturnPreference(int returnIndex, float value);
void saveMasterOutputChannelsPreference(const std::vector<int32_t>& channels);
void savePflOutputChannelsPreference(const std::vector<int32_t>& channels);

// Layer timing operations, on the layer's track's song. The tempo is the metronome's (else the song's, 120 when invalid),
// the sample rate the audio server's (44100 when invalid).
// Playback bars of an audio layer from its playable range (and warp map); stored atomically,
// phase revision bumped. Nothing for a layer without an audio clip of at least one frame.
void recomputeLayerPlaybackBars(Track* track, Layer* layer);
// Fits a MIDI layer's clip length to its bars at its BPM (and at least past its last event),
// clamping the region and playhead. Nothing for an audio layer.
void resizeMidiLayerLength(Layer* layer);
// The loop length of a MIDI layer's clip once a note edit waiting for the render has landed (its
// current length when none waits); 0 without MIDI data. Setting it changes nothing else.
uint32_t midiLengthInForce(const Layer* layer);
void setMidiLengthInForce(Layer* layer, uint32_t length);
// Puts a playing MIDI layer's playhead where the song position says; otherwise rewinds its MIDI
// playback with resync.
void realignMidiLayer(Track* track, Layer* layer);
// As realignMidiLayer, but only for MIDI tracks in quantize modes 1 and 2; nothing otherwise.
void resyncMidiLayerToSong(Track* track, Layer* layer);

}  // namespace tw
