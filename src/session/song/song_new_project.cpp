// Replacing the session in place: the clean-up, the rebuild as a new project from the
// preferences' layout or from a project file, and the plain project load.
#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "runtime/log.h"
#include "runtime/log_as.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/core_thread_control.h"
#include "runtime/runtime_context.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "midimap_model/midi_mapping.h"
#include "session/song/project_file_access.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/scoped_core_thread_stop.h"
#include "session/song/session_memory_fit.h"
#include "session/song/session_reset_helpers.h"
#include "session/song/session_services.h"
#include "session/song/song.h"
#include "session/song/timed_action.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

constexpr int kMaxLayoutTracks = 64;
constexpr int kReturnTrackCount = 4;
// Well above the ids of layout tracks, which BuildLayoutTracks numbers from 0 to 63 at most, so
// the two ranges cannot meet in a new session.
constexpr int kFirstReturnTrackId = 1000;

// The configuration is handed over before the engine is switched on for the track. Calling it
// again on the same track just sets the same values.
void MakeTrackReady(Song& song, Track* t) {
  t->audioCfg_ = song.audioCfg_;
  t->set_engine_active(true);
  AudioServer::instance()->set_audio_ready(true);
}

// `ordinal` counts from 1 and shows in the name, as in "Return FX1". Inputs are emptied, and
// onAudioReady comes last, once the type and the audio configuration are in place.
void MakeReturnTrack(Song& song, Track* t, int ordinal) {
  t->audioCfg_ = song.audioCfg_;
  t->set_type(TrackType::kReturn);
  t->set_inChs({});
  t->set_name("Return FX" + std::to_string(ordinal));
  t->reset_meters();
  t->set_engine_active(true);
  AudioServer::instance()->set_audio_ready(true);
  t->onAudioReady();
}

// Renumbers the Return tracks 1000.. in list order and adds the missing ones, so that every
// session, whatever it was built from, has at least four.
void EnsureReturnTracks(Song& song) {
  int k = 0;
  // Walks a copy of the list, so a change to song.tracks during the loop cannot invalidate the
  // iteration.
  for (Track* t : std::vector<Track*>(song.tracks)) {
    if (!t || !t->is_return_track()) continue;
    // Loaded Returns with ids 1002 and 1005 become 1000 and 1001, which leaves the numbers after
    // them free for the ones added below.
    t->id = kFirstReturnTrackId + k;
    t->set_type(TrackType::kReturn);
    t->audioCfg_ = song.audioCfg_;
    std::vector<int32_t> in, out;
    t->get_io_channels(in, out);
    // Only a Return with neither a bus nor output channels is sent to the master; a routing that
    // came with the project is kept.
    if (t->get_output_target().empty() && out.empty()) t->set_output_bus_name("master");
    MakeReturnTrack(song, t, k + 1);
    ++k;
  }
  // With two Returns present, k is 2 and n runs over 3 and 4, which gives ids 1002 and 1003. With
  // four or more the loop does not run, and extra Returns stay.
  for (int n = k + 1; n <= kReturnTrackCount; ++n) {
    Track* t = song.add_track(kFirstReturnTrackId - 1 + n, 0, 0, false);
    if (!t) continue;
    t->audioCfg_ = song.audioCfg_;
    t->set_type(TrackType::kReturn);
    t->set_output_bus_name("master");
    MakeReturnTrack(song, t, n);
  }
}

// Two forms in one: when `types` is filled it names the kind of each track and the three counts
// merely tally it; when it is empty, the counts describe consecutive blocks of audio, MIDI and
// record-monitor tracks.
struct Layout {
  std::vector<int> types;
  int audio = 0;
  int midi = 0;
  int rm = 0;
  int total = 0;
  int defaultQuantize = 0;
};

// Depends on nothing but its arguments. FitNewSessionToMemory and BuildLayoutTracks both call it
// with the wanted track count, so that the tracks measured are the tracks built.
Layout WorkOutLayout(const SongSettings& prefs, int trackCount) {
  Layout l;
  l.defaultQuantize = prefs.quantize_modes.empty() ? 0 : prefs.quantize_modes.front();
  l.audio = prefs.customAudioTrackCount;
  l.midi = prefs.customMidiTrackCount;
  l.rm = prefs.customRmTrackCount;
  l.types = prefs.customTrackTypes;
  // Only mode 2 uses the custom layout; otherwise the session is `trackCount` audio tracks.
  if (prefs.initSongMode != 2) {
    l.types.clear();
    l.audio = trackCount;
    l.midi = l.rm = 0;
  }
  if (l.types.size() > static_cast<size_t>(kMaxLayoutTracks)) l.types.resize(kMaxLayoutTracks);
  if (!l.types.empty()) {
    l.audio = l.midi = l.rm = 0;
    // Clamped through a reference, so a kind out of range is corrected in `types` itself and
    // LayoutTrackType later reads the corrected value.
    for (int& type : l.types) {
      type = std::clamp(type, TrackType::kAudio, TrackType::kRecordMonitor);
      (type == TrackType::kAudio ? l.audio : type == TrackType::kMidi ? l.midi : l.rm) += 1;
    }
  }
  // A layout that names no track at all falls back to `trackCount` audio tracks.
  if (l.audio <= 0 && l.midi <= 0 && l.rm <= 0) l.audio = trackCount;
  // Summed in 64 bits, so large counts cannot overflow, and negative ones count as 0. 40 audio and
  // 30 MIDI make 70, capped at 64; the counts stay as they are, so tracks 40 to 63 are MIDI and
  // the last six are left out.
  l.total = !l.types.empty() ? static_cast<int>(l.types.size())
                             : static_cast<int>(std::min<int64_t>(int64_t{std::max(l.audio, 0)} + std::max(l.midi, 0) +
                                                                      std::max(l.rm, 0),
                                                                  kMaxLayoutTracks));
  return l;
}

// The kind of the i-th track of a layout (a TrackType value).
int LayoutTrackType(const Layout& layout, int i) {
  // `i` must be below layout.total. With 2 audio, 3 MIDI and 1 record-monitor, 0 and 1 are audio,
  // 2 to 4 MIDI and 5 the record-monitor.
  if (!layout.types.empty()) return layout.types[static_cast<size_t>(i)];
  const int64_t audio = std::max(layout.audio, 0);
  if (i < audio) return TrackType::kAudio;
  return i < audio + std::max(layout.midi, 0) ? TrackType::kMidi : TrackType::kRecordMonitor;
}

// Tracks past the end of the list take its first entry: with modes {3, 5}, track 2 gets 3. An
// empty list gives 0.
int LayoutTrackQuantize(const SongSettings& prefs, const Layout& layout, int i) {
  return static_cast<size_t>(i) < prefs.quantize_modes.size() ? prefs.quantize_modes[static_cast<size_t>(i)]
                                                                : layout.defaultQuantize;
}

// Lowers the scenes, then the tracks, of a new session that the machine cannot hold (see
// FitSessionToMemory), with a log line.
SessionFit FitNewSessionToMemory(const SongSettings& prefs, int tracks, int scenes) {
  const Layout layout = WorkOutLayout(prefs, tracks);
  // The layout's own size counts, as a custom layout can hold more or fewer tracks than were asked
  // for.
  const int built = layout.total > 0 ? layout.total : tracks;
  std::vector<uint64_t> cells;
  for (int i = 0; i < built; ++i) cells.push_back(Scene::estimated_cell_bytes(LayoutTrackQuantize(prefs, layout, i)));
  // The four Returns are budgeted at quantize 0, the value EnsureReturnTracks passes when it adds
  // them.
  const uint64_t returnRow = kReturnTrackCount * Scene::estimated_cell_bytes(0);
  const uint64_t budget = SessionMemoryBudgetBytes();
  const SessionFit fit = FitSessionToMemory(cells, returnRow, scenes, budget);
  if (fit.tracks != built || fit.scenes != scenes) {
    TW_LOG(1, 1) << "[DIAG] NewSessionTooLarge tracks=" << built << "->" << fit.tracks << " scenes=" << scenes << "->"
                 << fit.scenes << " budgetMB=" << (budget >> 20) << '\n';
  }
  return fit;
}

// The load after the reset, from the document the preflight parsed and checked. Only I/O and
// allocation can fail now; a failure of either is reported like a refused file.
bool LoadCheckedProject(Song& song, const std::string& path, const nlohmann::json& document) {
  const ProjectFileAccess files = GetProjectFileAccess();
  if (!files.load) {
    song.lastProjectLoadError = "unavailable";
    return false;
  }
  // The old session is already gone at this point, so an exception becomes a plain false and
  // new_project can go on to RecoverFromFailedLoad. A false from the loader passes through with
  // whatever error the loader recorded.
  try {
    return files.load(song, path, &document);
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[DIAG] ProjectLoadError code=exception path=" << path << " error=" << e.what() << '\n';
    song.lastProjectLoadError = "loadFailed";
    return false;
  }
}

}  // namespace

void Song::cleanup_song() {
  TW_LOG(3, 3) << "[SONG] cleanup_song begin\n";
  // Learning, transport, metronome, master and timed actions are dealt with first, before the
  // tracks and mappings are freed.
  ccLearnState.store(0);
  transportRunning.store(false);
  playState.store(PlayState::kStopped);
  transportCounters[0] = transportCounters[1] = transportCounters[2] = 0;
  transportPosition = 0.0;
  masterClipId = -1;
  if (metro) metro->stop();
  if (master) master->clear();
  {
    std::lock_guard lock(timedActionMutex);
    clear_timed_actions_locked();
  }
  std::vector<Track*> doomed;
  {
    std::lock_guard lock(structureMutex);
    selectedTrack = nullptr;
    // The swap empties the live list and the snapshot is published under the same lock, so a
    // reader that fetches the snapshot afterwards gets no track that is about to be deleted.
    // Tracks already removed but not yet freed go with them.
    doomed.swap(tracks);
    doomed.insert(doomed.end(), removedTracks.begin(), removedTracks.end());
    removedTracks.clear();
    trackCount = 0;
    selectedTrack = nullptr;
    publish_track_snapshot();
  }
  // Tracks are destroyed outside the structure lock: a record-monitor writer finishing its take
  // takes that lock to add the take to the pool, and the teardown joins it.
  for (Track* t : doomed) delete t;
  clear_clip_pool();
  {
    std::lock_guard lock(midiMappingMutex);
    // Remembered before the loop empties the list, so a session without mappings does not count a
    // new generation.
    const bool any = !midiMappings.empty();
    while (!midiMappings.empty()) {
      delete midiMappings.front();
      midiMappings.erase(midiMappings.begin());
    }
    // Called before the lock is released, so whoever takes midiMappingMutex next finds an index
    // that matches the empty list.
    if (any) midi_mappings_changed();
    replace_learn_capture(nullptr);
  }
  {
    std::lock_guard lock(structureMutex);
    SceneNames.clear();
  }
  clear_scene_chain_ids();
  set_scene_chain_enabled(false);
  {
    // From here on the scene chain is reset in small steps: plain fields change under
    // structureMutex, and the state is emitted after the lock is released, so emitting never
    // happens inside these blocks.
    std::lock_guard lock(structureMutex);
    sceneChainAutoEnabled = false;
    clear_scene_chain_step();
  }
  emit_scene_state_();
  set_scene_chain_loop_enabled(false);
  {
    std::lock_guard lock(structureMutex);
    sceneChainRecordLoopEnabled = false;
  }
  emit_scene_state_();
  set_scene_chain_auto_mode("SceneCycleBar");
  {
    std::lock_guard lock(structureMutex);
    sceneChainCursor = 0;
    clear_scene_chain_step();
    validate_scene_chain_cursor();
  }
  emit_scene_state_();
  refresh_song_settings();
  TW_LOG(3, 3) << "[SONG] cleanup_song end\n";
}

namespace {

// The steps of Song::new_project; their log lines carry its name.

// A project file is read and checked before anything of the session is reset.
bool PreflightProjectLoad(Song& song, const std::string& path, nlohmann::json& checkedDocument) {
  std::string error;
  const ProjectFileAccess files = GetProjectFileAccess();
  if (!files.validate || !files.load) error = "unavailable";
  // The order of the tests matters: validate is called only when both functions are there. It also
  // fills checkedDocument, which LoadCheckedProject hands on so that the load works from the very
  // document that was checked.
  if (!files.validate || !files.load || !files.validate(path, error, &checkedDocument)) {
    song.lastProjectLoadError = error;
    TW_LOG_AS("new_project", 1, 1) << "[DIAG] ProjectLoadRejected stage=preflight path=" << path << " error=" << error
                                   << '\n';
    return false;
  }
  return true;
}

// Pauses and does not stop: stop_audio is not called, so RestartAudioAfterReset can resume the
// stream if it is still open. The state is logged before and after.
void PauseAudioForReset(AudioServer* server, bool streamOpen, bool streamRunning) {
  TW_LOG_AS("new_project", 1, 1) << "[DIAG] ProjectResetAudioPause begin streamOpen=" << streamOpen
                                 << " streamRunning=" << streamRunning
                                 << " global=" << server->globalAudioState.load() << '\n';
  server->pause_engine(false);
  server->clearStreamActive();
  TW_LOG_AS("new_project", 1, 1) << "[DIAG] ProjectResetAudioPause end streamOpen=" << AudioServer::hasStream()
                                 << " streamRunning=" << AudioServer::isStreamActive()
                                 << " global=" << server->globalAudioState.load() << '\n';
}

// Used for a new session and after a failed load; without it the session would keep the name and
// folder of the project it replaced.
void ClearProjectLocation(Song& song) {
  song.projectPath.clear();
  song.projectDir.clear();
  song.projectFileName.clear();
  song.SongName.clear();
  song.assetsDir.clear();
}

// A new session takes its settings and its size from the preferences, lowered to what the
// machine can hold; `tracksToBuild` is how many of the layout's tracks it can.
void TakeNewSessionSettings(Song& song, const SongSettings& prefs, int& tracksWanted, int& scenesWanted,
                            int& tracksToBuild) {
  ClearProjectLocation(song);
  song.set_global_midi_swing_ratio(prefs.defaultGlobalMidiSwingRatio);
  song.set_global_midi_swing_resolution(prefs.defaultGlobalMidiSwingResolution);
  song.set_qrandom_layer_save_policy(prefs.qRandomLayerSavePolicy);
  song.set_qrandom_layer_save_feedback_threshold_percent(prefs.qRandomLayerSaveFeedbackThresholdPercent);
  // A negative count means "take it from the preferences", and has to be resolved before the
  // session is measured.
  if (tracksWanted < 0) tracksWanted = prefs.totalTracks;
  if (scenesWanted < 0) scenesWanted = prefs.totalScenes;
  // A session always has a scene: one without could be saved but never loaded again.
  scenesWanted = std::max(scenesWanted, 1);
  const SessionFit fit = FitNewSessionToMemory(prefs, tracksWanted, scenesWanted);
  // The scenes are lowered in place, but tracksWanted is not: BuildLayoutTracks must work out the
  // same layout that was measured. If 16 tracks are wanted and 10 fit, tracksWanted stays 16 and
  // tracksToBuild is 10.
  scenesWanted = fit.scenes;
  tracksToBuild = fit.tracks;
}

// A half-read project is dropped, but the performer is left a usable session: the default
// scenes and the four Return tracks, never a session without any track.
void RecoverFromFailedLoad(Song& song, AudioServer* server, const SongSettings& prefsAtReset) {
  // Set aside before the clean-up and written back at the end, so that the caller still learns why
  // the load failed; an empty reason becomes "loadFailed".
  const std::string loadError = song.lastProjectLoadError;
  song.cleanup_song();
  ClearProjectLocation(song);
  // Needed before EnsureReturnTracks, which copies it into each Return track.
  song.audioCfg_ = server;
  song.set_scene_count(std::max(prefsAtReset.totalScenes, 1));
  {
    std::lock_guard lock(song.structureMutex);
    song.reset_scene_cycle_references();
  }
  song.refresh_scene_names();
  EnsureReturnTracks(song);
  song.currentScene = 0;
  song.publishedCurrentScene.store(0);
  song.sync_scene_chain_cursor_to_scene_locked(0, true);
  song.lastProjectLoadError = loadError.empty() ? "loadFailed" : loadError;
  // new_project returns straight after this function and never reaches RestartAudioAfterReset, so
  // the audio it paused is started here.
  server->start_audio(0);
  song.resize_all_track_buffers_if_ready();
}

// The tracks of a new session, as the preferences' layout has them (at most `tracksToBuild`).
void BuildLayoutTracks(Song& song, const SongSettings& prefs, int tracksToBuild) {
  const Layout layout = WorkOutLayout(prefs, song.trackCount);
  // trackCount comes in as the number wanted and becomes the layout's full size; the memory limit
  // is applied separately just below.
  if (layout.total > 0) song.trackCount = layout.total;
  // The cut falls at the end of the layout, so the tracks that are built keep their index, kind
  // and quantize.
  const int toBuild = std::min(song.trackCount, tracksToBuild);
  for (int i = 0; i < toBuild; ++i) {
    Track* t = song.add_track(i, 0, LayoutTrackQuantize(prefs, layout, i), false);
    if (!t) continue;
    const int type = LayoutTrackType(layout, i);
    // Record-monitor tracks are left out. The stored style is clamped to 0 to 2, so a value out of
    // range in the preferences does not reach the track.
    if (type == TrackType::kAudio || type == TrackType::kMidi) t->set_monitor_style(std::clamp(prefs.defaultTrackMonitorStyle, 0, 2));
    if (type == TrackType::kMidi) {
      t->set_type(TrackType::kMidi);
      t->set_midi_output_mode(prefs.defaultTrackMidiOutputMode);
    } else if (type == TrackType::kRecordMonitor) {
      t->set_is_record_monitor(true);
    }
    MakeTrackReady(song, t);
  }
  // Counted from the real list, because the memory limit or a null from add_track can leave fewer
  // tracks than the layout has.
  song.trackCount = static_cast<int>(song.tracks.size());
}

// The current scene of the session and of each track (a loaded track that keeps its own scene
// keeps it).
void SettleCurrentScenes(Song& song, bool loading) {
  if (!loading) song.currentScene = 0;
  // A project saved on scene 12 with only 8 scenes opens on 7. The inner max keeps the upper bound
  // at 0 when there are no scenes.
  song.currentScene = std::clamp(song.currentScene, 0, std::max(song.sceneCount - 1, 0));
  song.publishedCurrentScene.store(song.currentScene);
  for (Track* t : song.tracks) {
    // Tracks without scenes are skipped, which keeps `last` at 0 or more as clamp requires.
    if (!t || t->scenes.empty()) continue;
    const int last = static_cast<int>(t->scenes.size()) - 1;
    // Only a loaded track can keep its own scene, and even then its index is clamped to the scenes
    // it has.
    if (loading && (t->playLock || t->resumeSourceSceneOnPlay)) {
      t->currentSceneIndex = std::clamp(t->currentSceneIndex.load(), 0, last);
    } else {
      t->currentSceneIndex = std::clamp(song.currentScene, 0, last);
    }
  }
  song.sync_scene_chain_cursor_to_scene_locked(song.currentScene, true);
}

// The track selected when the session opens; -1 for none.
int ChooseInitialTrack(Song& song, const SongSettings& prefs, bool loading) {
  // A new session with nothing but Return tracks opens with no selection, both in the song's
  // selection and in the stored one.
  if (!loading && !AnyNonReturnTrack(song.tracks)) {
    song.set_selected_track(nullptr, false);
    song.store_selected_track(nullptr);
  }
  // Either preference is enough to have a track chosen; with neither, -1 tells new_project to post
  // no TrackSelect.
  if (!prefs.selectTrack && prefs.armBehavior != 2) return -1;
  // A selection that already exists, such as one from the loaded project, wins over the first
  // ordinary track.
  Track* chosen = song.find_selected_track();
  if (!chosen) {
    for (Track* t : song.tracks) {
      if (t && !t->is_return_track()) {
        chosen = t;
        break;
      }
    }
    // A loaded project that has only Returns still opens with its first track selected; a new
    // session does not.
    if (!chosen && loading && !song.tracks.empty()) chosen = song.tracks.front();
    if (chosen) song.set_selected_track(chosen, true);
  }
  return chosen ? chosen->id : -1;
}

// The engine goes on with the stream it had, reopened if it will not resume, or starts one.
void RestartAudioAfterReset(AudioServer* server, bool streamOpen) {
  // Both tests are needed: the stream was open before the reset and still exists now.
  if (streamOpen && AudioServer::hasStream()) {
    TW_LOG_AS("new_project", 1, 1) << "[DIAG] ProjectResetAudioReuse begin streamRunning="
                                   << AudioServer::isStreamActive() << " global=" << server->globalAudioState.load()
                                   << '\n';
    server->resume_engine();
    // audioReady tells whether the resume worked. If not, the stream is stopped before it is
    // started again, so the new start does not meet the old stream.
    if (!server->audioReady.load()) {
      TW_LOG_AS("new_project", 1, 1) << "[DIAG] ProjectResetAudioReuse failed; reopening stream\n";
      server->stop_audio();
      server->start_audio(0);
    }
    TW_LOG_AS("new_project", 1, 1) << "[DIAG] ProjectResetAudioReuse end streamOpen=" << AudioServer::hasStream()
                                   << " streamRunning=" << AudioServer::isStreamActive()
                                   << " ready=" << server->audioReady.load()
                                   << " global=" << server->globalAudioState.load() << '\n';
  } else {
    TW_LOG_AS("new_project", 1, 1) << "[DIAG] ProjectResetAudioStart begin streamOpen=" << AudioServer::hasStream()
                                   << " global=" << server->globalAudioState.load() << '\n';
    server->start_audio(0);
    TW_LOG_AS("new_project", 1, 1) << "[DIAG] ProjectResetAudioStart end streamOpen=" << AudioServer::hasStream()
                                   << " streamRunning=" << AudioServer::isStreamActive()
                                   << " ready=" << server->audioReady.load()
                                   << " global=" << server->globalAudioState.load() << '\n';
  }
}

}  // namespace

// Negative counts mean the preferences' values, and an empty path means a new session; with a
// path, both counts are ignored. False means either a refusal that left the session as it was, or
// a failed load that left the recovery session, with the reason in lastProjectLoadError.
bool Song::new_project(int trackCountArg, int sceneCountArg, const std::string& path) {
  lastProjectLoadError.clear();
  const bool loading = !path.empty();
  nlohmann::json checkedDocument;
  // Stands before the core thread is stopped and the audio paused, so a refused file does not
  // interrupt what is playing.
  if (loading && !PreflightProjectLoad(*this, path, checkedDocument)) return false;
  ScopedSongBusyCounter busy(this);
  // Must live to the end of the function, since the steps below change tracks and scenes without a
  // common lock. Being scoped, it ends on the early return of a failed load too.
  ScopedCoreThreadStop coreStop;
  CoreThreadControl* core = GetRuntimeCoreThread();
  // Commands and events still waiting were meant for the session about to be replaced, and could
  // name tracks that no longer exist.
  const CoreQueueDrainCounts preReset = DrainCoreCommandQueue(false);
  DrainSessionResetQueues("pre-reset", preReset.commands, preReset.events);
  // While the core ran, what waited on its bus had been accepted (the page's edits among it)
  // and the core would have carried it out; before it first runs, the bus holds only start-up's
  // own work. The message outlives the drain after the reset.
  if (coreStop.wasRunning()) ReportDroppedSessionEdits(preReset.edits);

  AudioServer* server = AudioServer::instance();
  const bool streamOpen = AudioServer::hasStream();
  PauseAudioForReset(server, streamOpen, AudioServer::isStreamActive());

  stop_transport_and_reset();
  // The empty deleter gives the server a pointer that does not own the song; a normal one would
  // delete this very object when the last copy went away.
  server->setSong(std::shared_ptr<Song>(this, [](Song*) {}));
  // Renewed before the clean-up, and passed to the master below as the session its delay
  // compensation setting belongs to.
  projectSessionGeneration.store(NextGlobalObjectId());
  cleanup_song();
  const SongSettings prefsAtReset = GetPreferencesSnapshot();
  if (master) master->set_pdc_mode(projectSessionGeneration.load(), prefsAtReset.enablePdcByDefault ? 1u : 0u);
  TW_LOG(3, 3) << "[DBG] after cleanup: audioCfg_=" << static_cast<const void*>(audioCfg_)
               << " FPB=" << (audioCfg_ ? audioCfg_->getFramesPerBuffer() : 0)
               << " connected=" << (audioCfg_ ? audioCfg_->hasSelectedDevice() : false) << '\n';

  int tracksWanted = trackCountArg;
  int scenesWanted = sceneCountArg;
  int tracksToBuild = 0;  // how many of the layout's tracks the machine can hold
  // Set before any track is built or loaded, because each track copies it from the song.
  audioCfg_ = server;
  if (!loading) {
    TakeNewSessionSettings(*this, prefsAtReset, tracksWanted, scenesWanted, tracksToBuild);
  } else if (!LoadCheckedProject(*this, path, checkedDocument)) {
    TW_LOG(1, 1) << "[DIAG] ProjectLoadFailed stage=after_session_reset path=" << path << '\n';
    RecoverFromFailedLoad(*this, server, prefsAtReset);
    return false;
  } else {
    // From here a loaded project's size comes from its file. If it has no scenes, it gets the
    // preferences' number, at least one.
    tracksWanted = static_cast<int>(tracks.size());
    if (sceneCount <= 0) set_scene_count(std::max(prefsAtReset.totalScenes, 1));
    scenesWanted = sceneCount;
  }
  trackCount = tracksWanted;
  set_scene_count(scenesWanted);
  // Only a new session has its scene cycle references reset; a loaded project keeps those it came
  // with.
  if (!loading) {
    std::lock_guard lock(structureMutex);
    reset_scene_cycle_references();
  }
  refresh_scene_names();

  const SongSettings prefs = GetPreferencesSnapshot();
  if (!loading) {
    BuildLayoutTracks(*this, prefs, tracksToBuild);
  } else {
    for (Track* t : tracks) {
      if (t) MakeTrackReady(*this, t);
    }
  }
  for (Track* t : tracks) {
    if (!t) continue;
    MakeTrackReady(*this, t);
    t->onAudioReady();
  }
  // Follows the layout tracks, so added Returns come last in the list, and precedes
  // SettleCurrentScenes, which gives them their current scene as well.
  EnsureReturnTracks(*this);

  SettleCurrentScenes(*this, loading);
  propagate_audio_config_to_tracks();
  for (Track* t : tracks) {
    if (t) t->reset_meters();
  }
  if (master) master->reset_meters();
  const int selectedId = ChooseInitialTrack(*this, prefs, loading);

  RestartAudioAfterReset(server, streamOpen);
  // Comes after the stream has been restarted. For a loaded project the global audio state is put
  // back to 0 and the core, if there is one, is told that a restore is prepared.
  if (loading) {
    server->globalAudioState.store(0);
    if (core) core->setPendingProjectRestorePrepared();
    TW_LOG(2, 2) << "[DIAG] DeferredProjectRestoreAudioGate armed=1\n";
  } else if (core && !coreStop.wasRunning()) {
    // The same gate for a new session made before the core first ran. When the core was already
    // running, a new session keeps the state the restart left.
    server->globalAudioState.store(0);
    core->setPendingProjectRestorePrepared();
    TW_LOG(2, 2) << "[DIAG] DeferredStartupAudioGate armed=1\n";
  }
  resize_all_track_buffers_if_ready();
  TW_LOG(2, 2) << "[DBG] global_audio_state=" << server->globalAudioState.load() << '\n';
  TW_LOG(2, 2) << "[SONG] new_project done. tracks=" << tracks.size() << " scenes=" << sceneCount
               << " FPB=" << (audioCfg_ ? audioCfg_->getFramesPerBuffer() : 0) << '\n';
  // Drops what was queued while the session was being rebuilt. The initial TrackSelect has to be
  // posted after this, or it would be drained too.
  const CoreQueueDrainCounts postReset = DrainCoreCommandQueue(loading);
  DrainSessionResetQueues("post-reset", postReset.commands, postReset.events);
  if (selectedId >= 0) {
    CoreCommand select(cmd::TrackSelect{.trackId = selectedId});
    if (!TryPostCoreCommand(select) && IsLogLevelEnabled(3)) {
      TW_LOG(3, 3) << "[SONG] failed to queue initial TrackSelect after project load. trackId=" << selectedId << '\n';
    }
  }
  // Last, so that the edits counted while building or loading belong to the saved state and a
  // fresh session does not open as modified.
  savedRevision = editRevision.load();
  dirty.store(false);
  return true;
}

// Calls the loader directly, without new_project's checks, clean-up or recovery. The null says
// that no checked document is supplied, and an exception from the loader goes on to the caller,
// unlike in LoadCheckedProject.
bool Song::load_project(const std::string& path) {
  const ProjectFileAccess files = GetProjectFileAccess();
  if (!files.load) {
    lastProjectLoadError = "unavailable";
    return false;
  }
  return files.load(*this, path, nullptr);
}

}  // namespace tw
