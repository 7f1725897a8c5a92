// The Song's bar-quantised queue: the bar pass that runs the queued launch actions, the
// transport-start pass over all tracks, the pending-scene query and the engine notification
// ring.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>

#include "runtime/log.h"
#include "runtime/log_as.h"
#include "runtime/preferences.h"
#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/layers/layer_checks.h"
#include "session/layers/take_space.h"
#include "session/media/midi_clip.h"
#include "session/song/queued_scene_launches.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/song/timed_action_list.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

// Null for a null track and for an index outside its cells, so callers can pass a queued scene
// number unchecked. A slot inside the range may hold null too.
Scene* CellAt(Track* t, int index) {
  if (t == nullptr || index < 0 || index >= static_cast<int>(t->scenes.size())) return nullptr;
  return t->scenes[static_cast<size_t>(index)];
}

// The bar pass's walks over a cell visit only the slots its index keeps (every live or recording
// one): a row never played costs nothing, however large its pool.
bool AnyLiveRecording(Scene* cell) {
  if (cell == nullptr) return false;
  // The visit stops as soon as the callback returns false, which happens at the first live
  // recording layer. A visit that did not run through therefore means one was found, hence the
  // negation.
  return !cell->visit_slots_in_use([](const Layer* l) { return !(IsLive(l) && l->recording); });
}

// Below one microsecond gives 0, which also covers a negative duration. Above the int32_t limit,
// about 35 minutes, the value stays at that limit instead of wrapping.
int32_t Micros(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1) return 0;
  return static_cast<int32_t>(std::min<int64_t>(us, std::numeric_limits<int32_t>::max()));
}

// Readings are taken in pairs, before and after a scene change and before and after the pass, so a
// reader of the timing record can see how the engine's buffers moved meanwhile.
struct EngineDepths {
  int64_t input = 0;
  int64_t output = 0;
  int64_t underruns = 0;
};

EngineDepths ReadEngineDepths() {
  AudioServer* server = AudioServer::instance();
  EngineDepths d;
  if (server == nullptr) return d;
  d.input = static_cast<int64_t>(server->inputRingDepth());
  d.output = static_cast<int64_t>(server->outputRingDepth());
  // Relaxed order is enough because the count is only reported and no other data is read on the
  // strength of it.
  d.underruns = static_cast<int64_t>(server->underrunCount.load(std::memory_order_relaxed));
  return d;
}

// For log lines. The default branch names SceneChange as well as a number outside the enum.
const char* TypeName(int32_t type) {
  switch (type) {
    case TimedAction::StartPlaying: return "Start Playing";
    case TimedAction::StopPlaying: return "Stop Playing";
    case TimedAction::StartRecording: return "Start Recording";
    case TimedAction::StopRecording: return "Stop Recording";
    case TimedAction::FireTrack: return "Fire Track";
    default: return "Scene Change";
  }
}

const char* TriggeredText(int32_t type) {
  switch (type) {
    case TimedAction::StartPlaying: return " Start playing triggered";
    case TimedAction::StopPlaying: return " Stop playing triggered";
    case TimedAction::StartRecording: return " Start recording triggered";
    case TimedAction::StopRecording: return " Stop recording triggered";
    case TimedAction::FireTrack: return " Fire track triggered";
    default: return " Scene Chang triggered";
  }
}

// The track must not be null; the callers check that first.
bool IsAudioOrMidiTrack(const Track* t) { return !t->is_record_monitor() && !t->is_return_track(); }

// Limits the timing records of one pass. Further scene changes still run and are still counted in
// sceneChanges, but leave no record.
constexpr int kTimingRecords = 16;

// What the handlers of one bar pass share.
struct TimedActionPass {
  explicit TimedActionPass(Song& owner) : song(owner) {}
  Song& song;
  // Tells RunStartRecording that a scene change earlier in this pass may have moved tracks away
  // from the cell a recording was queued for.
  bool sceneChangeRan = false;
  int sceneChanges = 0;
  // Filled by RecordSceneChangeTiming and completed with the pass-wide numbers once the whole list
  // has run.
  SceneChangeTiming timings[kTimingRecords];
  int timingsFilled = 0;
};

// Plays the track's target cell from its start (switching cells when the action names another).
void RunStartPlaying(TimedActionPass&, const TimedAction& a, Track* t) {
  const int cells = static_cast<int>(t->scenes.size());
  const int old = t->currentSceneIndex;
  // A scene outside the track's cells means the current cell: with 4 cells and cell 2 current, -1
  // and 7 both give 2.
  const int target = (a.scene >= 0 && a.scene < cells) ? a.scene : old;
  const bool validTarget = target >= 0 && target < cells;
  bool switched = false;
  if (!validTarget || old < 0 || target == old) {
    t->reset_all_layers(nullptr, nullptr);
  } else {
    // The take is ended and the held notes are released while the old cell is still the current
    // one, before currentSceneIndex moves.
    if (t->isRecording.load()) t->stop_recording();
    if (t->type.load() == TrackType::kMidi) t->release_held_notes();
    Scene* oldCell = CellAt(t, old);
    Scene* newCell = CellAt(t, target);
    // Both cells are brought to rest: the old one so that it does not go on playing, the new one
    // so that its layers do not resume where they last stood.
    ResetInactiveSceneLayers(oldCell);
    if (newCell != oldCell) ResetInactiveSceneLayers(newCell);
    t->currentSceneIndex = target;
    switched = true;
  }
  // Set in advance; the branches after the layer walk take it back when nothing could be started.
  t->set_playing(true);
  Scene* cell = t->get_current_scene();
  bool started = false;
  if (cell != nullptr) {
    cell->visit_slots_in_use([&started](Layer* l) {
      // Returning true keeps the visit going, so a layer without material is passed over and does
      // not end the walk.
      if (!HasMaterial(l)) return true;
      l->stop_playback();
      l->set_loop_index(0);
      l->playing = true;
      started = true;
      return true;
    });
  }
  if (!started) {
    // A cell with nothing to play may still hold a take in progress. The track then counts as
    // recording and not playing, instead of being marked stopped, which would not match its layer.
    if (AnyLiveRecording(cell)) {
      t->set_recording(true);
      t->set_playing(false);
    } else {
      t->mark_stopped();
    }
  }
  if (switched) {
    // Two refreshes, because the layers of the cell left behind changed as well as those of the
    // cell entered.
    PostSceneLayersRefreshCommand(PackSceneLayersRefresh(t->id, old));
    PostSceneLayersRefreshCommand(PackSceneLayersRefresh(t->id, target));
    t->lastFiredSceneId = target;
  } else if (target >= 0) {
    t->lastFiredSceneId = target;
  }
  t->set_triggered_for_playing(false);
}

// Stops the track at once.
void RunStopPlaying(TimedActionPass&, const TimedAction&, Track* t) {
  t->process_stop(true);
}

// Starts the queued recording, unless it went stale; in quantize mode 1 the stop (and, with
// continuous overdub, the next start) is queued for the next bar.
void RunStartRecording(TimedActionPass& pass, const TimedAction& a, Track* t) {
  const int current = t->currentSceneIndex;
  // A non-zero prearmMode ties the start to the current cell. If the track has moved on or is
  // already recording, the start is dropped and its trigger cleared.
  if (a.prearmMode != 0 && (a.scene != current || t->isRecording.load())) {
    t->set_triggered_for_recording(false);
    return;
  }
  // Continuous overdub may have been switched off since this restart was queued, and then the loop
  // of takes ends here.
  if (a.overdubRestart && !t->continuousOverdub) {
    TW_LOG(1, 1) << "[REC][SCENE] cancelled OD restart trackId=" << t->id << " scene=" << a.scene << '\n';
    return;
  }
  // The conditions are tested again when the action runs, since the cell, the arming or the lock
  // may have changed while it waited. A failed test drops the start without touching the trigger.
  if (a.globalOverdubRestart) {
    Scene* cell = CellAt(t, a.scene);
    const bool runs = cell != nullptr && cell->StopButtonEnabled.load(std::memory_order_acquire) &&
                      a.scene == current && t->continuousOverdub && t->armed != 0;
    const bool refused = t->isRecording.load() || t->playLock || t->is_record_monitor() || t->is_return_track();
    if (!runs || refused) return;
  }
  // Example: a recording is queued for cell 1 and a scene change to 2 runs earlier in the same
  // pass. The track is now on 2, so recording would go to a cell the user has left. A play-locked
  // track did not follow the scene and is exempt.
  if (pass.sceneChangeRan && !t->playLock && current != a.scene) {
    t->set_triggered_for_recording(false);
    TW_LOG(1, 1) << "[REC][SCENE] dropped stale StartRecording trackId=" << t->id << " queuedScene=" << a.scene
                 << " activeScene=" << current << '\n';
    return;
  }
  // A play-locked track records where it stands, whatever cell was named. A named cell that does
  // not exist also falls back to the current one.
  int recordScene = t->playLock ? current : a.scene;
  if (CellAt(t, recordScene) == nullptr) recordScene = current;
  if (!t->playLock && CellAt(t, recordScene) != nullptr) t->currentSceneIndex = recordScene;
  const int mode = t->quantizeMode;
  TW_LOG(3, 3) << " Start recording triggered CASE quantize mode " << mode << '\n';
  if (mode == QuantizeMode::kImmediate) {
    t->record();
  } else if (mode == QuantizeMode::kOneBar) {
    // Safe to call during a pass: the pass walks a list already swapped out of the queue, so these
    // entries wait in the live queue for a later one. The stop goes in before the start, so the
    // next bar ends this take before it begins another.
    auto queueNextBar = [&song = pass.song, t, recordScene]() {
      song.queue_timed_action(new TimedAction(TimedAction::StopRecording, t->id, recordScene));
      if (t->continuousOverdub) {
        song.queue_timed_action(new TimedAction(TimedAction::StartRecording, t->id, recordScene));
      }
    };
    if (a.prearmMode == 0) {
      queueNextBar();
      t->set_triggered_for_recording(false);
      t->record();
    } else {
      t->set_triggered_for_recording(false);
      t->record();
      // A prearmed start queues its follow-ups after record() has taken effect. If recording did
      // not begin, no stop or restart is left behind for the next bar.
      if (t->isRecording.load()) queueNextBar();
    }
  } else {
    t->set_triggered_for_recording(false);
    t->record();
  }
}

// Ends the recording: of any cell, or only of the named one while it is current.
void RunStopRecording(TimedActionPass&, const TimedAction& a, Track* t) {
  // ProcessQueuedSceneLaunches sets this flag on the entries it converts, so that the stop works
  // whichever cell is current by then.
  if (a.stopAnyScene) {
    t->set_triggered_for_recording(false);
    // With continuous overdub only the recording ends, since a restart may follow in the same
    // pass. Otherwise the track goes through process_stop, and set_playing(true) comes after it so
    // that the track ends up playing.
    if (t->continuousOverdub) {
      t->stop_recording();
    } else {
      t->process_stop(false);
      t->set_playing(true);
      const int32_t id = t->id;
      PostTrackStateRefreshById(&id);
    }
  } else if (a.scene == t->currentSceneIndex) {
    // A stop for the current cell clears the trigger even when no recording was running. A stop
    // for another cell does nothing at all.
    if (t->isRecording.load()) {
      t->stop_recording();
      t->set_last_fired_scene_id(a.scene);
    }
    t->set_triggered_for_recording(false);
  }
}

// Fires the track, or starts a recording in the launched cell when the launch asked for one.
void RunFireTrack(TimedActionPass&, const TimedAction& a, Track* t) {
  // Play-locked tracks, record monitors and return tracks leave the decision to fire(); the cell
  // checks below are for regular tracks.
  if (t->playLock || !IsAudioOrMidiTrack(t)) {
    t->fire(false);
    return;
  }
  Scene* cell = CellAt(t, a.scene);
  bool cellHasMaterial = false;
  if (cell != nullptr) {
    for (const Layer* l : cell->layers) cellHasMaterial |= HasMaterial(l);
  }
  // A launch that asks to record over existing material, on a track that was not recording when
  // launched. It lifts two limits below: the cell may hold material and the track may be playing.
  const bool fresh = a.recordIfCellNotEmpty && !a.wasRecording;
  // Example: an armed, stopped track with an empty current cell records. The same track with
  // material in the cell does not, unless fresh is true. When the test fails nothing happens here,
  // because a regular track is not fired from this handler.
  const bool records = a.scene == t->currentSceneIndex &&
                       (t->armed != 0 || a.wasRecording || a.recordIfUnarmed) && cell != nullptr &&
                       cell->StopButtonEnabled.load(std::memory_order_acquire) && (!cellHasMaterial || fresh) &&
                       (t->isStopped || (fresh && t->isPlaying.load())) && !t->isRecording.load();
  if (records) {
    t->set_triggered_for_recording(false);
    t->record();
  }
}

// Lines logged by the steps below keep the name the scene change has always logged under.
constexpr const char* kSceneChangeLog = "RunSceneChange";

// A track whose launched cell has no stop button, or a play-locked track that is not retriggered,
// keeps playing what it plays.
bool TrackKeepsItsScene(Track* tr, int scene, bool retrigger, SceneChangeTiming& rec) {
  // True tells RunSceneChange to leave the track alone. A track with no cell at this scene is not
  // caught by the stop button test, so unless its play lock holds it, it is switched and ends up
  // stopped.
  Scene* launched = CellAt(tr, scene);
  if (launched != nullptr && !launched->StopButtonEnabled.load(std::memory_order_acquire)) {
    TW_LOG_AS(kSceneChangeLog, 3, 3) << "[SCENE][CELL] action=continue-no-stop-button trackId=" << tr->id
                                     << " trackScene=" << tr->currentSceneIndex << " launchedScene=" << scene << '\n';
    return true;
  }
  if (tr->playLock) {
    const bool own = tr->currentSceneIndex == scene;
    const bool active = tr->isPlaying.load() || tr->isRecording.load();
    // For a track locked on scene 2: launching 3 leaves it alone; launching 2 while it plays
    // restarts it only with the retrigger preference; launching 2 while it is idle starts it in
    // either case.
    if (!own || (!retrigger && active)) {
      TW_LOG_AS(kSceneChangeLog, 1, 1) << "[PLAYLOCK][SCENE] action=continue trackId=" << tr->id
                                       << " trackScene=" << tr->currentSceneIndex << " launchedScene=" << scene
                                       << " ownScene=" << (own ? 1 : 0) << " active=" << (active ? 1 : 0)
                                       << " retriggerPreference=" << (retrigger ? 1 : 0) << '\n';
      ++rec.playLockContinues;
      return true;
    }
    TW_LOG_AS(kSceneChangeLog, 1, 1) << "[PLAYLOCK][SCENE] action=retrigger trackId=" << tr->id
                                     << " trackScene=" << tr->currentSceneIndex << " launchedScene=" << scene
                                     << " active=" << (active ? 1 : 0) << " retriggerPreference=" << (retrigger ? 1 : 0) << '\n';
  }
  return false;
}

// Moves one track to the scene: ends a late take, resets the cells it leaves and enters, and starts
// the new cell's material.
void SwitchTrackToScene(Song& song, Track* tr, int scene, bool& notesOffSent, SceneChangeTiming& rec) {
  const int old = tr->currentSceneIndex;
  // A take still running in another cell is closed before the index moves. Relaunching the same
  // scene leaves the take running, and the layer reset below skips its recording layer.
  if (old != scene && tr->isRecording.load()) {
    TW_LOG_AS(kSceneChangeLog, 1, 1) << "[REC][SCENE] finalize late source take trackId=" << tr->id << " scene=" << old << '\n';
    tr->stop_recording();
  }
  tr->note_discontinuity();
  tr->currentSceneIndex = scene;
  Scene* oldCell = CellAt(tr, old);
  Scene* newCell = tr->get_current_scene();
  // Old and new cell are the same object when a scene is relaunched; the comparison avoids
  // resetting and counting it twice.
  rec.layersReset += ResetInactiveSceneLayersCounted(oldCell);
  if (newCell != oldCell) rec.layersReset += ResetInactiveSceneLayersCounted(newCell);
  if (tr->type.load() == TrackType::kMidi) {
    // The song-wide notes-off goes out once per scene change, at the first MIDI track switched.
    // The held notes are kept per track, so they are released for each MIDI track.
    if (!notesOffSent && song.midiServer != nullptr) {
      song.send_all_notes_off_to_midi_out();
      notesOffSent = true;
    }
    tr->release_held_notes();
  }
  int started = 0;
  if (newCell != nullptr) {
    for (Layer* l : newCell->layers) {
      if (!HasMaterial(l)) continue;
      l->stop_playback();
      l->playing = true;
      ++started;
    }
  }
  const bool layerRecording = AnyLiveRecording(newCell);
  // Three outcomes: material started, so the track plays, and records too if a take is live; only
  // a live take, so it records without playing; neither, so it is marked stopped.
  if (started > 0) {
    if (layerRecording && !tr->isRecording.load()) tr->set_recording(true);
    tr->set_playing(true);
  } else if (layerRecording) {
    tr->set_recording(true);
    tr->set_playing(false);
  } else {
    tr->mark_stopped();
  }
  rec.layersStarted += started;
  ++rec.tracksSwitched;
  if (newCell != nullptr) tr->set_last_fired_scene_id(newCell->id);
}

void PublishSceneChange(Song& song) {
  // Confirmed first because the step it returns is published as the chain cursor below.
  const int confirmedStep = song.confirm_scene_chain_launch(song.currentScene);
  int pending = -1;
  bool pendingFromChain = false;
  // This looks in the live queue, not in the list the pass is working through, so it reports a
  // launch queued since the pass took its list. It locks structureMutex and timedActionMutex, so
  // neither may be held here.
  const bool hasPending = song.get_pending_scene_change(pending, pendingFromChain);
  SceneChanged changed;
  changed.sceneIndex = song.currentScene;
  changed.sceneChainCursor = confirmedStep;
  changed.pendingSceneIndex = pending;
  changed.hasPendingSceneLaunch = hasPending;
  // Relaunching the current scene counts as a pending launch but not as a pending change: with
  // scene 3 current and 3 pending, hasPendingSceneLaunch is true and this is false.
  changed.hasPendingSceneChange = hasPending && pending != song.currentScene;
  changed.pendingSceneChainAuto = pendingFromChain;
  changed.sceneRuntimeSerial = song.next_scene_runtime_serial();
  PublishSceneChanged(changed);
  song.emit_scene_state_();
}

void RecordSceneChangeTiming(TimedActionPass& pass, SceneChangeTiming& rec, int scene, Clock::time_point sceneStart,
                             const EngineDepths& before) {
  if (pass.timingsFilled >= kTimingRecords) return;
  const EngineDepths after = ReadEngineDepths();
  rec.scene = scene;
  rec.sceneMicros = Micros(Clock::now() - sceneStart);
  rec.inputDepthBefore = before.input;
  rec.inputDepthAfter = after.input;
  rec.outputDepthBefore = before.output;
  rec.outputDepthAfter = after.output;
  rec.underrunsBefore = before.underruns;
  rec.underrunsAfter = after.underruns;
  // Stored as a copy. The sequence number and the pass-wide fields are still missing and are
  // filled in at the end of process_timed_queue_actions_.
  pass.timings[pass.timingsFilled++] = rec;
}

// Switches every regular track to the scene, then publishes the scene change and its timing.
void RunSceneChange(TimedActionPass& pass, const TimedAction& a, Track*) {
  Song& song = pass.song;
  // Set before the tracks are touched, so that recordings later in the list are checked against
  // the new scene.
  pass.sceneChangeRan = true;
  ++pass.sceneChanges;
  const Clock::time_point sceneStart = Clock::now();
  const EngineDepths before = ReadEngineDepths();
  SceneChangeTiming rec;
  const int scene = a.scene;
  // Written before the tracks are switched, and to both places: currentScene for the song's own
  // use and an atomic copy beside it.
  song.currentScene = scene;
  song.publishedCurrentScene.store(scene);
  // Read once, so a change of the preference midway cannot treat two tracks of one launch
  // differently.
  const bool retrigger = GetPlayLockRetriggerOnOwnSceneLaunch();
  bool notesOffSent = false;
  // The shared pointer keeps this list of tracks alive for the whole loop, even if the song
  // publishes a new one meanwhile.
  const std::shared_ptr<const TrackSnapshot> snapshot = song.get_track_snapshot();
  for (Track* tr : *snapshot) {
    if (tr == nullptr) continue;
    ++rec.tracksSeen;
    if (IsAudioOrMidiTrack(tr) && !TrackKeepsItsScene(tr, scene, retrigger, rec)) {
      SwitchTrackToScene(song, tr, scene, notesOffSent, rec);
    }
    // Posted for tracks that kept their scene as well, because the current scene around them has
    // changed.
    PostTrackStateRefresh(tr->id);
  }
  PublishSceneChange(song);
  RecordSceneChangeTiming(pass, rec, scene, sceneStart, before);
}

// One handler per action type, indexed by the type. `t` is the action's track (never null
// except for a SceneChange).
using TimedActionHandler = void (*)(TimedActionPass&, const TimedAction&, Track*);
// The position is the action type's number, so the order here has to follow the enum in
// TimedAction.
constexpr TimedActionHandler kTimedActionHandlers[] = {
    RunStartPlaying, RunStopPlaying, RunStartRecording, RunStopRecording, RunFireTrack, RunSceneChange,
};
// Catches a missing or surplus handler at compile time, on the understanding that SceneChange is
// the highest type. It cannot catch two handlers in the wrong order.
static_assert(std::size(kTimedActionHandlers) == TimedAction::SceneChange + 1);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers shared with the scene launcher.

int ResetInactiveSceneLayersCounted(Scene* cell) {
  if (cell == nullptr) return 0;
  int n = 0;
  cell->visit_slots_in_use([&n](Layer* l) {
    // A layer that is recording is left as it is, so a take in progress survives the reset. The
    // returned count leaves it out as well.
    if (!IsLive(l) || l->recording) return true;
    l->reset_playback();
    l->playing = false;
    ++n;
    return true;
  });
  return n;
}

void ResetInactiveSceneLayers(Scene* cell) { ResetInactiveSceneLayersCounted(cell); }

namespace {

// Whether `a` belongs to the prearmed group of track `trackId` for cell `target`.
bool InPrearmedGroup(const TimedAction* a, int32_t trackId, int32_t target) {
  // Null entries are accepted because resolving a group leaves nulls in the list.
  return a != nullptr && a->type != TimedAction::SceneChange && a->trackId == trackId && a->prearmed &&
         a->prearmScene == target;
}

// The entries of track `trackId` in `order` (track ids above list indices, sorted).
std::pair<const uint64_t*, const uint64_t*> TrackRun(const uint64_t* order, size_t n, int32_t trackId) {
  // The track id fills the upper 32 bits and the list index the lower 32: track 5 at index 2 is
  // 0x500000002, and the run for track 5 spans 0x500000000 to 0x5FFFFFFFF. Going through uint32_t
  // keeps a negative id from spreading its sign over the upper bits.
  const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(trackId)) << 32;
  const uint64_t* first = std::lower_bound(order, order + n, key);
  return {first, std::upper_bound(first, order + n, key | 0xFFFFFFFFull)};
}

size_t ListIndex(uint64_t entry) { return static_cast<size_t>(entry & 0xFFFFFFFFull); }

}  // namespace

// Settles what scene launches queued, before the handlers run. Entries prearmed for one track and
// one cell form a group, which is kept whole, turned into a stop and restart of the running take,
// or deleted. It takes no lock, so the list must already be out of the live queue. Deleted entries
// stay behind as nulls.
void ProcessQueuedSceneLaunches(Song* song, TimedActionList& list) {
  if (song == nullptr) return;
  // A group only looks at its own track's entries (and whether the list holds a scene change,
  // which nothing here adds or removes): the entries are sorted by track once, in list order
  // within a track, instead of the whole list being walked for every group.
  bool sceneChange = false;
  bool prearmed = false;
  // A buffer owned by the song. Nothing here checks its size, so it needs room for as many entries
  // as the list can hold.
  uint64_t* order = song->queuedLaunchOrder.get();
  size_t n = 0;
  for (size_t j = 0; j < list.size(); ++j) {
    const TimedAction* a = list[j];
    if (a == nullptr) continue;
    if (a->type == TimedAction::SceneChange) {
      // A scene change belongs to no track and is left out of the sorted entries; it counts
      // against every group through the flag.
      sceneChange = true;
      continue;
    }
    prearmed |= a->prearmed && a->prearmScene >= 0;
    // The list index in the low bits makes sorting keep list order within a track.
    order[n++] = (static_cast<uint64_t>(static_cast<uint32_t>(a->trackId)) << 32) | j;
  }
  // The usual bar holds no scene launch's recording: nothing to resolve, nothing to sort.
  if (!prearmed) return;
  std::sort(order, order + n);
  for (size_t i = 0; i < list.size(); ++i) {
    TimedAction* head = list[i];
    if (head == nullptr || !head->prearmed || head->prearmScene < 0) continue;
    const int32_t trackId = head->trackId;
    const int32_t target = head->prearmScene;
    const auto [runFirst, runLast] = TrackRun(order, n, trackId);
    // A group the pass kept is left alone for the rest of the pass, and one it resolved has no
    // entry left.
    if (std::any_of(runFirst, runLast, [&](uint64_t e) {
          // An earlier entry of the same group that is still in the list means the group was
          // already looked at and kept.
          return ListIndex(e) < i && InPrearmedGroup(list[ListIndex(e)], trackId, target);
        })) {
      continue;
    }

    // The group's entries, in list order, are the entries of the track that are prearmed for the
    // target; the first two are remembered for the conversion below.
    auto inGroup = [trackId, target](const TimedAction* a) { return InPrearmedGroup(a, trackId, target); };
    size_t groupSize = 0;
    size_t groupFirst[2] = {0, 0};
    // Starting from sceneChange means that a scene change in the list rules out keeping groups of
    // mode 1 or 2, and also the conversion further down.
    bool other = sceneChange, otherStart = false, otherRecord = false;
    bool groupStartRec = false, groupStartPlay = false, groupStopRec = false;
    for (const uint64_t* e = runFirst; e != runLast; ++e) {
      const size_t j = ListIndex(*e);
      const TimedAction* a = list[j];
      if (a == nullptr) continue;
      if (inGroup(a)) {
        if (groupSize < 2) groupFirst[groupSize] = j;
        ++groupSize;
        groupStartRec |= a->type == TimedAction::StartRecording;
        groupStartPlay |= a->type == TimedAction::StartPlaying;
        groupStopRec |= a->type == TimedAction::StopRecording;
        continue;
      }
      // Entries of the same track outside the group. Stops, starts and recordings are noted
      // separately, because the rules below weigh them differently.
      if (a->type == TimedAction::StopPlaying || a->type == TimedAction::StopRecording) other = true;
      if (a->type == TimedAction::StartPlaying || a->type == TimedAction::StartRecording ||
          a->type == TimedAction::FireTrack) {
        otherStart = true;
      }
      if (a->type == TimedAction::StartRecording) otherRecord = true;
    }

    Track* t = song->get_track_by_id(trackId);
    // A missing track's entries are left for the bar pass, which logs and deletes them.
    if (t == nullptr) continue;
    // The first entry of the group speaks for the whole group.
    const int mode = head->prearmMode;
    const int current = t->currentSceneIndex;
    Scene* cell = CellAt(t, target);
    // In use means at least one live layer: the callback returns false at the first one, which
    // ends the visit.
    const bool cellInUse =
        cell != nullptr && !cell->visit_slots_in_use([](const Layer* l) { return !IsLive(l); });
    // What the modes share: the track is still armed, the cell exists and has its stop button, and
    // the group holds a recording start. It also needs a playing start to take the track to the
    // cell, except in the non-zero modes when the track is already there.
    const bool ready = t->armed != 0 && cell != nullptr && cell->StopButtonEnabled.load(std::memory_order_acquire) &&
                       groupStartRec && (groupStartPlay || (mode != 0 && target == current));
    bool keep = false;
    if (mode == 0) {
      // Mode 0 is kept only while the cell is still empty; a layer that became live since the
      // launch cancels it.
      keep = ready && !cellInUse;
    } else if (mode == 1) {
      // Mode 1 expects a cell with live layers and no competing stop, start or scene change. If
      // the target is the current cell, the track must not be recording already.
      keep = !other && !otherStart && ready && cellInUse && (target != current || !t->isRecording.load());
    } else if (mode == 2) {
      const Layer* followed = nullptr;
      if (cell != nullptr) {
        for (const Layer* l : cell->layers) {
          // The layer is found again by its Id, since it may have gone from the cell while the
          // launch waited.
          if (l != nullptr && l->Id == head->prearmLayerId) {
            followed = l;
            break;
          }
        }
      }
      // Mode 2 follows a take in progress: the named layer must still be recording in the current
      // cell, and the group must hold the stop that ends it but no playing start.
      keep = !other && !otherStart && ready && target == current && groupStopRec && !groupStartPlay &&
             IsLive(followed) && followed->recording && t->isRecording.load();
    }
    if (keep) continue;

    // In one-bar mode the running take still needs its end on this bar. Unless another stop or a
    // scene change provides for it, entries of the rejected group are reused for that.
    if (t->isRecording.load() && t->quantizeMode == QuantizeMode::kOneBar && !other) {
      auto convert = [current](TimedAction* a, int32_t type) {
        a->type = type;
        a->scene = current;
        a->prearmed = false;
        a->prearmScene = -1;
        a->prearmMode = 0;
        a->prearmLayerId = -1;
        a->stopAnyScene = true;
      };
      // With continuous overdub a second entry becomes the next start. For a group of three, the
      // first turns into the stop, the second into the start, and the third is deleted below. A
      // non-zero mode skips the restart when another recording start is already queued for the
      // track.
      const bool restart = t->continuousOverdub && !(mode != 0 && otherRecord) && groupSize > 1;
      convert(list[groupFirst[0]], TimedAction::StopRecording);
      if (restart) convert(list[groupFirst[1]], TimedAction::StartRecording);
    }
    // The rest of the group goes; the converted entries no longer belong to it.
    for (const uint64_t* e = runFirst; e != runLast; ++e) {
      const size_t j = ListIndex(*e);
      if (!inGroup(list[j])) continue;
      delete list[j];
      // Set to null instead of being removed, so that the list indices stored in order stay valid
      // for the groups still to come.
      list[j] = nullptr;
    }
    t->set_triggered_for_recording(false);
    // The cell mark is cleared unless a playing trigger is still set, since that start may be
    // relying on it.
    if (!t->isTriggeredForPlaying) t->pendingCellScene = -1;
  }
}

// ---------------------------------------------------------------------------------------------
// The queue.

Song::TimedActionsOwner::~TimedActionsOwner() {
  // The list holds plain pointers and its clear() does not delete them, so records still queued
  // are freed here first.
  for (TimedAction* a : *list) delete a;
  list->clear();
}

// Takes ownership: the caller must not use the action afterwards, since a pass may run and delete
// it. Entries queued during a pass wait for the next one.
void Song::queue_timed_action(TimedAction* action) {
  if (action == nullptr) return;
  std::lock_guard lock(timedActionMutex);
  // Never full while it holds only records of the store; a record that did not fit goes back.
  if (!timedActions.push_back(action)) delete action;
}

// Deletes the matching entries of the live queue and returns their number. Entries already taken
// by a running pass are out of reach. match is called with the mutex held and in the middle of the
// walk, so it must not change the queue itself.
int Song::remove_timed_actions(const std::function<bool(const TimedAction&)>& match) {
  if (!match) return 0;
  std::lock_guard lock(timedActionMutex);
  int removed = 0;
  // keep trails the read position and kept entries slide down to it: from A, B, C with B matching,
  // A and C remain in that order, and truncate cuts off the rest.
  auto keep = timedActions.begin();
  for (auto it = timedActions.begin(); it != timedActions.end(); ++it) {
    if (*it != nullptr && match(**it)) {
      delete *it;
      ++removed;
    } else {
      *keep++ = *it;
    }
  }
  timedActions.truncate(keep);
  return removed;
}

// Takes no lock itself; the caller has to hold timedActionMutex.
void Song::clear_timed_actions_locked() {
  for (TimedAction* a : timedActions) delete a;
  timedActions.clear();
}

void Song::clear_queued_launch_triggers_locked() {
  for (Track* t : tracks) {
    if (!t) continue;
    t->set_triggered_for_playing(false);
    // A track that still has a recording scene pending keeps its recording trigger, since the
    // trigger belongs to that and not to the cleared queue.
    if (t->pendingRecordScene < 0) t->set_triggered_for_recording(false);
  }
}

void Song::drain_timed_actions() {
  TimedActionList& taken = timedActionPass;
  {
    std::lock_guard lock(timedActionMutex);
    // The swap keeps the lock short and lets handlers queue new actions without blocking on it. It
    // relies on timedActionPass being empty, which the end of each pass ensures, and on_full_bar
    // uses the same list, so the two must not overlap.
    taken.swap(timedActions);
  }
  if (!taken.empty()) process_timed_queue_actions_(taken);
}

// Takes the queue, counts the scene chain down by one bar and then runs the pass. The chain
// decides what is added: nothing, the end of overdub recordings, the handling of a step that stays
// on the same scene, or a full launch of the next scene.
void Song::on_full_bar() {
  TimedActionList& taken = timedActionPass;
  {
    std::lock_guard lock(timedActionMutex);
    taken.swap(timedActions);
  }
  int dueScene = -1;
  int dueStep = -1;
  bool sameScene = false;
  const bool due = count_down_scene_chain_bar(dueScene, dueStep, sameScene);
  if (!due) {
    process_timed_queue_actions_(taken);
  } else if (sameScene) {
    process_timed_queue_actions_(taken);
    // Comes after the pass, so that stops and starts already queued for this bar have taken effect
    // first.
    finish_scene_chain_overdub_recordings();
  } else {
    const bool queuedSceneChange = std::any_of(taken.begin(), taken.end(), [](const TimedAction* a) {
      return a != nullptr && a->type == TimedAction::SceneChange;
    });
    // The due step names the scene already playing, so no new launch is needed. A scene change
    // waiting in the list would move the song away first, and then the full launch below is used.
    if (dueScene == currentScene && dueStep >= 0 && !queuedSceneChange) {
      process_timed_queue_actions_(taken);
      process_scene_chain_same_scene_boundary_(dueScene, dueStep);
    } else {
      // Runs with the mutex released, because launching queues actions of its own. Those are then
      // moved behind the entries already taken, so they run on this bar and not one bar late.
      fire_scene(dueScene, true, true);
      {
        std::lock_guard lock(timedActionMutex);
        // Both lists hold records of the one store, so they always fit together.
        taken.append_all(timedActions);
      }
      process_timed_queue_actions_(taken);
    }
  }
}

// Reports the scene change queued first if there are several. Without one it returns false and
// sets the outputs to -1 and false.
bool Song::get_pending_scene_change(int& scene, bool& fromSceneChain) {
  // structureMutex is taken before timedActionMutex; code that holds both has to use the same
  // order or it can deadlock.
  std::lock_guard structure(structureMutex);
  std::lock_guard queue(timedActionMutex);
  for (const TimedAction* a : timedActions) {
    if (a != nullptr && a->type == TimedAction::SceneChange) {
      scene = a->scene;
      fromSceneChain = a->fromSceneChain;
      return true;
    }
  }
  scene = -1;
  fromSceneChain = false;
  return false;
}

// Moves the MIDI scene cursor by step and returns the new scene without launching it. It counts
// from the pending scene if there is one, else from the last cursor, else from the current scene,
// so repeated steps add up before a launch takes effect.
int Song::step_midi_scene_cursor(int step) {
  int last = 0;
  int base = 0;
  {
    std::lock_guard lock(structureMutex);
    const Track* first = tracks.empty() ? nullptr : tracks.front();
    last = first != nullptr ? static_cast<int>(first->scenes.size()) - 1 : -1;
    base = currentScene;
  }
  // Without tracks or scenes last is -1; raising the upper bound to 0 keeps the range valid for
  // std::clamp, and the result is 0.
  const auto clampScene = [last](int scene) { return std::clamp(scene, 0, std::max(last, 0)); };
  int pending = -1;
  bool fromChain = false;
  const int cursor = midiSceneCursor.load(std::memory_order_acquire);
  if (get_pending_scene_change(pending, fromChain) && pending >= 0) {
    base = pending;
  } else if (cursor >= 0) {
    base = cursor;
  }
  // The base is clamped before the step as well. With 4 scenes, an outdated cursor of 9 and a step
  // of -1 give 3 - 1 = 2; clamping only at the end would give 3, as if the step had been lost.
  const int scene = clampScene(clampScene(base) + step);
  midiSceneCursor.store(scene, std::memory_order_release);
  return scene;
}


// ---------------------------------------------------------------------------------------------
// The bar pass.

void Song::process_timed_queue_actions_(TimedActionList& list) {
  // The takes this pass ends and starts wake their worker once, when it is through: woken at the
  // first take, the worker would sleep again and be woken again many times in one pass.
  const WakeWord::Hold takeWorkerWakes(TakeSpaces::instance().wake());
  // Has to come before the handlers, which would otherwise carry out prearmed entries whose
  // conditions no longer hold.
  ProcessQueuedSceneLaunches(this, list);

  const Clock::time_point passStart = Clock::now();
  const EngineDepths passBefore = ReadEngineDepths();
  TimedActionPass pass(*this);

  for (TimedAction*& slot : list) {
    TimedAction* a = slot;
    if (a == nullptr) continue;
    // The slot is emptied before the action runs, so the list does not hold a pointer to a record
    // that is deleted below.
    slot = nullptr;
    Track* t = nullptr;
    if (a->type != TimedAction::SceneChange && a->trackId >= 0) t = get_track_by_id(a->trackId);

    // The track was disarmed after the launch was queued, so its prearmed entries are dropped,
    // whatever their type.
    if (a->prearmed && t != nullptr && t->armed == 0) {
      t->set_triggered_for_recording(false);
      delete a;
      continue;
    }
    TW_LOG(3, 3) << TriggeredText(a->type) << '\n';
    if (a->type != TimedAction::SceneChange && t == nullptr) {
      TW_LOG(3, 3) << "[on_full_bar] " << TypeName(a->type) << " ignored: trackId=" << a->trackId << " not found\n";
      delete a;
      continue;
    }

    // The type indexes the table directly, so a number outside it must not get through; such an
    // action is deleted without effect.
    if (a->type >= 0 && a->type < static_cast<int32_t>(std::size(kTimedActionHandlers))) {
      kTimedActionHandlers[a->type](pass, *a, t);
    }
    delete a;
  }

  // The totals for the whole pass are known only now, so the records gathered by the scene changes
  // are completed and sent from here.
  if (pass.timingsFilled > 0) {
    const EngineDepths passAfter = ReadEngineDepths();
    const int32_t passMicros = Micros(Clock::now() - passStart);
    // Counts slots, including those emptied while prearmed groups were resolved. -1 marks a count
    // that does not fit.
    const int32_t actions =
        list.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(list.size());
    for (int i = 0; i < pass.timingsFilled; ++i) {
      SceneChangeTiming& rec = pass.timings[i];
      // fetch_add returns the value before the addition, so adding 1 gives the number the counter
      // has just reached.
      rec.sequence = sceneChangeTimingSequence.fetch_add(1) + 1;
      rec.actions = actions;
      rec.sceneChanges = pass.sceneChanges;
      rec.passMicros = passMicros;
      rec.passInputDepthStart = passBefore.input;
      rec.passInputDepthEnd = passAfter.input;
      rec.passOutputDepthStart = passBefore.output;
      rec.passOutputDepthEnd = passAfter.output;
      rec.passUnderrunsStart = passBefore.underruns;
      rec.passUnderrunsEnd = passAfter.underruns;
      // The result is ignored: a record the ring does not accept is lost, and the pass does not
      // wait for its reader.
      sceneChangeTimings.tryPush(rec);
    }
  }
  // The slots are null by now. Emptying the list matters because the next swap hands it back as
  // the live queue.
  list.clear();
}

// ---------------------------------------------------------------------------------------------
// Transport start.

void Song::fire_pending_tracks(bool launchAlreadyHandled) {
  // Starts the tracks when the transport starts. Pass true when a launch has already placed them:
  // they then stay on their cells, and those already recording are left running.
  const std::shared_ptr<const TrackSnapshot> snapshot = get_track_snapshot();
  for (Track* t : *snapshot) {
    if (t == nullptr) continue;
    // Read and cleared in one step, so the request to resume holds for one start, even when the
    // track is skipped further down.
    const bool resume = std::exchange(t->resumeSourceSceneOnPlay, false);
    if (t->is_record_monitor() && t->rmStartWithTransport && !t->isRecording.load() && !t->rmCaptureActive.load()) {
      t->fire(false);
      continue;
    }
    const int cells = static_cast<int>(t->scenes.size());
    if (!launchAlreadyHandled && !t->playLock && !resume && cells > 0) {
      // Brings the track to the song's scene, within its own cells: scene 5 on a track with 4
      // cells gives 3, and -1 gives 0.
      t->currentSceneIndex = std::clamp(currentScene < 0 ? 0 : currentScene, 0, cells - 1);
    }
    Scene* cell = t->get_current_scene();
    if (cell == nullptr) {
      t->set_playing(false);
      continue;
    }
    if (launchAlreadyHandled && t->isRecording.load()) {
      t->set_triggered_for_playing(false);
      continue;
    }
    // The transport start plays any clip it finds, whatever its length.
    auto startable = [](const Layer* l) {
      // An audio layer needs a clip; a MIDI layer needs events or a length, so an empty MIDI part
      // of a set length still starts.
      return IsLive(l) && (l->clip != nullptr ||
                           (l->midi != nullptr && (!l->midi->events.empty() || l->midi->lengthSamples > 0)));
    };
    bool any = false;
    for (const Layer* l : cell->layers) any |= startable(l);
    if (!any) {
      t->set_playing(false);
      continue;
    }
    if (t->quantizeMode == QuantizeMode::kOneBar || t->quantizeMode == QuantizeMode::kBars) t->set_triggered_for_playing(false);
    // A start queued for this cell (a track fire before the transport started) is what this
    // start carries out: left queued, it would start the cell over at the first bar.
    const int32_t trackId = t->id;
    const int32_t playedCell = t->currentSceneIndex;
    // The target is worked out as in RunStartPlaying, where a scene out of range means the current
    // cell. Prearmed starts stay queued, because they belong to a scene launch that the next pass
    // has to judge as a group.
    remove_timed_actions([trackId, playedCell, cells](const TimedAction& a) {
      const int32_t target = a.scene >= 0 && a.scene < cells ? a.scene : playedCell;
      return a.type == TimedAction::StartPlaying && a.trackId == trackId && !a.prearmed && target == playedCell;
    });
    t->reset_all_layers(nullptr, nullptr);
    t->set_playing(true);
    for (Layer* l : cell->layers) {
      if (!startable(l)) continue;
      l->playing = true;
      if (l->playhead < 0.0f) l->stop_playback();
    }
  }
  if (metro != nullptr) metro->start();
  // Stored after the loop, so this call does not announce the transport as playing while tracks
  // are still being set up.
  playState.store(PlayState::kPlaying);
}

}  // namespace tw
