/*
 * Turns value edits into undo records and makes the cell copies that larger edits keep for undo. A
 * value recorder rejects a null target, builds a SessionHistoryAction through the KindRecord,
 * TrackRecord and LayerRecord chain, drops it when old and new agree, and otherwise moves it into
 * the shared SessionHistory. The cell functions copy, empty or swap a track's scenes while keeping
 * layer ids and slot positions, because records find their layers again by id through
 * findCellLayer. That lookup and the cell functions rest on the same split of layer slots into
 * active, kept for history and blank.
 */
#include "core/history/session_history_recorder.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/history/session_history.h"
#include "core/history/session_history_operations.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

// The tolerance is absolute and inclusive, whatever the size of the values. Float arguments widen
// to double first. A NaN on either side compares as different, so an edit to or from NaN is
// recorded.
bool Same(double a, double b) { return std::fabs(a - b) <= SessionHistory::kNoOpTolerance; }

SessionHistoryAction KindRecord(uint32_t kind) {
  SessionHistoryAction a;
  a.kind = kind;
  return a;
}

// Reads track->id, so callers test the track for null before they get here. The record carries
// both the pointer and the id.
SessionHistoryAction TrackRecord(uint32_t kind, Track* track) {
  SessionHistoryAction a = KindRecord(kind);
  a.track = track;
  a.trackId = track->id;
  return a;
}

// Dereferences both the track and the layer, so both null checks must come first. The id is stored
// beside the pointer because a copied cell holds the same layer id at another address, and
// findCellLayer then falls back on the id.
SessionHistoryAction LayerRecord(uint32_t kind, Track* track, int sceneIndex, Layer* layer) {
  SessionHistoryAction a = TrackRecord(kind, track);
  a.sceneIndex = sceneIndex;
  a.layer = layer;
  a.layerId = layer->Id;
  return a;
}

// Records one value's edit unless it changed nothing: fractional values within the no-op
// tolerance, whole values exactly. A value record owns nothing, so one left unrecorded releases
// nothing when it goes.
template <typename T>
bool RecordChange(SessionHistory& history, SessionHistoryAction&& a, T oldValue, T newValue) {
  // Decided at compile time from T, so float and double take the tolerance test and int takes
  // exact equality. Both values must have one type, or T cannot be deduced.
  if constexpr (std::is_floating_point_v<T>) {
    if (Same(oldValue, newValue)) return false;
  } else {
    if (oldValue == newValue) return false;
  }
  // T also selects the overload, and with it the pair of fields the values land in. This runs
  // before the move, since the record is handed over on the next line.
  SetHistoryValues(a, oldValue, newValue);
  history.recordEdit(std::move(a));
  return true;
}

}  // namespace

// The static type of the arguments alone picks the field pair: float here, double and int in the
// overloads below. A call that passes 1 and 0 fills newInt and oldInt, so changing an argument's
// type at a call site moves the value to other fields.
void SetHistoryValues(SessionHistoryAction& record, float oldValue, float newValue) {
  record.newFloat = newValue;
  record.oldFloat = oldValue;
}

void SetHistoryValues(SessionHistoryAction& record, double oldValue, double newValue) {
  record.newDouble = newValue;
  record.oldDouble = oldValue;
}

void SetHistoryValues(SessionHistoryAction& record, int oldValue, int newValue) {
  record.newInt = newValue;
  record.oldInt = oldValue;
}

bool SessionHistoryRecorder::recordLayerMixValue(Track* track, int sceneIndex, Layer* layer, int subKind,
                                                 float oldValue, float newValue) {
  if (!track || !layer) return false;
  SessionHistoryAction a = LayerRecord(SessionHistoryKind::LayerMixValue, track, sceneIndex, layer);
  a.layerMixParam = subKind;
  return RecordChange(history_, std::move(a), oldValue, newValue);
}

bool SessionHistoryRecorder::recordLayerTimingValue(Track* track, int sceneIndex, Layer* layer, int subKind,
                                                    double oldValue, double newValue) {
  if (!track || !layer) return false;
  SessionHistoryAction a = LayerRecord(SessionHistoryKind::LayerTimingValue, track, sceneIndex, layer);
  a.layerTimingParam = subKind;
  return RecordChange(history_, std::move(a), oldValue, newValue);
}

bool SessionHistoryRecorder::recordMidiLayerTiming(Track* track, int sceneIndex, Layer* layer, int subKind,
                                                   double oldValue, double newValue, uint32_t oldLength,
                                                   float oldStart, float oldEnd) {
  if (!track || !layer) return false;
  SessionHistoryAction a = LayerRecord(SessionHistoryKind::LayerTimingValue, track, sceneIndex, layer);
  a.layerTimingParam = subKind;
  // Tells a record that carries the loop fields below from a plain timing record of the same kind,
  // which recordLayerTimingValue leaves without them.
  a.timingIncludesLoop = true;
  a.oldMidiLength = static_cast<int32_t>(oldLength);
  // The new length, start and end are read from the layer itself, so this must be called after the
  // edit has fitted the loop and before anything else changes it. The old ones come from the
  // caller, who has to save them before the edit.
  a.newMidiLength = static_cast<int32_t>(midiLengthInForce(layer));
  a.oldStart = oldStart;
  a.oldEnd = oldEnd;
  a.newStart = layer->StartPoint;
  a.newEnd = layer->EndPoint;
  // Only the timing value decides whether the record is kept; the loop fields travel with it and
  // are not compared.
  return RecordChange(history_, std::move(a), oldValue, newValue);
}

bool SessionHistoryRecorder::recordLayerRange(Track* track, int sceneIndex, Layer* layer, float oldStart,
                                              float oldEnd, float oldPlayhead, float oldPlayStart,
                                              double oldPlaybackBars, float newStart, float newEnd, float newPlayhead,
                                              float newPlayStart, double newPlaybackBars) {
  if (!track || !layer) return false;
  // All five pairs must be unchanged for the edit to be skipped. Moving only the end from 0.5 to
  // 0.75 still stores every pair, so the record holds the whole region before and after.
  if (Same(oldStart, newStart) && Same(oldEnd, newEnd) && Same(oldPlayhead, newPlayhead) &&
      Same(oldPlayStart, newPlayStart) && Same(oldPlaybackBars, newPlaybackBars)) {
    return false;
  }
  SessionHistoryAction a = LayerRecord(SessionHistoryKind::LayerRange, track, sceneIndex, layer);
  a.newStart = newStart;
  a.oldStart = oldStart;
  a.newEnd = newEnd;
  a.oldEnd = oldEnd;
  a.newPlayhead = newPlayhead;
  a.oldPlayhead = oldPlayhead;
  a.newPlayStart = newPlayStart;
  a.oldPlayStart = oldPlayStart;
  // The bars are doubles and go into the record's double pair, while the four region values have
  // named float fields of their own.
  SetHistoryValues(a, oldPlaybackBars, newPlaybackBars);
  history_.recordEdit(std::move(a));
  return true;
}

bool SessionHistoryRecorder::recordLayerWarp(Track* track, int sceneIndex, Layer* layer, bool oldEnabled,
                                             const std::vector<WarpMarker>& oldMarkers, bool newEnabled,
                                             const std::vector<WarpMarker>& newMarkers) {
  if (!track || !layer) return false;
  if (oldEnabled == newEnabled && SameMarkers(oldMarkers, newMarkers)) return false;
  SessionHistoryAction a = LayerRecord(SessionHistoryKind::LayerWarp, track, sceneIndex, layer);
  a.newWarpEnabled = newEnabled ? 1 : 0;
  a.oldWarpEnabled = oldEnabled ? 1 : 0;
  // Both lists are copied into the record, so the caller may change or drop its own afterwards.
  a.newWarpMarkers = newMarkers;
  a.oldWarpMarkers = oldMarkers;
  history_.recordEdit(std::move(a));
  return true;
}

bool SessionHistoryRecorder::recordLayerSetting(Track* track, int sceneIndex, Layer* layer, int subKind,
                                                int oldValue, int newValue) {
  if (!track || !layer) return false;
  SessionHistoryAction a = LayerRecord(SessionHistoryKind::LayerSetting, track, sceneIndex, layer);
  a.layerSettingParam = subKind;
  return RecordChange(history_, std::move(a), oldValue, newValue);
}

bool SessionHistoryRecorder::recordTrackMixValue(Track* track, TrackMixParam subKind, float oldValue, float newValue,
                                                 int extraIndex, bool continuous) {
  if (!track) return false;
  SessionHistoryAction a = TrackRecord(SessionHistoryKind::TrackMixValue, track);
  a.trackMixParam = static_cast<int32_t>(subKind);
  a.extraIndex = extraIndex;
  a.continuous = continuous;
  return RecordChange(history_, std::move(a), oldValue, newValue);
}

bool SessionHistoryRecorder::recordTrackToggle(Track* track, TrackSettingParam subKind, int oldValue, int newValue,
                                               int extraValue, uint64_t gestureId) {
  if (!track) return false;
  SessionHistoryAction a = TrackRecord(SessionHistoryKind::TrackSetting, track);
  a.trackSettingParam = static_cast<int32_t>(subKind);
  a.extraIndex = extraValue;
  // A command that records several settings at once passes one id, so one undo step reverts it:
  // continuous overdub over several tracks, a monitoring request's style and behaviour. Undo
  // takes only these settings as a group.
  if (subKind == TrackSettingParam::kContinuousOverdub || subKind == TrackSettingParam::kMonitorStyle ||
      subKind == TrackSettingParam::kMonitorAutoBehavior) {
    // For other settings the id passed in is ignored and the record keeps its default, so they are
    // not grouped by it.
    a.gestureId = gestureId;
  }
  return RecordChange(history_, std::move(a), oldValue, newValue);
}

bool SessionHistoryRecorder::recordTrackReverse(Track* track, bool oldValue, bool newValue,
                                                std::vector<LayerReverseState> oldLayers,
                                                std::vector<LayerReverseState> newLayers) {
  // The layer lists count as well as the track's flag: with the track at true before and after,
  // one layer going from false to true is still recorded. Both lists should come from the same
  // kind of capture, as they are compared entry by entry, order included.
  if (!track || (oldValue == newValue && oldLayers == newLayers)) return false;
  SessionHistoryAction a = TrackRecord(SessionHistoryKind::TrackSetting, track);
  a.trackSettingParam = static_cast<int32_t>(TrackSettingParam::kReverse);
  // The conditional expressions yield int, so the switch is stored in newInt and oldInt as 1 or 0,
  // like the other track settings.
  SetHistoryValues(a, oldValue ? 1 : 0, newValue ? 1 : 0);
  a.newLayerReverse = std::move(newLayers);
  a.oldLayerReverse = std::move(oldLayers);
  history_.recordEdit(std::move(a));
  return true;
}

bool SessionHistoryRecorder::recordAutoSpread(Track* track, bool oldValue, bool newValue,
                                               std::vector<SpreadLayerNote> added) {
  // Only the switch is compared. With equal values nothing is recorded, even if the list of added
  // layers is not empty.
  if (!track || oldValue == newValue) return false;
  SessionHistoryAction a = TrackRecord(SessionHistoryKind::TrackSetting, track);
  a.trackSettingParam = static_cast<int32_t>(TrackSettingParam::kAutoSpread);
  SetHistoryValues(a, oldValue ? 1 : 0, newValue ? 1 : 0);
  a.spreadLayers = std::move(added);
  history_.recordEdit(std::move(a));
  return true;
}

bool SessionHistoryRecorder::recordMasterValue(int subKind, float oldValue, float newValue, int extraIndex) {
  SessionHistoryAction a = KindRecord(SessionHistoryKind::MasterValue);
  a.masterParam = subKind;
  a.extraIndex = extraIndex;
  return RecordChange(history_, std::move(a), oldValue, newValue);
}

bool SessionHistoryRecorder::recordTempoValue(int subKind, double oldValue, double newValue, bool continuous) {
  SessionHistoryAction a = KindRecord(SessionHistoryKind::TempoValue);
  a.tempoParam = subKind;
  a.continuous = continuous;
  return RecordChange(history_, std::move(a), oldValue, newValue);
}

bool SessionHistoryRecorder::recordMetronomeValue(int subKind, float oldValue, float newValue) {
  SessionHistoryAction a = KindRecord(SessionHistoryKind::MetronomeVolume);
  a.metronomeParam = subKind;
  return RecordChange(history_, std::move(a), oldValue, newValue);
}

bool SessionHistoryRecorder::recordSessionSetting(int subKind, int oldValue, int newValue) {
  SessionHistoryAction a = KindRecord(SessionHistoryKind::SessionSetting);
  a.sessionSettingParam = subKind;
  return RecordChange(history_, std::move(a), oldValue, newValue);
}

bool SessionHistoryRecorder::recordLayerAdded(Track* track, int sceneIndex, Layer* layer) {
  if (!track || !layer) return false;
  // The record names the step that undo has to take, removing the layer, and not the add that has
  // just happened.
  SessionHistoryAction a = LayerRecord(SessionHistoryKind::LayerRemove, track, sceneIndex, layer);
  // The play state is sampled at this moment, so a caller that starts the added layer should do so
  // first if the record is to show it playing.
  a.layerState = layer->playing ? 1 : 0;
  history_.pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(a));
  return true;
}

namespace {

// The history kind each command alternative records (a command may record several kinds).
struct KindSource {
  // Used as a bit position in a 64-bit mask, so it must stay below 64.
  uint32_t kind;
  uint16_t alternative;
};

// Pairs run many to many: one kind can have several alternatives, and one alternative several
// kinds, such as 151 under kinds 3 and 4. They are bare numbers that nothing here checks against
// the command list, so a renumbering of kinds or alternatives has to be carried over by hand.
constexpr KindSource kKindSources[] = {
    {0, 129}, {1, 58}, {1, 59}, {1, 130}, {2, 149}, {3, 148}, {3, 151}, {4, 151}, {5, 127}, {5, 185},
    {6, 184}, {6, 185}, {7, 118}, {7, 189}, {8, 119}, {8, 128}, {8, 178}, {8, 179}, {8, 180}, {8, 181},
    {8, 182}, {8, 184}, {8, 221}, {8, 232}, {8, 234}, {9, 95}, {9, 126}, {9, 147}, {9, 183}, {10, 204},
    {10, 205}, {11, 203}, {12, 229}, {12, 230}, {14, 233}, {16, 71}, {17, 132}, {19, 226}, {20, 226},
    {21, 190}, {21, 211}, {22, 194}, {22, 208}, {22, 209}, {22, 210}, {22, 218}, {23, 193}, {23, 195},
    {23, 196}, {23, 197}, {23, 198}, {23, 206}, {23, 216}, {24, 199}, {24, 213}, {24, 214}, {24, 215},
    {25, 201}, {26, 88}, {26, 89}, {26, 116}, {27, 61}, {27, 67}, {27, 74}, {27, 75}, {27, 78}, {27, 79},
    {27, 80}, {27, 81}, {27, 83}, {27, 84}, {27, 87}, {27, 96}, {27, 99}, {27, 102}, {27, 103}, {27, 107},
    {27, 111}, {28, 45}, {28, 46}, {28, 51}, {28, 53}, {29, 47}, {29, 54}, {30, 6}, {30, 10}, {30, 13},
    {30, 14}, {30, 22}, {30, 23}, {31, 15}, {32, 16}, {32, 18}, {32, 19}, {32, 20}, {32, 228}, {33, 109},
    {34, 110}, {35, 106}, {36, 86}, {37, 66}, {38, 85}, {39, 152}, {40, 159}, {41, 160}, {42, 17}, {43, 227},
    {44, 133}, {45, 144}, {47, 131}, {48, 150}, {49, 125},
};

}  // namespace

// Scans the whole table without stopping at the first match, since an alternative may have several
// rows. Alternative 185 is listed under kinds 5 and 6 and gives 32 + 64 = 96; one that is not
// listed gives 0.
uint64_t SessionHistoryKindsRecordedBy(uint16_t alternative) {
  uint64_t kinds = 0;
  for (const KindSource& source : kKindSources) {
    // The shifted one must be 64 bits wide, because the table holds kinds above 31.
    if (source.alternative == alternative) kinds |= uint64_t{1} << source.kind;
  }
  return kinds;
}

// A slot is in one of three states: active (not free), kept for history (free and reserved) or
// blank (free and not reserved). An entry may also be null, which counts as neither active nor
// kept.
bool isLayerActive(const Layer* layer) { return layer != nullptr && !layer->slotFree; }

bool isLayerKeptForHistory(const Layer* layer) { return layer != nullptr && layer->slotFree && layer->slotReserved; }

namespace {

// Kept layers are included because a record can bring them back, and their flag must then agree
// with the reverse state that undo or redo has set.
bool HoldsReverseFlag(const Layer* layer) { return isLayerActive(layer) || isLayerKeptForHistory(layer); }

}  // namespace

std::vector<LayerReverseState> CaptureLayerReverse(const Track& track) {
  std::vector<LayerReverseState> out;
  for (size_t s = 0; s < track.scenes.size(); ++s) {
    // A missing cell is passed over but still uses up its index, so the stored scene index stays
    // the real position in the track.
    if (!track.scenes[s]) continue;
    for (const Layer* layer : track.scenes[s]->layers) {
      if (HoldsReverseFlag(layer)) out.push_back({static_cast<int32_t>(s), layer->Id, static_cast<uint8_t>(layer->Reverse ? 1 : 0)});
    }
  }
  return out;
}

void RestoreLayerReverse(Track& track, const std::vector<LayerReverseState>& states) {
  for (const LayerReverseState& state : states) {
    // The track may have fewer scenes now than when the flags were captured, so the stored index
    // is checked before use.
    if (state.sceneIndex < 0 || static_cast<size_t>(state.sceneIndex) >= track.scenes.size()) continue;
    Layer* layer = findCellLayer(track.scenes[static_cast<size_t>(state.sceneIndex)], nullptr, state.layerId);
    // The id is compared again because a lookup without a layer pointer returns what the cell's
    // find_layer gives, which need not be a match by id. A null result stops at the first test,
    // before the id is read.
    if (!HoldsReverseFlag(layer) || layer->Id != state.layerId) continue;
    layer->Reverse = state.reverse != 0;
    layer->bump_phase_revision();
  }
}

// Takes the largest of up to three sizes: with 8 for the mode, 12 on the track and 10 in the
// current cell the result is 12. An index outside the track, or one with no cell, leaves just the
// first two.
size_t liveCellPoolSize(const Track* track, int sceneIndex) {
  if (!track) return 0;
  size_t poolSize = Scene::pool_size_for_mode(track->quantizeMode);
  poolSize = std::max(poolSize, static_cast<size_t>(track->layerPoolSize));
  if (sceneIndex >= 0 && static_cast<size_t>(sceneIndex) < track->scenes.size() && track->scenes[sceneIndex]) {
    poolSize = std::max(poolSize, track->scenes[sceneIndex]->layers.size());
  }
  return poolSize;
}

// The new cell belongs to the caller and is not yet in the track, though it already points to the
// track and its song.
Scene* makeEmptyHistoryCell(Track* track, int sceneIndex) {
  if (!track) return nullptr;
  Scene* cell = new Scene();
  cell->song = track->song;
  cell->ownerTrack_ = track;
  cell->id = sceneIndex;
  {
    // The song is asked for the name before the cell's mutex is taken, so that call does not run
    // under the lock.
    std::string name = track->song ? track->song->get_scene_name(sceneIndex) : std::string();
    if (name.empty()) name = "Scene " + std::to_string(sceneIndex);
    std::lock_guard lock(cell->mutex);
    cell->name = std::move(name);
  }
  // The size takes in the cell now at this index, so a copy of that cell has a slot for every
  // source position.
  cell->ensure_preallocated_layers(liveCellPoolSize(track, sceneIndex));
  track->share_samplers_with_scene(cell);
  return cell;
}

// Stops at the first layer that fails and leaves the copies made so far in `copy`, so the caller
// must discard that cell on false. Without a song the first active layer fails, while a cell with
// no active layer still succeeds.
bool copyCellLayersForHistory(Track* track, Scene* source, Scene* copy) {
  if (!track || !source || !copy) return false;
  for (size_t at = 0; at < source->layers.size(); ++at) {
    Layer* layer = source->layers[at];
    if (!isLayerActive(layer)) continue;
    Layer* made = track->song ? track->song->copy_layer_into_scene(layer, copy, false) : nullptr;
    if (!made) return false;
    // Each copy sits where its layer sits, so that a slot kept for history can later take its
    // own place among them again (see carryLayersKeptForHistory). The copy went to the first
    // blank slot, which lies at or before `at`: every slot from `at` on is still blank.
    if (at < copy->layers.size() && copy->layers[at] != made && (!copy->layers[at] || copy->layers[at]->slotFree)) {
      // With active layers at slots 0 and 2, the second copy lands in slot 1 and is swapped into
      // slot 2 here. The swap relies on the new layer being in copy->layers already.
      auto taken = std::find(copy->layers.begin(), copy->layers.end(), made);
      std::iter_swap(taken, copy->layers.begin() + static_cast<std::ptrdiff_t>(at));
      copy->mark_slot_in_use(made);
    }
    made->scene = copy;
    made->track = track;
    // A faithful copy: the same id and name, and the same play state, as the layer it keeps.
    made->Id = layer->Id;
    made->name = layer->name;
    made->playing = layer->playing.load();
    made->StartMode.store(layer->StartMode.load());
  }
  // Copying layers arms the stop button; the copy keeps the source's.
  copy->StopButtonEnabled.store(source->StopButtonEnabled.load(std::memory_order_acquire), std::memory_order_release);
  return true;
}

// Null also comes back for a missing cell or a layer that could not be copied, not just for a bad
// index. The caller owns the result.
Scene* cloneCellForHistory(Track* track, int sceneIndex) {
  if (!track || sceneIndex < 0 || static_cast<size_t>(sceneIndex) >= track->scenes.size()) return nullptr;
  Scene* source = track->scenes[static_cast<size_t>(sceneIndex)];
  if (!source) return nullptr;
  // The copy gets a whole live pool, whose empty slots hold no layer, so that an undo or a redo
  // that puts it back into the track makes nothing for it.
  Scene* copy = makeEmptyHistoryCell(track, sceneIndex);
  if (!copyCellLayersForHistory(track, source, copy)) {
    delete copy;
    return nullptr;
  }
  return copy;
}

void carryLayersKeptForHistory(Scene* from, Scene* to) {
  if (!from || !to || from == to) return;
  // A slot that never held a layer is blank too.
  const auto takeable = [](const Layer* l) { return !l || (l->slotFree && !l->slotReserved); };
  // The loop header does not advance `at`, because the branch that erases an entry shifts the next
  // one into this position, and that one must be looked at too.
  for (size_t at = 0; at < from->layers.size();) {
    Layer* kept = from->layers[at];
    if (!isLayerKeptForHistory(kept)) {
      ++at;
      continue;
    }
    // A blank slot of `to` changes places with the kept one, at the same position when it can,
    // so both pools keep their size and the kept layer its place among the others.
    size_t into = at;
    if (into >= to->layers.size() || !takeable(to->layers[into])) {
      // With no blank slot at all, find_if returns end and `into` equals the pool size, which
      // selects the append branch below. For a layer kept at 3 when slot 3 is taken and slot 5 is
      // the first blank, `into` is 5.
      into = static_cast<size_t>(std::find_if(to->layers.begin(), to->layers.end(), takeable) - to->layers.begin());
    }
    if (into < to->layers.size()) {
      Layer* blank = to->layers[into];
      to->layers[into] = kept;
      from->layers[at] = blank;
      // The blank may be a null entry. A real one now sits in `from`, so its back pointers must
      // follow it.
      if (blank) {
        blank->scene = from;
        blank->track = from->ownerTrack_;
      }
      ++at;
    } else {
      // Here the pools do change size: `to` grows by one and `from` shrinks by one, so the layer
      // is never left in both.
      to->layers.push_back(kept);
      from->layers.erase(from->layers.begin() + static_cast<std::ptrdiff_t>(at));
    }
    kept->scene = to;
    kept->track = to->ownerTrack_;
    // Its note tables are its own; a MIDI layer that came without them gets them here.
    if (kept->midi && kept->track) kept->take_midi_notes();
    // It keeps its content in its new place: the cell's index keeps it too.
    to->mark_slot_in_use(kept);
    // Bookkeeping keyed by the layer's address has to move with it, or `from` would go on listing
    // a layer it no longer holds.
    if (std::erase(from->releasedSlots, kept) > 0) to->releasedSlots.push_back(kept);
    if (auto it = from->mutedBeforeSolo.find(kept); it != from->mutedBeforeSolo.end()) {
      to->mutedBeforeSolo[kept] = it->second;
      from->mutedBeforeSolo.erase(it);
    }
  }
  // Recomputed once after the loop, since entries may have left one list and joined the other;
  // each flag must match whether its list has entries.
  from->hasReleasedSlots = !from->releasedSlots.empty();
  to->hasReleasedSlots = !to->releasedSlots.empty();
}

// On success out[i] is the copy of scene i, and the caller owns them all. A missing cell counts as
// a failure, so a track with a gap yields no copies.
bool cloneTrackCellsForHistory(Track* track, std::vector<Scene*>& out) {
  // Clearing drops the pointers without deleting the cells, so `out` must not come in as the sole
  // holder of any.
  out.clear();
  if (!track) return false;
  for (size_t i = 0; i < track->scenes.size(); ++i) {
    Scene* copy = cloneCellForHistory(track, static_cast<int>(i));
    if (!copy) {
      for (Scene* made : out) delete made;
      out.clear();
      return false;
    }
    out.push_back(copy);
  }
  return true;
}

// All the new cells are built before the track is touched, so a failure leaves its scenes as they
// were. The old cells must also still be in place then, because each new pool is sized from the
// cell it replaces.
bool replaceTrackCellsWithEmpty(Track* track, std::vector<Scene*>& out) {
  out.clear();
  if (!track) return false;
  std::vector<Scene*> fresh;
  fresh.reserve(track->scenes.size());
  for (size_t i = 0; i < track->scenes.size(); ++i) {
    Scene* cell = makeEmptyHistoryCell(track, static_cast<int>(i));
    if (!cell) {
      for (Scene* made : fresh) delete made;
      return false;
    }
    fresh.push_back(cell);
  }
  // Ownership of the old cells passes to the caller. Until the next line the track has no usable
  // cell list, so nothing else may read it in between.
  out = std::move(track->scenes);
  track->scenes = std::move(fresh);
  return true;
}

// Layers kept for history are not counted, as their slots are free.
int countActiveLayers(Track* track) {
  if (!track) return 0;
  int count = 0;
  for (Scene* cell : track->scenes) {
    if (!cell) continue;
    for (Layer* layer : cell->layers) count += isLayerActive(layer) ? 1 : 0;
  }
  return count;
}

namespace {

// A slot that nothing uses and no record keeps. Freeing a slot leaves it its old id (new ids stay
// above every id the cell gave out), so such an id names nothing any more.
bool IsBlankSlot(const Layer* layer) { return layer->slotFree && !layer->slotReserved; }

}  // namespace

// A blank slot (free, kept by no record) is found only as `layer` itself, never by its left-over
// id or position.
Layer* findCellLayer(Scene* cell, Layer* layer, int layerId) {
  if (!cell) return nullptr;
  // With no pointer to compare, the cell's own lookup decides, and its answer is accepted unless
  // the slot is blank.
  if (!layer) {
    Layer* found = cell->find_layer(layerId);
    return found && !IsBlankSlot(found) ? found : nullptr;
  }
  for (Layer* entry : cell->layers) {
    // Pointer and id must both match, so a slot refilled under a new id is not taken for the layer
    // an old record meant. The passed pointer is only compared, never dereferenced, so it may be
    // stale.
    if (entry == layer && entry->Id == layerId) return entry;
  }
  // A cell brought back by undo is a copy whose layers keep their ids but not their addresses;
  // the id still names the layer, so earlier records of that cell stay usable.
  if (layerId < 0) return nullptr;
  // Reached when no entry matches both pointer and id. A kept slot can be found this way; a blank
  // one cannot, even if its left-over id is the same.
  for (Layer* entry : cell->layers) {
    if (entry && entry->Id == layerId && !IsBlankSlot(entry)) return entry;
  }
  return nullptr;
}

}  // namespace tw
