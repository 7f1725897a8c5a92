/*
 * Captures, applies and restores pieces of session state on a Song: preferences, PFL mutes,
 * routing, track names, mapping order and layer timing. Edits that renumber tracks or reorder
 * mappings are bracketed by a note taken before and a restore run after, because ids and list
 * places shift in between. Preference savers change one value of a snapshot copy, publish it, then
 * queue the disk write on the UI thread. Both realign functions end in one playhead calculation,
 * which shares its tempo and sample rate fallbacks with the MIDI length fit. Some functions take
 * the structure, mapping or clip lock themselves, while others expect the caller to hold the
 * structure mutex.
 */
#include "core/history/session_history_operations.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "records/session_modes.h"
#include "runtime/name_limits.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "bus/ui_event_publishers.h"
#include "dsp/warp/warp_map.h"
#include "engine/audio_config.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "midimap_model/midi_mapping.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {
namespace {

// Room beyond the present track count, so that a few track edits queued behind each other all
// fit the room the first of them made.
constexpr size_t kTrackEditSlack = 8;

// The metronome's tempo wins whenever a metronome exists. If that tempo is unusable the result is
// 120 straight away; songTempo is read only for a song without a metronome.
double HistoryTempo(Song* song) {
  double tempo = 0.0;
  if (song && song->metro) {
    tempo = song->metro->tempo.load();
  } else if (song) {
    tempo = song->songTempo;
  }
  return FinitePositive(tempo) ? tempo : 120.0;
}

double HistorySampleRate(Song* song) {
  double rate = 0.0;
  if (song && song->audioCfg_) rate = song->audioCfg_->getSampleRate();
  return FinitePositive(rate) ? rate : 44100.0;
}

// Writes the preferences file from the published snapshot on the UI thread, where every other
// preference save runs: one writer per file, and the core never waits on the disk.
void PostPreferencesFileWrite() {
  // Checked again inside the posted task, because the song can be gone by the time the UI thread
  // runs it.
  if (GetRuntimeSong() == nullptr) return;
  PostToUi([] {
    if (Song* song = GetRuntimeSong()) {
      // The snapshot is read when the task runs, not when it is posted, so several writes queued
      // in a row each save the newest published values.
      song->save_settings_preferences(GetPreferencesSnapshot(), song->settingsPreferencesFile);
    }
  });
}

// Beats of a MIDI layer's loop, as the realign uses them.
bool MidiRealignApplies(Track* track, Layer* layer) {
  // Gate for RealignMidiPlayhead, which dereferences the track and the layer's MIDI clip without
  // testing them. Any new caller must pass this check first.
  return track && layer && layer->midi && !layer->clip && track->isPlaying.load();
}

// Expresses the loop both in samples and in beats, wraps the song position into the loop's beats,
// then scales that fraction to samples. Example in a bar-quantized mode: 2 bars at 120 BPM and
// 48000 Hz give 8 beats and 192000 samples. At barCounter 5 and phase 0.5 the position is 22
// beats, which wraps to 6, so the playhead lands on 6 / 8 * 192000 = 144000.
void RealignMidiPlayhead(Song* song, Track* track, Layer* layer) {
  // An empty clip counts as one sample, since the length is a divisor below.
  const uint32_t clipLength = std::max<uint32_t>(layer->midi->lengthSamples, 1);
  double samples = clipLength;
  double bars = layer->PlaybackBars.load();
  if (!FinitePositive(bars)) bars = FinitePositive(layer->OriginalBars) ? layer->OriginalBars : 1.0;
  double beats = 4.0 * bars;
  if (layer->UseSelection) {
    const LayerSelectionRange range = ComputeLayerSelectionRange(layer->StartPoint, layer->EndPoint, clipLength);
    const double selection = std::max(1.0, range.end - range.start);
    samples = selection;
    // A selection shortens the beats in proportion: 24000 samples selected of a 96000 sample clip
    // holding 8 beats leave 2 beats.
    beats *= selection / clipLength;
  }
  // Keeps the divisor of fmod and of the scaling above zero; a zero there would turn the playhead
  // into NaN.
  beats = std::max(beats, 1e-6);
  if (track->quantizeMode == QuantizeMode::kOneBar || track->quantizeMode == QuantizeMode::kBars) {
    // In the bar-quantized modes the loop's sample length comes from the song tempo and replaces
    // the clip or selection length set above.
    samples = std::max(1.0, std::round(HistorySampleRate(song) * 60.0 / HistoryTempo(song) * beats));
  }
  double position = 0.0;
  if (song && song->metro) {
    // The phase is held just below 1 so that a full phase does not count as the next bar before
    // barCounter has moved.
    const double phase = std::clamp(song->metro->barPhase.load(), 0.0, 0.999999);
    position = (song->metro->barCounter.load() + phase) * 4.0;
  }
  position = std::fmod(position, beats);
  // fmod keeps the sign of its first operand, so a position before the song start comes out
  // negative: -1 in an 8 beat loop becomes 7.
  if (position < 0.0) position += beats;
  double head = std::round(position / beats * samples);
  // Rounding can lift a position just before the loop end to the full length, one past the last
  // sample; that is the loop start again.
  if (head >= samples) head = 0.0;
  layer->set_playhead(static_cast<int>(head), false);
  layer->reset_midi_playback_state();
  layer->midiResync = true;
}

}  // namespace

void PublishMetronomeState(Song* song) {
  if (!song || !song->metro) return;
  MetronomeStateChanged state;
  state.enabled = !song->metro->muted.load();
  state.volume = static_cast<float>(song->metro->clickVolume.load());
  state.toPfl = song->metronomeToPfl.load();
  PublishMetronomeStateChanged(state);
}

bool SameMarkers(const std::vector<WarpMarker>& a, const std::vector<WarpMarker>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].SourceFrame != b[i].SourceFrame || a[i].TargetBeat != b[i].TargetBeat) return false;
  }
  return true;
}

// Reads the live values of the song and master, not the preferences snapshot, so the result is
// what ApplyPreferencesRuntimeState needs to bring this moment back.
PreferencesRuntimeState CapturePreferencesRuntimeState(Song* song) {
  PreferencesRuntimeState state;
  if (!song) return state;
  state.metronomeRouteToPfl = song->metronomeToPfl.load();
  state.pflMutesTrack = song->pflMutesTrack;
  state.bpmNoteMode = song->bpmNoteMode.load();
  state.bpmNoteRoot = song->bpmNoteRoot.load();
  state.bpmNoteChannel = song->bpmNoteChannel.load();
  state.bpmNoteBaseTempo = song->bpmNoteBaseTempo.load();
  if (song->master) {
    state.masterSoftLimiterEnabled = song->master->softLimiterEnabled.load() != 0;
    state.masterSoftLimiterThreshold = song->master->softLimiterThreshold.load();
    state.masterSoftLimiterCeiling = song->master->softLimiterCeiling.load();
  }
  state.qRandomLayerSavePolicy = song->get_qrandom_layer_save_policy();
  state.qRandomLayerSaveFeedbackThresholdPercent = song->get_qrandom_layer_save_feedback_threshold_percent();
  return state;
}

void ApplyPreferencesRuntimeState(Song* song, const PreferencesRuntimeState& state,
                                  std::vector<int32_t>& changedTrackIds) {
  if (!song) return;
  song->metronomeToPfl.store(state.metronomeRouteToPfl);
  PublishMetronomeState(song);

  // Compared before the new rule is stored, since afterwards the change could no longer be seen.
  // An unchanged rule leaves every track's mute alone.
  const bool pflRuleChanged = song->pflMutesTrack != state.pflMutesTrack;
  song->pflMutesTrack = state.pflMutesTrack;
  if (pflRuleChanged) {
    const bool on = state.pflMutesTrack;
    song->for_each_track([&](Track* track) {
      if (!track) return;
      // Only a track that this step mutes gets the mark. A track with PFL on that was muted
      // already stays unmarked, so switching the rule off later does not unmute it.
      if (on && track->pfl.load() && !track->muted.load()) {
        track->set_muted(true);
        track->mutedByPfl = true;
        changedTrackIds.push_back(track->id);
      } else if (!on && track->mutedByPfl) {
        track->set_muted(false);
        track->mutedByPfl = false;
        changedTrackIds.push_back(track->id);
      }
    });
  }

  // Out-of-range values are handled differently per field: a mode of 3 falls back to 0 and a
  // channel of 16 to -1, while a root of 130 is pulled to the nearest limit, 127. The base tempo
  // is stored unchecked.
  song->bpmNoteMode.store(state.bpmNoteMode >= 0 && state.bpmNoteMode <= 2 ? state.bpmNoteMode : 0);
  song->bpmNoteRoot.store(std::clamp(state.bpmNoteRoot, 0, 127));
  song->bpmNoteChannel.store(state.bpmNoteChannel >= 0 && state.bpmNoteChannel <= 15 ? state.bpmNoteChannel : -1);
  song->bpmNoteBaseTempo.store(state.bpmNoteBaseTempo);

  if (Master* master = song->master) {
    master->set_soft_limiter_enabled(state.masterSoftLimiterEnabled);
    // Threshold first, then ceiling: each setter moves the other value out of its way.
    master->set_soft_limiter_threshold(state.masterSoftLimiterThreshold);
    master->set_soft_limiter_ceiling(state.masterSoftLimiterCeiling);
  }

  song->set_qrandom_layer_save_policy(std::clamp(state.qRandomLayerSavePolicy, 0, 2));
  song->set_qrandom_layer_save_feedback_threshold_percent(
      std::clamp(state.qRandomLayerSaveFeedbackThresholdPercent, 0, 100));
}

void setTrackPflWithMuteRule(Track* track, bool on) {
  if (!track) return;
  track->set_pfl(on);
  const bool rule = track->song && track->song->pflMutesTrack;
  if (rule && on) {
    if (!track->muted.load()) {
      track->set_muted(true);
      track->mutedByPfl = true;
    } else {
      // The mute was there before, so it does not belong to PFL; without the mark, switching PFL
      // off leaves it in place.
      track->mutedByPfl = false;
    }
    return;
  }
  // Reached when PFL goes off, and also when it goes on while the rule is off. The mark alone
  // decides here, so a mute made under the rule is still lifted after the rule was switched off.
  if (track->mutedByPfl) {
    track->set_muted(false);
    track->mutedByPfl = false;
  }
}

void applyInternalInputRouting(Track* track, int32_t sourceKind, int32_t sourceTrackId, int32_t tapPoint) {
  if (!track) return;
  // Starts from the "no input" values and replaces them only when the request passes its checks. A
  // refused request therefore clears the earlier input instead of keeping it.
  int32_t kind = 0;
  int32_t source = -1;
  int32_t tap = 0;
  if (sourceKind == 1) {
    Track* from = track->song ? track->song->get_track_by_id(sourceTrackId) : nullptr;
    if (from && from != track && !from->is_return_track()) {
      kind = 1;
      source = sourceTrackId;
      tap = tapPoint;
    }
  } else if (sourceKind == 2 && track->is_record_monitor()) {
    kind = 2;
    source = -2;
    tap = 1;
  }
  track->set_internal_input_source_kind(kind);
  track->set_internal_input_source_track_id(source);
  track->set_internal_input_tap_point(tap);
}

// Turns each source id into a track pointer while the ids still match the list. Pointers survive
// renumbering: if a track is inserted ahead of source 3, the source becomes 4 and the listener's
// stored 3 would name another track.
InternalInputSources::InternalInputSources(Song& song, Track* arriving) : song_(song) {
  const auto note = [&](Track* t) {
    if (!t || t->internalInputSourceKind != InternalInputSource::kFromTrack) return;
    Track* source = song.get_track_by_id(t->internalInputSourceTrackId);
    // An input whose source is missing or is the listener itself is not noted, so reattach leaves
    // its id untouched.
    if (!source || source == t) return;
    if (count_ < kRoom) {
      inputs_[count_++] = {t, source};
    } else {
      overflow_.emplace_back(t, source);
    }
  };
  for (Track* t : song.tracks) note(t);
  // The arriving track is not in the list yet, so the loop above does not see it.
  note(arriving);
}

void InternalInputSources::reattach() const {
  // Compares pointers only, so a source is dereferenced only after it was found in the list. A
  // listener is read without such a test and must still exist when reattach runs, even if the edit
  // took it out of the list.
  const auto listed = [this](Track* t) { return std::find(song_.tracks.begin(), song_.tracks.end(), t) != song_.tracks.end(); };
  const auto follow = [&](const std::pair<Track*, Track*>& input) {
    auto [listener, source] = input;
    // The kind is tested again because the edit may have switched the listener to another input
    // since the note was taken.
    if (listener->internalInputSourceKind == InternalInputSource::kFromTrack && listed(source)) {
      listener->set_internal_input_source_track_id(source->id);
    }
  };
  for (size_t i = 0; i < count_; ++i) follow(inputs_[i]);
  for (const auto& input : overflow_) follow(input);
}

std::vector<TrackNameNote> CaptureTrackNames(const Song& song) {
  std::vector<TrackNameNote> names;
  CaptureTrackNamesInto(song, names);
  return names;
}

void MarkRecordCellsEdited(Song& song, const SessionHistoryAction& record) {
  using K = SessionHistoryKind;
  switch (record.kind) {
    case K::CellRestore:
    case K::LayerRestore:
    case K::LayerRemove:
    case K::LayerMuteSolo:
    case K::MidiClipEvents:
    case K::LayerMixValue:
    case K::LayerTimingValue:
    case K::LayerSetting:
    case K::LayerRange:
    case K::LayerWarp:
      // The step finds its cell by the record's track and index, as the edit found it.
      song.mark_cell_edited(record.track, record.sceneIndex);
      return;
    case K::CellPairRestore:
      song.mark_cell_edited(record.track, record.sceneIndex);
      song.mark_cell_edited(record.otherTrack, record.otherSceneIndex);
      return;
    case K::TrackCellsRestore:
    case K::TrackMixValue:
    case K::TrackSetting:
      song.mark_track_cells_edited(record.track);
      return;
    // A kind not listed above marks the whole song rather than one cell. A new kind that changes a
    // single cell or track needs its own case to be marked more narrowly.
    default:
      song.bump_edit_revision();
      return;
  }
}

// The note index and the list place advance separately, because null list slots take no note. With
// 10 notes, 5 tracks and `from` 2, the first 3 notes are filled and the other 7 have their track
// set to null.
void CaptureTrackNamesInto(const Song& song, std::vector<TrackNameNote>& notes, size_t from) {
  size_t i = 0;
  for (size_t place = from; place < song.tracks.size(); ++place) {
    Track* t = song.tracks[place];
    if (!t) continue;
    if (i == notes.size()) notes.emplace_back();
    notes[i].track = t;
    t->copy_name_into(notes[i].name);
    ++i;
  }
  // The entries left over keep their room and name no track, which a restore passes over.
  for (; i < notes.size(); ++i) notes[i].track = nullptr;
}

std::vector<TrackNameNote> MakeTrackNamesRoom(Song& song) {
  size_t tracks = 0;
  {
    // Held only for the count, so the string allocations below do not keep the structure locked.
    // The list may grow before the notes are used, which the slack allows for.
    std::lock_guard lock(song.structureMutex);
    tracks = song.tracks.size();
  }
  std::vector<TrackNameNote> notes(tracks + kTrackEditSlack);
  for (TrackNameNote& note : notes) note.name.reserve(NameLimitBytes(NameKind::kTrack));
  return notes;
}

void RestoreTrackNames(Song& song, const std::vector<TrackNameNote>& names) {
  // The notes follow the list's order: each is looked for from where the one before it was found,
  // so that a run of notes costs one pass over the list.
  const auto begin = song.tracks.begin();
  const auto end = song.tracks.end();
  auto from = begin;
  for (const TrackNameNote& note : names) {
    if (!note.track) continue;
    auto at = std::find(from, end, note.track);
    if (at == end) {
      // The second search covers only the part before `from`, and std::find returns `from` when it
      // finds nothing. For a list A, B, C and notes C, A, the search for A starts at the end,
      // fails, and then finds A here. A noted track is dereferenced only after one of the searches
      // found it.
      at = std::find(begin, from, note.track);
      if (at == from) continue;  // no longer listed
    }
    from = at + 1;
    if (!note.track->name_is(note.name)) note.track->assign_name(note.name);
  }
}

// The places are indexes into the whole mapping list, in ascending order. With parents 0, 2, 0, 1
// and trackPosition 0 the result is 0 and 2. Take them before the track's mappings leave the list.
std::vector<int32_t> TrackMappingPositions(Song& song, int trackPosition) {
  std::vector<int32_t> positions;
  std::lock_guard lock(song.midiMappingMutex);
  for (size_t i = 0; i < song.midiMappings.size(); ++i) {
    const MidiMapping* m = song.midiMappings[i];
    if (m && m->ParentTrack == trackPosition) positions.push_back(static_cast<int32_t>(i));
  }
  return positions;
}

void RestoreMappingPositions(Song& song, const std::vector<MidiMapping*>& mappings, const std::vector<int32_t>& positions) {
  // Nothing moved: the render's button index stays as it is.
  if (mappings.empty() || mappings.size() != positions.size()) return;
  MidiMappingLock lock(song);
  std::vector<MidiMapping*>& list = song.midiMappings;
  // All mappings come out before the first goes back in, because the positions must be filled in
  // ascending order against a list without them. Example: B, D, A, C with A and C to return to 0
  // and 2 shrinks to B, D, then grows to A, B, D and finally A, B, C, D.
  for (MidiMapping* m : mappings) std::erase(list, m);
  for (size_t i = 0; i < mappings.size(); ++i) {
    // A negative position goes to the front and one past the end is appended, which keeps the
    // insert iterator valid if the list is shorter than when the positions were noted.
    const size_t at = std::min(static_cast<size_t>(std::max(positions[i], 0)), list.size());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), mappings[i]);
  }
  // The list order changed: the render's button index must follow.
  song.midi_mappings_changed();
}

void moveTrackKeepingInternalInputs(Song& song, int from, int to) {
  // Must be built before the move, while the ids still name the old places.
  const InternalInputSources inputs(song);
  song.move_track(from, to);
  inputs.reattach();
}

void applyTrackOutputRouting(Track* track, const std::vector<int32_t>& channels, const std::string& target) {
  if (!track) return;
  const bool bus = target == "master" || target == "pfl";
  if (bus) track->set_output_bus(target);
  std::vector<int32_t> in;
  std::vector<int32_t> out;
  track->get_io_channels(in, out);
  // A bus takes the device's first channels, which need not be the list the track had on it (a
  // track made before the device, or on another one); and a list equal to the current one leaves
  // the target alone. Either way the pair asked for is set as it was.
  if (bus && out != channels) {
    track->set_outChs(channels);
    // Has to follow set_outChs, which routes the track to explicit channels; the other order would
    // lose the bus.
    track->set_output_bus_name(target);
  } else if (!bus) {
    track->set_outChs(channels);
    if (!track->get_output_target().empty()) track->set_output_bus_name(std::string());
  }
}

// Takes the structure mutex itself, unlike moveTrackKeepingInternalInputs, whose caller holds it.
void applyMasterOutputChannels(Song& song, const std::vector<int32_t>& channels) {
  Master* master = song.master;
  if (!master) return;
  std::lock_guard lock(song.structureMutex);
  // Collected before the master's channels change, so the test sees the routing as it stood.
  std::vector<Track*> onMaster;
  for (Track* t : song.tracks) {
    if (t && t->is_routed_to_master()) onMaster.push_back(t);
  }
  master->set_outChs(channels);
  // Read back from the master so that the tracks copy the list it now holds, even where that
  // differs from the one asked for.
  const std::vector<int32_t> now = master->get_outChs();
  for (Track* t : onMaster) {
    t->set_outChs(now);
    t->set_output_bus_name("master");
  }
}

void saveMasterFilterPreference(int parameter, float value) {
  // The whole settings object is published, not one field, so savers must run one after another.
  // Two overlapping ones would each publish the other's old value.
  SongSettings prefs = GetPreferencesSnapshot();
  switch (parameter) {
    case 0: prefs.masterLoCutEnabled = value >= 0.5f; break;
    case 1: prefs.masterHiCutEnabled = value >= 0.5f; break;
    // Parameters 2 and 3 are stored as shelf gains, unlike the switches above, and are not rounded
    // or limited here.
    case 2: prefs.masterLowShelfGainDb = value; break;
    case 3: prefs.masterHighShelfGainDb = value; break;
    case 4: prefs.masterLoCutFreq = value; break;
    case 5: prefs.masterHiCutFreq = value; break;
    default: return;
  }
  PublishPreferences(prefs);
  PostPreferencesFileWrite();
}

// Return indexes count from zero and the fields from one, so index 2 writes masterReturnFx3.
void saveMasterReturnPreference(int returnIndex, float value) {
  SongSettings prefs = GetPreferencesSnapshot();
  switch (returnIndex) {
    case 0: prefs.masterReturnFx1 = value; break;
    case 1: prefs.masterReturnFx2 = value; break;
    case 2: prefs.masterReturnFx3 = value; break;
    case 3: prefs.masterReturnFx4 = value; break;
    default: return;
  }
  PublishPreferences(prefs);
  PostPreferencesFileWrite();
}

void saveMasterOutputChannelsPreference(const std::vector<int32_t>& channels) {
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.masterOutputChannels.assign(channels.begin(), channels.end());
  PublishPreferences(prefs);
  PostPreferencesFileWrite();
}

void savePflOutputChannelsPreference(const std::vector<int32_t>& channels) {
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.pflOutputChannels.assign(channels.begin(), channels.end());
  PublishPreferences(prefs);
  PostPreferencesFileWrite();
}

// Without warp the bars are the range's share of the clip: 48000 frames out of 192000 in a 4 bar
// clip give 1 bar. With warp the beat distance between the range's ends decides instead.
void recomputeLayerPlaybackBars(Track*, Layer* layer) {
  if (!layer || !layer->clip || layer->clip->frames < 1) return;
  const AudioClip* clip = layer->clip;
  const double clipFrames = clip->frames;
  const double originalBars = FinitePositive(layer->OriginalBars) ? layer->OriginalBars : 1.0;
  double rangeStart = 0.0;
  double rangeEnd = clipFrames;
  if (layer->UseSelection) {
    const LayerSelectionRange range =
        ComputeLayerSelectionRange(layer->StartPoint, layer->EndPoint, static_cast<uint32_t>(clip->frames));
    rangeStart = range.start;
    rangeEnd = range.end;
  }
  // The frame check at the top guarantees the upper limit is at least 1, as std::clamp requires.
  const double length = std::clamp(rangeEnd - rangeStart, 1.0, clipFrames);
  double bars = originalBars * length / clipFrames;
  if (layer->WarpEnabled && FinitePositive(clip->sampleRate)) {
    const double originalBpm = FinitePositive(layer->OriginalBpm) ? layer->OriginalBpm : 120.0;
    warp::WarpMap map;
    if (map.build(layer->WarpMarkers, clip->frames, clip->sampleRate, originalBpm, originalBpm)) {
      // Markers can stretch parts of the clip unevenly, so a frame share would be wrong here.
      // Range ends at beats 6 and 14 give 2 bars. If the map cannot be built or the distance is
      // not positive, the frame share stays.
      const double warpBars = (map.beatAtSourceFrame(rangeEnd) - map.beatAtSourceFrame(rangeStart)) / 4.0;
      if (FinitePositive(warpBars)) bars = warpBars;
    }
  }
  if (!FinitePositive(bars)) bars = originalBars;
  layer->PlaybackBars.store(std::clamp(bars, 1e-6, 1024.0));
  // Bumped after the store, so the new bars are already in place when the revision changes.
  layer->bump_phase_revision();
}

void resizeMidiLayerLength(Layer* layer) {
  if (!layer || !layer->midi || layer->clip) return;
  Song* song = layer->track ? layer->track->song : nullptr;
  const double bars = FinitePositive(layer->OriginalBars) ? layer->OriginalBars : 1.0;
  double bpm = layer->PlaybackBpm;
  // The layer's playback BPM comes first, then its original BPM, and the song tempo only when
  // neither is usable.
  if (!FinitePositive(bpm)) bpm = FinitePositive(layer->OriginalBpm) ? layer->OriginalBpm : HistoryTempo(song);
  MidiClip* clip = layer->midi;
  // Two bars at 120 BPM and 48000 Hz give 48000 * 60 / 120 * 8 = 192000 samples.
  double length = std::max(1.0, std::round(HistorySampleRate(song) * 60.0 / bpm * bars * 4.0));
  {
    std::lock_guard lock(clip->mutex);
    // A note edit still waiting for the render brings its own length, which would replace the
    // one fitted here when it lands: the fit is for the notes in force from then on.
    const std::vector<MidiEvent>& events = clip->pendingValid ? clip->pendingEvents : clip->events;
    uint32_t& lengthInForce = clip->pendingValid ? clip->pendingLengthSamples : clip->lengthSamples;
    // Offsets count from zero, so an event at 200000 needs a length of 200001 to lie inside the
    // loop.
    for (const MidiEvent& e : events) length = std::max(length, static_cast<double>(e.sampleOffset) + 1.0);
    // Capped before the cast, because converting a double beyond the range of uint32_t is
    // undefined.
    const uint32_t fitted = static_cast<uint32_t>(std::min(length, 4294967295.0));
    // With the length unchanged, the region, the playhead and the playback state stay as they are.
    if (fitted == lengthInForce) return;
    lengthInForce = fitted;
  }
  const uint32_t newLength = static_cast<uint32_t>(std::min(length, 4294967295.0));
  // The length is at least 1 here, so the subtraction cannot wrap around.
  const float last = static_cast<float>(newLength - 1);
  if (!layer->UseSelection) {
    layer->StartPoint = 0.0f;
    layer->EndPoint = last;
  } else {
    // The start is clamped first because it is the lower limit for the end. With a last sample of
    // 999, a region from 1200 to 1500 collapses to 999 at both ends.
    layer->StartPoint = std::clamp(layer->StartPoint, 0.0f, last);
    // A negative end stands for the loop's last sample, whatever the length: it stays.
    if (layer->EndPoint >= 0.0f) layer->EndPoint = std::clamp(layer->EndPoint, layer->StartPoint, last);
  }
  if (layer->playhead > last) layer->playhead = last;
  layer->reset_midi_playback_state();
}

uint32_t midiLengthInForce(const Layer* layer) {
  MidiClip* clip = layer ? layer->midi : nullptr;
  if (!clip) return 0;
  // The flag and the length it selects are read under one lock, so a pending edit cannot land
  // between the two. setMidiLengthInForce makes the same choice under the same lock.
  std::lock_guard lock(clip->mutex);
  return clip->pendingValid ? clip->pendingLengthSamples : clip->lengthSamples;
}

void setMidiLengthInForce(Layer* layer, uint32_t length) {
  MidiClip* clip = layer ? layer->midi : nullptr;
  if (!clip) return;
  std::lock_guard lock(clip->mutex);
  (clip->pendingValid ? clip->pendingLengthSamples : clip->lengthSamples) = length;
}

void realignMidiLayer(Track* track, Layer* layer) {
  if (!layer) return;
  if (!MidiRealignApplies(track, layer)) {
    // Also taken for a null or stopped track and for a layer without MIDI data, where no playhead
    // can be worked out from the song position.
    layer->rewind_midi_playback(true);
    return;
  }
  RealignMidiPlayhead(track->song, track, layer);
}

void resyncMidiLayerToSong(Track* track, Layer* layer) {
  // Must come before the type test, as it is what rejects a null track. A layer refused here or
  // below keeps its playhead, where realignMidiLayer would rewind it.
  if (!MidiRealignApplies(track, layer)) return;
  if (track->type.load() != TrackType::kMidi ||
      (track->quantizeMode != QuantizeMode::kOneBar && track->quantizeMode != QuantizeMode::kBars)) {
    return;
  }
  RealignMidiPlayhead(track->song, track, layer);
}

}  // namespace tw
