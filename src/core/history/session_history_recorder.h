#pragma once
// The typed recorders the command handlers call after a value edit, and the copies of cells
// that cell and track edits keep for undo. A recorder skips an edit that changed nothing;
// otherwise it clears the redo stack, pushes the record onto the undo stack (merging and cap
// included) and marks the song modified. In every record the new value is the target's value
// after the edit and the old value the one before it. Core thread only.
#include <cstdint>
#include <vector>

#include "core/history/session_history_action.h"
#include "dsp/warp/warp_marker.h"

namespace tw {

class Layer;
class Scene;
class SessionHistory;
class Track;

class SessionHistoryRecorder {
 public:
  explicit SessionHistoryRecorder(SessionHistory& history) : history_(history) {}

  // Kind 21 (layer volume, pan, gain, fades). Skipped for a null track or layer, or values
  // within 1e-6.
  bool recordLayerMixValue(Track* track, int sceneIndex, Layer* layer, int subKind, float oldValue,
                           float newValue);
  // Kind 22 (original and playback BPM, tune, bars). Skipped as above, on the doubles.
  bool recordLayerTimingValue(Track* track, int sceneIndex, Layer* layer, int subKind, double oldValue,
                              double newValue);
  // Kind 22 of a MIDI layer whose loop the edit fitted again: as above, with the loop length and
  // region start and end before the edit and as the layer holds them now, so that undo gives
  // them back as they were.
  bool recordMidiLayerTiming(Track* track, int sceneIndex, Layer* layer, int subKind, double oldValue,
                             double newValue, uint32_t oldLength, float oldStart, float oldEnd);
  // Kind 24: the layer region (start, end, playhead, play start) and playback bars. Skipped for a
  // null track or layer, or when every pair is within 1e-6.
  bool recordLayerRange(Track* track, int sceneIndex, Layer* layer, float oldStart, float oldEnd, float oldPlayhead,
                        float oldPlayStart, double oldPlaybackBars, float newStart, float newEnd, float newPlayhead,
                        float newPlayStart, double newPlaybackBars);
  // Kind 25 without the region. Skipped for a null track or layer, or when both switches and
  // both marker lists are equal.
  bool recordLayerWarp(Track* track, int sceneIndex, Layer* layer, bool oldEnabled,
                       const std::vector<WarpMarker>& oldMarkers, bool newEnabled,
                       const std::vector<WarpMarker>& newMarkers);
  // Kind 23 (layer switches and modes). Skipped for a null track or layer, or equal values.
  bool recordLayerSetting(Track* track, int sceneIndex, Layer* layer, int subKind, int oldValue, int newValue);
  // Kind 26 (track mix values; extraIndex is the EQ band or FX send). Skipped for a null track
  // or values within 1e-6.
  bool recordTrackMixValue(Track* track, TrackMixParam subKind, float oldValue, float newValue, int extraIndex,
                           bool continuous);
  // Kind 27 (track switches and modes; extraValue qualifies the sub-kind). Continuous overdub and
  // the monitoring style and auto behaviour keep gestureId, which groups the record with the
  // others of that id into one undo step. Skipped for a null track or equal values.
  bool recordTrackToggle(Track* track, TrackSettingParam subKind, int oldValue, int newValue, int extraValue,
                         uint64_t gestureId);
  // Kind 27 sub-kind 2 (uniform track reverse) with every active layer's flag before and after,
  // so undo gives each layer its own flag back. Skipped for a null track, or when neither the
  // track's flag nor any layer's flag changed.
  bool recordTrackReverse(Track* track, bool oldValue, bool newValue, std::vector<LayerReverseState> oldLayers,
                          std::vector<LayerReverseState> newLayers);
  // Kind 27 sub-kind 7 (auto spread) with the layers switching it on added, which its undo takes
  // back and its redo puts back. Skipped for a null track or equal values.
  bool recordAutoSpread(Track* track, bool oldValue, bool newValue, std::vector<SpreadLayerNote> added);
  // Kind 28 (master and PFL volume, return levels, master filter). Skipped within 1e-6.
  bool recordMasterValue(int subKind, float oldValue, float newValue, int extraIndex);
  // Kind 30 (tempo, BPM-note base, base tempo). Skipped within 1e-6.
  bool recordTempoValue(int subKind, double oldValue, double newValue, bool continuous);
  // Kind 31 (click volume). Skipped within 1e-6.
  bool recordMetronomeValue(int subKind, float oldValue, float newValue);
  // Kind 32 (metronome mute and route, master clip). Skipped for equal values.
  bool recordSessionSetting(int subKind, int oldValue, int newValue);
  // Kind 8 for a layer just added. Pushes only: the caller clears the redo stack before the
  // edit and marks the song modified after it. Skipped for a null track or layer.
  bool recordLayerAdded(Track* track, int sceneIndex, Layer* layer);

 private:
  SessionHistory& history_;
};

// Sets the record's value pair of the value's type (newFloat and oldFloat, newDouble and
// oldDouble, or newInt and oldInt). Any thread that owns the record.
void SetHistoryValues(SessionHistoryAction& record, float oldValue, float newValue);
void SetHistoryValues(SessionHistoryAction& record, double oldValue, double newValue);
void SetHistoryValues(SessionHistoryAction& record, int oldValue, int newValue);

// A copy of the track's cell at sceneIndex for history: a new cell for the track with a live
// pool (liveCellPoolSize; its sample players shared), the stop-button flag copied, and every
// active layer copied into the slot at its own position; the other slots hold no layer. Null for
// an invalid index. Caller holds the song's structure mutex.
Scene* cloneCellForHistory(Track* track, int sceneIndex);
// Copies every active layer of `source`, a cell of the track, into the slot of `copy` at its own
// position, as cloneCellForHistory does; `copy` is a new cell of the track no other thread sees,
// with a pool at least as large as the source's. False when a layer could not be copied. Caller
// holds the song's structure mutex; any thread.
bool copyCellLayersForHistory(Track* track, Scene* source, Scene* copy);
// Moves the layer slots that `from` keeps for history (deleted layers a record can bring back)
// into `to`, each changing places with a blank slot of `to` (at its own position when that one
// is blank), so that when a history copy of a cell replaces the live one, or the live one comes
// back, every record still finds its layer in the cell the track holds. Caller holds the song's
// structure mutex, with the engine paused.
void carryLayersKeptForHistory(Scene* from, Scene* to);
// Empties `out` and appends a copy of every cell of the track in order; on any failure the
// copies are deleted, `out` is emptied and false returned.
bool cloneTrackCellsForHistory(Track* track, std::vector<Scene*>& out);
// Gives the track a fresh empty cell for every scene and hands the old cells back in `out`, in
// order. When a new cell cannot be made the track keeps its cells and false is returned.
bool replaceTrackCellsWithEmpty(Track* track, std::vector<Scene*>& out);
// The number of active layers over all the track's cells.
int countActiveLayers(Track* track);
// The pool entry of `cell` that is `layer` and has `layerId`; when `layer` is not in the cell
// (the cell is a copy brought back by undo), the entry with `layerId`; with a null layer, the
// entry with that id (else at that position). Null when none.
Layer* findCellLayer(Scene* cell, Layer* layer, int layerId);
// A new empty cell for the track at `sceneIndex` (named from the song's scene names, pool sized
// for its quantize mode and at least its pool size, sample players shared); null without a
// track.
Scene* makeEmptyHistoryCell(Track* track, int sceneIndex);
// The pool a cell of the track at `sceneIndex` needs in the track: the size for its quantize
// mode, at least the track's pool size and the size of the cell there now. 0 without a track.
size_t liveCellPoolSize(const Track* track, int sceneIndex);

// The history kinds a command alternative records, one bit per kind (bit k for kind k); 0 for a
// command that records no history. Kind 13, 15 and 18 records are made only by undo and redo.
uint64_t SessionHistoryKindsRecordedBy(uint16_t alternative);

// Whether a layer slot holds live material: taken, not free.
bool isLayerActive(const Layer* layer);
// Whether a free layer slot is kept for a history record that can bring the layer back.
bool isLayerKeptForHistory(const Layer* layer);
// The reverse flag of every active layer of the track, and of every layer kept for history,
// cell by cell. Caller holds the song's structure mutex.
std::vector<LayerReverseState> CaptureLayerReverse(const Track& track);
// Gives each named layer still in the track (active or kept for history) its flag back; layers
// no longer there are passed over. Caller holds the song's structure mutex.
void RestoreLayerReverse(Track& track, const std::vector<LayerReverseState>& states);

}  // namespace tw
