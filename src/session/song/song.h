#pragma once
// The open session: the track list, scene count and names, clip pool, tempo and transport
// state, project paths and edit bookkeeping, and the engine sub-objects of one session. One
// Song exists per process and is emptied and refilled in place.
//
// Locks: structureMutex (recursive) guards the structure, the track lists, the selection and
// the clip pool; request handlers take it for lookups, the core thread around structure
// changes. The engine and the core thread walk the tracks through the published snapshot, an
// immutable list that readers take without any lock (a SnapshotCell), so no reader ever sees a
// list being rewritten, waits for another thread or frees a list.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/pi_mutex.h"
#include "runtime/song_settings.h"
#include "queue/bounded_mpmc_queue.h"
#include "queue/press_ledger.h"
#include "midimap_model/midi_control_message.h"
#include "queue/relaxed_atomic.h"
#include "runtime/recycling_pool.h"
#include "runtime/snapshot_cell.h"
#include "midimap_model/midi_gesture_recognizer.h"
#include "midimap_model/midi_mapping_button_index.h"
#include "engine/engine_session.h"
#include "records/audio_midi_settings.h"
#include "session/song/midi_mapping_change.h"
#include "session/song/scene_change_timing.h"
#include "session/song/scene_launch_hooks.h"
#include "session/song/timed_action_list.h"
#include "session/tracks/slot_location.h"

namespace tw {

class AudioClip;
class IAudioConfig;
class Layer;
class LinearRamp;
class Master;
class Metro;
class SongMetroHost;
class MidiServer;
class Scene;
class Track;
struct SceneRemovalRecord;
struct PendingProjectSave;
class MidiMapping;
struct TimedAction;

using TrackSnapshot = std::vector<Track*>;

// One publication of the track list: the tracks, and the same list as the engine sees it.
struct PublishedTrackLists {
  TrackSnapshot tracks;
  EngineTrackList engine;
};

// What Song::take_material_census found. The material id of a used layer is its clip's id when
// the clip has frames, else its own id (at least 0) when its MIDI holds events or pending events.
struct MaterialCensus {
  bool anyMaterial = false;
  bool soughtFound = false;    // some used layer's material is the id sought
  int32_t firstMaterial = -1;  // the first material in track, cell and pool order
  SlotLocation firstAt;        // where it lies; both set only without soughtFound
  // Only without any material: whether a track that is not a record-monitor track records or
  // waits to record, plays or waits to play.
  bool anyRecording = false;
  bool anyPlaying = false;
};

// One MIDI pedal message (note on, note off or control change) queued for the page.
struct MidiPedalEvent {
  uint8_t status = 0;
  uint8_t data1 = 0;
  uint8_t data2 = 0;
};
static_assert(std::is_trivially_copyable_v<MidiPedalEvent>);

// Binds a mapping's action by name (installed by the MIDI mapping library above the session).
// Runs on the caller's thread, never in the block render.
using MidiActionBinder = void (*)(Song& song, MidiMapping& mapping);
void SetMidiActionBinder(MidiActionBinder binder);

class Song : public EngineSong, private MidiGestureSink {
 public:
  // Builds an empty session: 12 scenes, no tracks, 120 BPM, a new session generation, and its
  // MidiServer, Metro and Master. UI thread, once per process.
  Song();
  virtual ~Song();
  Song(const Song&) = delete;
  Song& operator=(const Song&) = delete;

  // Lookups. Off the core thread they take structureMutex; on the core thread (the thread marked
  // by SetCoreWaitThread, the one writer of the track list and the cells) they take no lock and
  // see the list as it is now, before a structure edit publishes it too.
  Track* get_track_by_id(int id);
  Scene* get_scene(int trackId, int sceneIndex);
  Layer* get_layer(int trackId, int sceneIndex, int layerId);
  // The published track list; never null. Any thread, the core thread per block included: it
  // never waits for another thread, and releasing the list never frees it (the publisher does).
  std::shared_ptr<const TrackSnapshot> get_track_snapshot() const;

  // ---- The engine's view of the song (song_engine_view.cpp); lock-free, any thread ----
  // The list published beside the track snapshot, in the same order; never null. Read like
  // get_track_snapshot.
  std::shared_ptr<const EngineTrackList> engine_track_snapshot() const override;
  Metro* engine_metro() const override;
  Master* engine_master() const override;
  MidiServer* engine_midi_server() const override;
  IAudioConfig* engine_audio_config() const override;
  bool engine_is_playing() const override;              // transportRunning
  uint64_t engine_session_generation() const override;  // projectSessionGeneration
  uint64_t engine_transport_epoch() const override;     // transportResetSerial
  bool engine_metronome_to_pfl() const override;        // metronomeToPfl
  Song* engine_song_handle() override { return this; }
  Track* get_selected_track();
  Track* find_selected_track();
  int get_selected_track_id();
  // 1 + the visible tracks before `index` when the track there is visible, else -1.
  int get_visible_track_number(int index);
  bool is_any_track_recording() const;  // no lock
  void for_each_track(const std::function<void(Track*)>& fn);
  double get_bpm() const override;  // the metronome's tempo; 120 without one
  // Marks the song edited (edit revision and dirty flag) and moves cellEditRevision: the edit
  // may have changed what any cell holds. An edit that knows its cells marks them instead.
  void bump_edit_revision();
  // Marks the song edited by an edit that may have changed what `cell` holds, and no other cell:
  // moves the cell's editStamp, not cellEditRevision. A null cell moves cellEditRevision. Call
  // after the edit, on the thread that made it (the core thread, its block render's take end
  // included); never allocates or waits.
  void mark_cell_edited(Scene* cell);
  // The same for the cell at `index` of `track` (cellEditRevision when there is none there).
  void mark_cell_edited(Track* track, int index);
  // The same for every cell of `track` but `unchanged`: an edit of the track that reaches into its
  // cells. A null track moves cellEditRevision.
  void mark_track_cells_edited(Track* track, const Scene* unchanged = nullptr);
  // As bump_edit_revision, for an edit that leaves every cell's layers and their values as they
  // were: one outside the cells, or one that only adds, removes, moves or replaces whole rows or
  // tracks (which whoever compares cells finds by the cells' and tracks' identity).
  void bump_edit_revision_outside_cells();
  void set_play_state(uint8_t state);
  void set_scene_count(int n);
  uint64_t next_scene_runtime_serial();
  // Publishes the non-null entries of `tracks` as the new snapshot (and as the engine track
  // list), frees the lists published before that no reader holds any more, and sizes the
  // engine's per-block track lists for them. Never waits for a reader. Caller holds
  // structureMutex; core thread, or while the core thread is stopped.
  void publish_track_snapshot();
  // Counts the publications of the track list: what was bound to track positions when it had a
  // value (a MIDI-map history entry's mappings) still fits while it has it. Written by
  // publish_track_snapshot; read under structureMutex.
  std::atomic<uint64_t> trackListGeneration{0};

  // Track list (core thread or project reset).
  Track* create_track(int id, int quantizeMode, bool prepareAudio);
  void attach_track(Track* track, int id);
  Track* add_track(int id, int ignored, int quantizeMode, bool prepareAudio);
  void insert_track(Track* track, int position, bool selectIfFirst);
  // Moves the track to removedTracks (kept for undo); its track-scoped MIDI mappings go to
  // `removedMappings` when given, else they are destroyed. Return tracks are never deleted.
  void delete_track(Track* track, std::vector<MidiMapping*>* removedMappings = nullptr);
  // As delete_track, for a caller that keeps the track itself (an edit's history record): the
  // track is not parked in removedTracks, whose list may have no room left on the core thread.
  // True when the track left the list.
  bool take_track_out(Track* track, std::vector<MidiMapping*>* removedMappings);
  void retain_removed_track(Track* track);
  bool reclaim_removed_track(Track* track);
  // Puts an undone delete back at `position` with the mappings the delete removed.
  void restore_deleted_track(Track* track, int position, std::vector<MidiMapping*>* removedMappings = nullptr);
  // Destroys the removed tracks once no stream runs and no callback executes. Core thread, every
  // pass: it never waits for the structure lock (another thread holding it leaves the tracks for
  // a later pass), and takes it only while the engine is idle.
  void reap_removed_tracks();
  // Runs the take restarts that blocks asked for (Track::restart_take_at_limit). Core thread,
  // between blocks: after every block the core renders and once per pass.
  void restart_takes_at_limit();
  // The highest position the non-Return track at `from` may be moved to: the place of the last
  // other ordinary track when it stands before that one, else the place of the first Return
  // track behind the other ordinary tracks (so a track standing behind the Returns, as in a
  // project an earlier version saved, can move in front of them). -1 when `from` names no such
  // track. Caller holds structureMutex.
  int last_place_for_track(int from) const;
  // The list position a track added at `position` takes: `position` when it lies at or before
  // the first Return track, else the first Return track's place (the end when there is none).
  // An added track thus always stands before the Returns, whatever place was asked (-1 and
  // places past the end included). Caller holds structureMutex.
  int place_for_new_track(int position) const;
  // Moves the track at `from` towards `to`, never past last_place_for_track; Return tracks stay
  // where they are.
  void move_track(int from, int to);
  // Ids are list places (Returns count from 1000) and a default name ("Track <n>", "RM Track <n>",
  // "Return FX <n>") follows its track's place among its kind: both are given again to every track.
  void renumber_tracks();
  // As renumber_tracks, for an edit that changed the list at `first` and after it only: the tracks
  // before keep their ids and names and are only counted by kind.
  void renumber_tracks_from(size_t first);
  void select_first_track();
  void store_selected_track(Track* track);
  void set_selected_track(Track* track, bool flag);
  // Hands the audio configuration to every track and its rate to the metronome.
  void propagate_audio_config_to_tracks();

  // Tempo, transport and song-level settings (core thread).
  void set_bpm(double bpm) override;
  void sync_tempo_from_metronome();
  void mark_tracks_resume_source_scene();
  // Moves every playing track that is not play-locked onto the song's current scene when it
  // shows another one. Core thread.
  void sync_tracks_to_current_scene();
  void reset_transport_and_silence_midi();
  // The stop commands' reset: transport zeroed, notes off, takes stopped, queue and pending chain
  // launch dropped, metronome stopped, meters reset, scene state published. Core thread.
  void stop_transport_and_reset();
  // The reset after an edit left the song without material (layers reset too). Core thread.
  void reset_empty_song_transport();
  // Rewinds the metronome; publishes the scene state when asked. Core thread.
  void reset_metronome(bool publish = false);
  void send_all_notes_off_to_midi_out();
  // MIDI panic: every track's notes off, under structureMutex. Core thread.
  void all_tracks_notes_off();
  void refresh_song_settings();
  // Loads the preferences file `fileName` (see LoadSettingsPreferences: repaired where needed,
  // a damaged file kept aside), publishes the record and refreshes the song's copy. UI thread.
  void load_settings_preferences(const std::string& fileName);
  // Writes every preference of `settings` into the preferences file `fileName` (resolved in
  // the per-user folder unless absolute), keeping the file's other members, and publishes
  // `settings`, also when the write fails. Any thread; writes to one file are serialised.
  void save_settings_preferences(const SongSettings& settings, const std::string& fileName);
  float get_global_midi_swing_ratio() const;
  int get_global_midi_swing_resolution() const;
  void set_global_midi_swing_ratio(float ratio);
  void set_global_midi_swing_resolution(int resolution);
  float get_global_midi_swing() const;
  void set_global_midi_swing(float amount);
  void set_qrandom_layer_save_policy(int policy);
  void set_qrandom_layer_save_feedback_threshold_percent(int percent);
  int get_qrandom_layer_save_policy() const;
  int get_qrandom_layer_save_feedback_threshold_percent() const;
  void refresh_track_routing_after_device_change(int framesPerBuffer);
  void resize_all_track_buffers_if_ready();
  // Fills `settings` with the device choice kept in the "audioMidi" object of the preferences
  // file, else in the older device file `fallbackPath` (not read when empty, or after a damaged
  // preferences file), then completes it against the devices present now: an empty host becomes
  // "ASIO" when offered, else the default host; empty device names the global defaults; missing
  // indices come by name on that host, else the host's default or first device with channels;
  // absent pair lists all pairs of the device; a MIDI port without a name -1. Logs
  // "[CFG][LOAD] ...". True when a device object was found and read without error; `settings`
  // is filled either way, keeping what was read before an error. UI thread.
  bool load_settings_audiomidi(const std::string& fallbackPath, AudioMidiSettings& settings);
  // Saves the device choice as the "audioMidi" object of the preferences file, keeping its
  // other members. The MIDI indices are validated against PortMidi's device count (else -1,
  // the engine's open port standing in for a negative one) and the names taken from PortMidi,
  // the record or the engine, on the calling thread with "[SAVE]..." lines; the object goes to
  // the UI thread, which rewrites the file under its lock through an atomic replace. A file
  // that does not parse is kept aside first; failures never reach the caller. Any thread.
  void save_settings_audiomidi(const AudioMidiSettings& settings);

  // Clip pool.
  AudioClip* create_AudioClip(std::vector<float>&& samples, int channels, int frames, int sampleRate, int id);
  AudioClip* create_empty_AudioClip(int channels, int id);
  // A take's empty clip, as create_empty_AudioClip makes one with id -1, from a record the take
  // supply made ready (TakeClips) and linked into the room the pool keeps (keep_clip_pool_room):
  // neither allocates nor frees while a ready record and room are there. Its name is the
  // caller's to write (the record has room for a take's name). Throws std::bad_alloc when no
  // record could be had. Takes structureMutex. Core thread (a take's start).
  AudioClip* create_take_AudioClip(int channels);
  // Keeps room in the clip pool for `room` more clips, making it again once less than half of it
  // is left, so that the clips takes add on the core thread never grow the pool there. Takes
  // structureMutex. A thread that may change the pool off the core (the Song's construction, the
  // UI thread's event pump).
  void keep_clip_pool_room(size_t room);
  // Decodes the file into a new pool clip; null (pool unchanged) when it cannot be decoded.
  AudioClip* import_AudioClip(const char* path, int id);
  AudioClip* get_AudioClip(int id);                      // caller holds structureMutex
  int count_clip_uses(const AudioClip* clip);            // caller holds structureMutex
  std::vector<Layer*> where_is_clip_used(const AudioClip* clip);  // caller holds structureMutex
  // Counts the layers using each clip in one walk over the slots that can hold one
  // (ForEachIndexedSlot): afterwards a clip some layer uses has useCountSerial equal to the
  // returned serial and useCount its layers; any other clip has an older serial. Caller holds
  // structureMutex; core thread.
  uint64_t count_clip_users();
  // 1 + the largest clip id in the pool (0 for an empty pool). O(1) while the pool only grew
  // through add_to_clip_pool since it was last walked. Caller holds structureMutex.
  int suggest_new_audioclip_id();
  // Appends the clip to the pool, keeping the largest id suggest_new_audioclip_id starts from.
  // Caller holds structureMutex.
  void add_to_clip_pool(AudioClip* clip);
  // Walks the pool for its largest id again: for a caller that changed a pool clip's id in place.
  // Caller holds structureMutex.
  void refresh_clip_id_ceiling();
  void purge_unused_clips();
  // Takes the clip out of the pool and deletes it; false (pool unchanged) when the pool has no
  // such clip or the render still holds it. Takes structureMutex. Core thread.
  bool remove_clip_from_pool(int id);
  // Empties the pool at once, then deletes each clip after it is unpinned (outside the lock).
  void clear_clip_pool();
  void update_project_paths(const char* projectFilePath);
  static bool is_known_asset_name(const std::set<std::string>& names, const std::string& name);

  // Master clip: makes the first material of an empty session the master (setting the song
  // tempo) or fits the layer to the song. False for a null layer or one without material.
  bool check_if_is_master(Layer* layer, bool external, int policy);
  // The material of the session as the master-clip repair needs it, looking only where it must:
  // with `soughtId` >= 0 (the master clip's id, or the one an undo would give back) it stops at
  // that material, tried first where masterMaterialSeenAt says after finding that track, cell
  // and slot by pointer among the linked ones; without one at the first material. Otherwise it
  // visits the used slots, in order, of the tracks whose cellsMayHoldUsedSlots is set (clearing
  // it where it finds none), never a free slot. The outcome is that of a look at every slot of
  // every cell. Caller holds structureMutex. Core thread.
  MaterialCensus take_material_census(int32_t soughtId);
  // Where the master clip's material was last seen (check_if_is_master, the census and the
  // master-clip repair note it); a guess that take_material_census checks before it trusts it.
  // Core thread.
  SlotLocation masterMaterialSeenAt;

  // Members (see the class comment for the locks).
  // Bar, beat and eighth and the bar phase: the core thread writes them every pass; the UI
  // thread's transport builders read them.
  RelaxedAtomic<int> transportCounters[3] = {0, 0, 0};
  RelaxedAtomic<double> transportPosition{0.0};
  std::atomic<uint8_t> playState{0};  // 0 stopped, 1 playing, 2 stopping
  // Written by the preferences apply, read by the master bus in the block render.
  std::atomic<bool> metronomeToPfl{true};
  bool pflMutesTrack = false;
  std::atomic<bool> globalTimeStretchEnabled{false};
  // BPM-note settings: written by the core's commands and preferences, read by the block
  // render's MIDI input without a lock.
  std::atomic<int> bpmNoteMode{0};
  std::atomic<int> bpmNoteRoot{60};
  std::atomic<int> bpmNoteChannel{-1};
  std::atomic<double> bpmNoteBaseTempo{0.0};
  std::atomic<int> heldBpmNote{-1};
  std::string lastProjectLoadError;
  int trackCount = 0;
  int sceneCount = 12;
  std::atomic<bool> transportRunning{false};
  // Some track asked for a take restart (the block render sets it; restart_takes_at_limit takes
  // it), so that the core's check after every block costs one exchange.
  std::atomic<bool> takeRestartAsked{false};
  bool selectTrackOnChange = false;
  std::vector<std::string> SceneNames;
  std::vector<std::string> sceneChainIds;
  bool sceneChainEnabled = false;
  bool sceneChainAutoEnabled = false;
  bool sceneChainPaused = false;
  bool sceneChainLoopEnabled = false;
  bool sceneChainRecordLoopEnabled = false;
  std::string sceneChainAutoMode = "SceneCycleBar";
  int sceneChainCursor = 0;
  int sceneChainActiveStep = -1;
  int sceneChainActiveScene = -1;
  int pendingChainLaunchStep = -1;
  int pendingChainLaunchScene = -1;
  bool pendingChainLaunch = false;
  int armedStepScene = -1;
  int armedStepIndex = -1;
  int armedStepBarsLeft = -1;
  int armedStepBeatsLeft = -1;
  bool armedStepSameScene = false;
  std::vector<int> sceneChainCycleBarsReference = std::vector<int>(12, -1);
  std::vector<int> sceneChainCycleBeatsReference = std::vector<int>(12, -1);
  std::atomic<int> sessionResetBusy{0};
  std::atomic<uint64_t> sceneRuntimeSerial{0};
  std::atomic<uint64_t> transportResetSerial{1};
  RecursivePiMutex structureMutex{CoreWait::kStructureMutex};
  std::vector<Track*> removedTracks;
  IAudioConfig* audioCfg_ = nullptr;
  PiMutex timedActionMutex{CoreWait::kTimedActionMutex};
  std::vector<AudioClip*> clipPool;
  std::vector<Track*> tracks;
  Master* master = nullptr;
  MidiServer* midiServer = nullptr;
  Metro* metro = nullptr;
  LinearRamp* ramps[2] = {nullptr, nullptr};
  Track* selectedTrack = nullptr;
  // The id of the track the page's last selection request selects, while the core has not run
  // it (the step requests step from it). UI thread.
  PressLedger selectionPresses;
  std::string settingsAudioMidiFile;
  std::string settingsPreferencesFile = "SettingsPreferences.xml";
  std::string midiMappingFile = "MidiMapping.xml";
  std::string projectPath;
  std::string projectDir;
  std::string projectFileName;
  std::string SongName = "demo-testing";
  std::string assetsDir;
  std::string assetsFolderName;
  int currentScene = 0;
  // The scene the MIDI scene actions step from (-1 unset); follows the current scene whenever
  // scenes are moved, deleted or restored. Any thread.
  std::atomic<int> midiSceneCursor{0};
  int sampleRate = 44100;
  int masterClipId = -1;
  double songTempo = 120.0;
  std::atomic<bool> dirty{false};
  std::atomic<uint64_t> editRevision{0};
  // Moved with editRevision by every edit that may change what a cell holds in place and does
  // not know which cells (a project recovered, the swing, a clip gone from the pool); an edit
  // that knows them moves their Scene::editStamp instead. A copy of cells built off the core
  // thread is linked only while neither moved. Core thread writes (and the edits of other
  // threads, through bump_edit_revision); any thread reads.
  std::atomic<uint64_t> cellEditRevision{0};
  uint64_t savedRevision = 0;
  std::atomic<uint64_t> projectSessionGeneration{0};
  bool manualSaveInProgress = false;
  // Set by the recovery checkpoint around its save; read by the save orchestration, the writer
  // and the plug-in state capture. UI thread writes; any thread reads.
  std::atomic<uint8_t> recoverySaveInProgress{0};
  // Set by begin_async_manual_save around its save: the only path that may queue an
  // asynchronous write. UI thread.
  std::atomic<uint8_t> asyncSaveRequested{0};
  // The view changed since the last save (kept by checkpoints and restored by recovery). UI
  // thread.
  std::atomic<bool> viewDirty{false};
  std::atomic<float> GlobalMidiSwingRatio{0.5f};
  std::atomic<int> GlobalMidiSwingResolution{1};
  std::atomic<int> publishedCurrentScene{0};
  // Written by the project reset and loader, read by the preferences message and the project
  // writer on other threads without the structure lock.
  std::atomic<int> QRandomLayerSavePolicy{0};
  std::atomic<int> QRandomLayerSaveFeedbackThresholdPercent{100};

  // MIDI pedal messages for the page: pushed by the engine's MIDI input while the pedal capture
  // flag is set, popped by the UI event pump.
  BoundedMpmcQueue<MidiPedalEvent> midiPedalRing{256};
  std::atomic<uint8_t> midiPedalSubscribed{0};  // the pedal capture flag: UI writes; the MIDI input reads
  // Stores the page's subscription. UI thread.
  void set_midi_pedal_subscribed(bool subscribed);
  // Takes the oldest pedal message; false when none waits. UI thread.
  bool pop_midi_pedal_event(MidiPedalEvent& out);
  // Timed actions.
  // Runs `list` in order and deletes its entries (leaving it empty); actions queued meanwhile
  // wait for the next bar. Core thread (the bar pass, or the transport start).
  void process_timed_queue_actions_(TimedActionList& list);
  // Takes the whole queue under timedActionMutex and runs it at once. Core thread.
  void drain_timed_actions();
  // The bar hook: takes the queue, counts the armed chain step down and runs the queue (with
  // the chain's due launch). Called by the metronome at every bar line. Core thread.
  void on_full_bar();
  // The first queued SceneChange's scene and chain flag; false and scene -1 when none. Takes
  // structureMutex, then timedActionMutex. Any thread.
  bool get_pending_scene_change(int& scene, bool& fromSceneChain);
  // The scene `step` (-1 or 1) rows from the MIDI scene cursor's base: the first queued scene
  // change when there is one, else the cursor when it is set, else the current scene; the base
  // and the result are clamped to the first track's scenes. Stores the result as the cursor and
  // returns it. Takes structureMutex, then timedActionMutex. Any thread.
  int step_midi_scene_cursor(int step);
  // Starts every track's current cell as the transport starts, then the metronome. Core thread.
  void fire_pending_tracks(bool launchAlreadyHandled);
  // Appends `action` (owned by the queue from then on) under timedActionMutex. Any thread.
  void queue_timed_action(TimedAction* action);
  // Removes and deletes, under timedActionMutex, the queued entries for which `match` is true;
  // returns how many. Any thread.
  int remove_timed_actions(const std::function<bool(const TimedAction&)>& match);
  // Deletes every queued action. Caller holds timedActionMutex.
  void clear_timed_actions_locked();
  // Clears every track's play trigger, and its record trigger unless it stands for a recording
  // prepared for a chain step (pendingRecordScene), republishing the tracks that change: the
  // queued actions the triggers stood for were dropped whole. Caller holds structureMutex.
  void clear_queued_launch_triggers_locked();

  TimedActionList timedActions;  // guarded by timedActionMutex; owns its records
  // The lists the core thread moves the queue into to run it, each with the queue's room, so that
  // taking the queue neither allocates nor frees: the bar pass's (also the transport start's and
  // a chain step's), the queue a chain step on a beat puts aside, and the actions a chain step
  // runs at once. Core thread only; empty between uses.
  TimedActionList timedActionPass;
  TimedActionList timedActionsAside;
  TimedActionList timedActionsNow;
  // Room for every entry of a list, sorted by track, where ProcessQueuedSceneLaunches finds each
  // track's entries. Core thread only.
  std::unique_ptr<uint64_t[]> queuedLaunchOrder = std::make_unique_for_overwrite<uint64_t[]>(TimedActionList::capacity());
  // What a chain step on its own scene asks for, made with room for kTrackListRoom tracks. Core
  // thread only.
  std::vector<SceneTimedActionRequest> chainStepStops;
  std::vector<SceneTimedActionRequest> chainStepStarts;
  // Scene-change timing records: written by the bar pass, read by the core's diagnostics.
  BoundedMpmcQueue<SceneChangeTiming> sceneChangeTimings{16};
  std::atomic<uint64_t> sceneChangeTimingSequence{0};

  // Scenes: rows of the grid. The edits and name accessors hold structureMutex themselves;
  // copy_scene_cells, copy_layer_into_scene and reset_scene_cycle_references expect the caller
  // to hold it. Core thread (edits and launches) or UI thread (queries).
  std::string get_scene_name(int index);  // empty when out of range
  // Ignored for "" or a bad index; a longer name than a scene may hold is cut.
  void set_scene_name(int index, const std::string& name);
  // As set_scene_name with `name`, which it cuts to a scene's limit in place and trades storage
  // with the scene's name, leaving the name before in `name`: no allocation or free. False (the
  // name unchanged) for an empty name, an index out of range or the name the scene has; `copy`
  // then stays as it was, else it is given the new name. Takes the lock.
  bool exchange_scene_name(int index, std::string& name, std::string& copy);
  void refresh_scene_names();
  uint64_t get_scene_runtime_serial() const;
  void reset_scene_cycle_references();
  // Row edits with their undo records; false (song unchanged) for a bad index or a missing cell.
  bool delete_scene(int index, SceneRemovalRecord& record);
  bool clear_scene(int index, SceneRemovalRecord& record);
  bool restore_removed_scene(SceneRemovalRecord& record);
  // Puts the record's cells back at its row (record.sceneIndex) in place of the cells there, and
  // gives each track, the current scene and the chain the record's values: the record keeps, in
  // exchange, the cells it replaced and the values as they were, and so becomes the step back.
  // Builds, frees and allocates nothing. False (song and record unchanged) for a bad index, a
  // track or cell missing on either side, or a record whose track list differs.
  bool swap_scene_slots(SceneRemovalRecord& record);
  void move_scene(int from, int to);
  void copy_scene_cells(int from, int to);
  // One track's part of copy_scene_cells: empties `target`, gives it the stop button of `source`
  // and a copy of each of its live layers that holds audio or MIDI or plays or records.
  // `copiedSources`, when given, receives those source layers in pool order. The cycle references
  // are left alone. Caller holds structureMutex; `target` may be a cell not linked yet.
  void copy_cell_layers(Scene& source, Scene& target, bool publish, std::vector<const Layer*>* copiedSources);
  // Copies a live layer into the cell's first never-used slot (or a new one); null for a null
  // source or cell.
  Layer* copy_layer_into_scene(Layer* source, Scene* target, bool publish);
  // Destroys the cells a record still owns and empties it. Any thread holding the record.
  void clear_scene_removal_record(SceneRemovalRecord& record);
  // Launches a row on the next bar (plus record-on-launch); false for a negative index.
  bool fire_scene(int index, bool fromSceneChain, bool applyRecordOnLaunch);
  void play_scene(int index, bool fromSceneChain);
  // Publishes the scene state unless a session reset is busy.
  void emit_scene_state_();
  void publish_scene_state();
  // Turns continuous overdub on for every regular track (off when all have it), through core
  // commands; false when a command could not be posted. The core chooses on or off when it runs
  // the command, from what the commands before it left; the recording this starts or stops
  // follows the choice made here. `pagePress`: the caller is the page's request on the UI
  // thread, which chooses from what its earlier presses leave (the tracks' ledgers), stamps the
  // command and notes the choice; otherwise (a MIDI mapping on the core thread) the choice is
  // made from the flags the core holds.
  bool toggle_global_continuous_overdub(bool pagePress);

  // Scene chain. Every member of the chain is guarded by structureMutex: the getters and
  // setters take it; the internal operations expect the caller to hold it unless stated.
  std::vector<std::string> get_scene_chain_ids();
  bool get_scene_chain_enabled();
  bool get_scene_chain_auto_enabled();
  bool get_scene_chain_paused();
  bool get_scene_chain_loop_enabled();
  bool get_scene_chain_record_loop_enabled();
  std::string get_scene_chain_auto_mode();
  int get_scene_chain_auto_mode_index();
  int get_scene_chain_cursor();       // 0 for an empty chain
  int get_scene_chain_active_step();  // -1 unless it indexes the chain
  int get_scene_chain_entry_scene(int step);  // -1 when out of range or invalid
  int get_scene_chain_next_scene();
  // Cycle length of a scene's material in bars and beats (1 and 1 outside the scenes).
  void get_scene_cycle_reference(int scene, int& bars, int& beats);
  void set_scene_chain_enabled(bool on);
  void set_scene_chain_auto_enabled(bool on);
  void set_scene_chain_paused(bool on);
  void set_scene_chain_loop_enabled(bool on);
  void set_scene_chain_record_loop_enabled(bool on);
  void set_scene_chain_auto_mode(const std::string& mode);
  void set_scene_chain_cursor(int cursor);
  // Stores the chain step that plays and its scene, or -1 for both when the step is outside the
  // chain or the scene is negative; forgets an armed next step. Takes the lock.
  void set_scene_chain_active_step(int step, int scene);
  void set_scene_chain_ids(const std::vector<std::string>& ids);
  // As set_scene_chain_ids with `ids`, which it sanitises in place and takes over, leaving the
  // chain before (sanitised) in `ids`: the two lists trade storage, so that the core thread copies
  // nothing. True when the chain changed. Takes the lock.
  bool exchange_scene_chain_ids(std::vector<std::string>& ids);
  void set_scene_chain_state(bool enabled, bool autoEnabled, bool loop, bool recordLoop,
                             const std::string& mode, int cursor);
  void clear_scene_chain_ids();
  void rewind_scene_chain(bool publish);
  void clear_scene_chain_step();
  void clear_pending_chain_launch();  // takes the lock itself
  void validate_scene_chain_cursor();
  void sanitize_scene_chain_ids();
  void remap_scene_chain_cursor(const std::vector<std::string>& oldIds, int oldCursor);
  int find_scene_chain_step(int scene, int start);
  int sync_scene_chain_cursor_to_scene(int scene, bool reset);
  int sync_scene_chain_cursor_to_scene_locked(int scene, bool reset);  // takes the lock itself
  bool arm_next_scene_chain_step(int activeStep, int currentSceneIndex);
  void remap_scene_chain_ids_after_delete(int index, int oldCount);
  void remap_scene_chain_ids_after_move(int from, int to);
  // Once per beat (core thread): counts a step measured in beats down and runs it when due.
  void advance_scene_chain();
  void finish_scene_chain_overdub_recordings();
  void process_scene_chain_same_scene_boundary_(int scene, int dueStep);
  // A user's launch of a chain step; confirmed when the scene change happens.
  void arm_scene_chain_launch(int step, int scene);
  // Called when a scene change to `scene` takes effect; returns the cursor.
  int confirm_scene_chain_launch(int scene);
  // The chain's share of the bar hook: counts the armed step down by one bar. True when it fell
  // due; its scene, step and same-scene flag are then returned and the step forgotten. Takes
  // structureMutex. Core thread.
  bool count_down_scene_chain_bar(int& scene, int& step, bool& sameScene);

  // New project, clean-up and manual save (UI thread or the start-up path).
  struct ManualSaveResult {
    bool success = false;
    bool done = false;
  };
  // Empties the song and builds it again: a new project from the preferences' layout (empty
  // path) or the project file at `path`. A negative count takes the preferences' count; the
  // session gets at least one scene whatever the count or the preferences say. False
  // when the file is rejected before the reset (nothing changed) or fails to load after it.
  bool new_project(int trackCount, int sceneCount, const std::string& path);
  // Empties the session: transport, queue, tracks, clips, mappings, scene names and chain.
  void cleanup_song();
  // Starts a manual save of the project to `path`; false off the UI thread or while another
  // save is starting or completing.
  bool begin_async_manual_save(const std::string& path);
  // Completes a manual save once its worker finished: {true, true} with none pending, done
  // false while the worker writes. UI thread.
  ManualSaveResult poll_manual_project_save_async();
  // Project file reader and writer, through the installed project file access: false (load
  // error "unavailable") while none is installed. UI thread.
  bool load_project(const std::string& path);
  bool save_project_consistent(const std::string& path);
  // The project writer (defined with the project files, src/persistence/project_writer.cpp):
  // writes the session to `path` with its assets, all or nothing. `retiredAssets` receives the
  // previous save's assets that the new document no longer uses; `earlyRelease` (may be empty)
  // releases the save barrier; with `deferredSave` (may be null) the writer may hand the writes
  // over in a PendingProjectSave instead of writing. Called by the save orchestration only.
  bool save_project(std::string path, std::vector<std::string>& retiredAssets, const nlohmann::json& previousProject,
                    const std::vector<std::string>& previousAssets, const std::function<void()>& earlyRelease,
                    std::shared_ptr<PendingProjectSave>* deferredSave);
  // Joins the save writer thread and, when its save succeeded and is still current, commits it
  // as the poll does; then empties the pending-save slot. Teardown and shutdown. UI thread.
  void finish_pending_project_save();
  // Deletes the crash-recovery storage (the user discarded unsaved changes). UI thread.
  void clear_recovery_storage();
  // Writes the session as a recovery checkpoint project at `path` through
  // save_project_consistent with the recovery-save flag set, and leaves the song as it was: its
  // project path fields, saved generation, dirty and view-dirty flags, every clip's file path
  // and the audio engine's state. False for an empty path, while the transport plays or a
  // track or the master records ("[DIAG] ProjectRecoveryCheckpointSkipped
  // reason=transport_or_recording_active"), or when the save fails. UI thread.
  bool save_recovery_checkpoint_consistent(std::string path);

  std::shared_ptr<PendingProjectSave> pendingManualSave;  // UI thread only
  std::jthread projectSaveWorker;  // started and joined by the UI thread (joined at teardown too)

  // ---- MIDI mappings and MIDI learn (song_midi_mappings.cpp, song_midi_learn.cpp) ----
  // Locks: off the render, every read or change of the mapping list, of a mapping or of the
  // learn state holds midiMappingMutex (recursive), taken after structureMutex where both are
  // needed (MidiMappingLock takes both in that order). The block render only tries both; when it
  // cannot have them it leaves the block's mapping work for a later block and counts it.

  // The first mapping with that parent track and exactly that name; null for an empty name.
  // Takes the mapping lock; the caller holds it too while it uses the result.
  MidiMapping* find_midi_mapping(int parentTrack, const std::string& name);
  // Creates, binds and appends a mapping (gesture "legacy", status byte 0); false for an empty
  // name, a negative note or channel, or an existing (parentTrack, name). UI thread.
  bool add_midi_mapping(int parentTrack, const std::string& name, const std::string& controlType,
                        const std::string& messageType, int64_t note, int64_t channel);
  // Removes and destroys the first mapping (parentTrack, name); false when none. UI thread.
  bool delete_midi_mapping(int parentTrack, const std::string& name);
  // Removes every mapping, or only the global ones; returns how many. UI thread.
  int clear_midi_mappings(bool globalOnly);
  // The new list is the kept track mappings (with keepTrackMappings) followed by `incoming`,
  // taken over (its slots are cleared); the others are destroyed and counted. Resets the
  // controller value learn and the gesture state. UI thread or core thread.
  int replace_midi_mappings(std::vector<MidiMapping*>& incoming, bool keepTrackMappings);
  // Sets the mapping's name and binds its action for its scope (nothing for an inactive
  // mapping or a track index outside the list). Caller's thread, never the render.
  void update_midi_control_name(MidiMapping* mapping, std::string name);
  // The edits of one mapping found by (parentTrack, name). UI thread.
  bool update_midi_control_cc_values(int parentTrack, const std::string& name, int32_t press, int32_t release);
  bool update_midi_control_gesture(int parentTrack, const std::string& name, const std::string& gesture);
  bool update_midi_control_input(int parentTrack, const std::string& name, const std::string& controlType,
                                 const std::string& messageKind);
  bool update_midi_control_note(int parentTrack, const std::string& name, int64_t note, int64_t channel,
                                int64_t* outNote = nullptr, int64_t* outChannel = nullptr);
  bool update_midi_control_track(int fromIndex, int toIndex, const std::string& name);
  // Counts a change of the list or of a mapping: advances the mapping generation and rebuilds
  // the button index. Caller holds the mapping lock; never the render.
  void midi_mappings_changed();
  // Counts a change that left every mapping's note, channel and list position as they were (a
  // learn armed or ended, press and release values): advances the generation and carries the
  // button index over, allocating nothing. Caller holds the mapping lock; never the render.
  void midi_mapping_values_changed();

  // ---- The same changes made ready off the engine hold ----
  // Each prepare_ operation checks its change as the operation above of the same name does and
  // makes everything the change needs into `change` (an empty `change` where that operation
  // returns false), changing nothing yet: the new list and its button index, new mappings, the
  // callbacks of a moved mapping. It takes the mapping lock for its reads; blocks may render
  // meanwhile. The operations above are a prepare_ and a commit under one lock. UI thread, or the
  // thread of the operation above.
  bool prepare_midi_mapping_add(int parentTrack, const std::string& name, const std::string& controlType,
                                const std::string& messageType, int64_t note, int64_t channel,
                                PreparedMidiMappingChange& change);
  bool prepare_midi_mapping_delete(int parentTrack, const std::string& name, PreparedMidiMappingChange& change);
  // Returns how many mappings the clear removes.
  int prepare_midi_mappings_clear(bool globalOnly, PreparedMidiMappingChange& change);
  // `incoming` stays the caller's until the change is committed and the Song's from then on.
  // Returns how many mappings the replacement drops.
  int prepare_midi_mappings_replace(const std::vector<MidiMapping*>& incoming, bool keepTrackMappings,
                                    PreparedMidiMappingChange& change);
  bool prepare_midi_control_cc_values(int parentTrack, const std::string& name, int32_t press, int32_t release,
                                      PreparedMidiMappingChange& change);
  bool prepare_midi_control_gesture(int parentTrack, const std::string& name, const std::string& gesture,
                                    PreparedMidiMappingChange& change);
  bool prepare_midi_control_input(int parentTrack, const std::string& name, const std::string& controlType,
                                  const std::string& messageKind, PreparedMidiMappingChange& change);
  // `outNote` and `outChannel` receive the mapping's note and channel as the change leaves them.
  bool prepare_midi_control_note(int parentTrack, const std::string& name, int64_t note, int64_t channel,
                                 PreparedMidiMappingChange& change, int64_t* outNote = nullptr,
                                 int64_t* outChannel = nullptr);
  bool prepare_midi_control_track(int fromIndex, int toIndex, const std::string& name,
                                  PreparedMidiMappingChange& change);
  // Swaps a prepared change in: its field writes, the list and the button index, the mapping
  // generation; pointer, index and field work only. False, with nothing changed, when the
  // mappings or the tracks changed since it was prepared (prepare it again). Takes the mapping
  // lock; from the UI thread with the engine held.
  bool commit_midi_mapping_change(PreparedMidiMappingChange& change);
  // Ends any learn capture (listening, captured or cancelled) and puts `next` in its place.
  // Caller holds the mapping lock.
  void replace_learn_capture(MidiMapping* next);

  // Writes the MIDI map file (the stored form of every mapping) to `path`; a relative path is a
  // settings file name ("MidiMapping.xml" lies in the per-user folder). Failures are only
  // logged; the old file stays whole. UI thread.
  void save_midi_map(const std::string& path);

  // MIDI learn. UI thread unless said otherwise.
  void start_midi_learn(int parentTrack, const std::string& name, uint64_t captureId, const std::string& controlType,
                        const std::string& gesture);
  // Discards a cancelled learn, or checks a captured one and commits or rejects it.
  void flush_pending_midi_learn_capture();
  // Completes, binds and appends a learned (or loaded) mapping, taking ownership; publishes
  // "midiMapCreated" when asked.
  void midi_learn_process(MidiMapping* mapping, int parentTrack, const std::string& name, const std::string& controlType,
                          const std::string& messageType, int64_t note, int64_t channel, bool publish);
  // The captured message of a learn (core thread, in the block render, mapping lock held).
  void record_learn_capture(int status, int number, int channel);
  void cancel_midi_learn();
  // A learn listens, a capture waits, or a controller value learn runs. Any thread.
  bool midi_learn_busy() const;
  bool begin_cc_value_learn(int parentTrack, const std::string& name);
  // A controller value for the controller value learn (core thread, in the block render).
  void capture_cc_learn_value(int number, int channel, int value);
  bool finalize_cc_calibration_capture();
  // Ends a controller value learn; true when one was running.
  bool cancel_cc_calibration();
  // A controller press and release capture finished and waits to be applied. Any thread.
  bool is_cc_calibration_capture_complete() const;

  // ---- The block render's MIDI input and mapping work (core thread; no allocation, never
  // waits) ----
  EngineBpmNoteSettings engine_bpm_note_settings() const override;
  int engine_held_bpm_note() const override;
  void engine_set_held_bpm_note(int note) override;
  bool engine_midi_learn_active() const override;
  bool engine_midi_pedal_capture() const override;
  void push_midi_pedal_event(uint8_t status, uint8_t data1, uint8_t data2) override;
  void process_remote_midi_block(const MidiRemoteMessage* messages, uint32_t count, int64_t nowNs) override;
  // The legacy matcher for one message described by `scratch` (status, Note, eventState,
  // eventValue, Channel). Caller holds both locks.
  void process_pitchbend_mappings(const MidiMapping& scratch);
  // Appends one button message to the control-message ring; false (dropped, counted) when full.
  bool push_engine_notification(const MidiControlMessage& message);
  // Drains the ring into the gesture recogniser, then its timeout pass. Caller holds both locks.
  void process_midi_control_input(uint64_t nowMicros);
  // Releases holds of an older generation and advances the running timers. Caller holds both locks.
  void tick_midi_mapping_timers(int64_t nowNs);

  // The MIDI mapping generation: counted up on every change of the list or of a mapping.
  std::atomic<uint64_t> midiMappingGeneration{1};
  RecursivePiMutex midiMappingMutex{CoreWait::kMidiMappingMutex};
  std::vector<MidiMapping*> midiMappings;  // owned; no null entries; guarded by midiMappingMutex
  MidiMappingButtonIndex midiMappingIndex;  // guarded by midiMappingMutex
  // The control-message ring: the gesture road's button messages.
  BoundedMpmcQueue<MidiControlMessage> midiControlRing{256};
  std::atomic<uint64_t> midiControlPushes{0};
  std::atomic<uint64_t> midiControlPops{0};
  // Remote messages of blocks whose mapping work could not run, waiting in order for the next
  // block that can (core thread only); overflow counted.
  std::array<MidiRemoteMessage, 256> deferredRemoteMidi{};
  uint32_t deferredRemoteMidiCount = 0;
  std::atomic<uint64_t> deferredRemoteMidiOverflow{0};
  std::atomic<uint64_t> midiMappingPassesSkipped{0};  // blocks whose mapping work was skipped

  MidiMapping* learnCapture = nullptr;  // the pending learn mapping; guarded by midiMappingMutex
  std::atomic<bool> learnActive{false};         // listening
  std::atomic<bool> learnCapturePending{false};  // captured
  std::atomic<bool> learnCaptureDiscard{false};  // cancelled
  std::atomic<uint64_t> learnCaptureId{0};       // the MIDI learn capture id
  std::atomic<int32_t> learnCapturedStatus{0};
  std::atomic<int32_t> learnCapturedNumber{-1};
  std::atomic<int32_t> learnCapturedChannel{-1};
  std::atomic<int32_t> ccLearnState{0};  // 0 off, 1 waiting for press, 2 for release, 3 complete
  std::atomic<int32_t> ccLearnPressValue{-1};
  std::atomic<int32_t> ccLearnReleaseValue{-1};
  std::atomic<int32_t> ccLearnNumber{-1};
  std::atomic<int32_t> ccLearnChannel{-1};
  std::atomic<uint64_t> ccLearnCaptureId{0};  // the controller value capture id
  int32_t ccLearnParentTrack = -1;  // guarded by midiMappingMutex
  std::string ccLearnControlName;   // guarded by midiMappingMutex
  MidiGestureRecognizer midiGestureRecognizer{280000, 600000};  // guarded by midiMappingMutex
  uint64_t lastSeenNotificationDrops = 0;                        // guarded by midiMappingMutex
  // Deletes the mappings and the learn mapping when the song goes away.
  struct MidiMappingsOwner {
    Song* song;
    ~MidiMappingsOwner();
  } midiMappingsOwner_{this};

 private:
  // The lock a lookup takes: structureMutex off the core thread, none on it. Any thread.
  std::unique_lock<RecursivePiMutex> lookup_lock_();
  // The intake of one remote message (learn, legacy road, controller value learn, gesture road).
  void intake_remote_midi_(const MidiRemoteMessage& message);
  // Marks `change` as prepared against the mappings and the tracks of this moment. Caller holds
  // the mapping lock.
  void begin_midi_mapping_change_(PreparedMidiMappingChange& change);
  // InvokeMidiAction for a recognised gesture. Core thread, both locks held.
  void onMidiGesture(const MidiGestureEvent& event) override;

  friend struct SongTestAccess;

  // Counts the walks of count_clip_users, so that each marks the clips it meets with a serial of
  // its own. Guarded by structureMutex.
  uint64_t clipUseSerial_ = 0;
  // The largest clip id in the pool (-1 for none), with the pool's size and last clip when it was
  // known: a pool with another size or last clip was changed past add_to_clip_pool and is walked
  // again. Guarded by structureMutex.
  bool clip_id_ceiling_known_() const;
  int clipIdCeiling_ = -1;
  size_t clipIdCeilingPoolSize_ = 0;
  const AudioClip* clipIdCeilingLast_ = nullptr;

  // Track-list publications made ahead, with room for kTrackListRoom tracks: a structure edit
  // publishes the list without allocating (the cell frees nothing the pool gave it). Declared
  // before the cell, which must let go of them first.
  static constexpr size_t kTrackListRoom = 256;
  RecyclingPool<PublishedTrackLists, 8> trackListPool_{[](PublishedTrackLists& lists) {
    lists.tracks.reserve(kTrackListRoom);
    lists.engine.reserve(kTrackListRoom);
  }};
  // The published track lists. Written by the holder of structureMutex (publish_track_snapshot,
  // the destructor); read by any thread.
  SnapshotCell<PublishedTrackLists> trackLists_{std::make_shared<const PublishedTrackLists>()};
  // Timed actions: deletes what is still queued when the Song goes (declared after the queue).
  struct TimedActionsOwner {
    TimedActionList* list;
    ~TimedActionsOwner();
  };
  TimedActionsOwner timedActionsOwner_{&timedActions};
  // What the metronome calls back into; made before the metronome, freed after it.
  std::unique_ptr<SongMetroHost> metroHost_;
};

// Counts a session rebuild in progress for its scope (scene state is not published meanwhile).
class ScopedSongBusyCounter {
 public:
  explicit ScopedSongBusyCounter(Song* song);
  ~ScopedSongBusyCounter();
  ScopedSongBusyCounter(const ScopedSongBusyCounter&) = delete;
  ScopedSongBusyCounter& operator=(const ScopedSongBusyCounter&) = delete;

 private:
  Song* song_;
};

// True when the range holds a non-null track that is not a Return track.
bool AnyNonReturnTrack(const std::vector<Track*>& tracks);

// 1 + the largest layer Id of the cell (0 for an empty pool); renames `layer` "Layer_<n>" when
// asked. Caller holds structureMutex.
int MakeNextLayerName(Scene* scene, bool rename, Layer* layer);

// Both locks that a mapping read or change off the render needs, structureMutex first (the
// order of the track structure changes), so that no two threads ever take them crosswise.
class MidiMappingLock {
 public:
  explicit MidiMappingLock(Song& song) : structure_(song.structureMutex), mappings_(song.midiMappingMutex) {}
  MidiMappingLock(const MidiMappingLock&) = delete;
  MidiMappingLock& operator=(const MidiMappingLock&) = delete;

 private:
  std::lock_guard<RecursivePiMutex> structure_;
  std::lock_guard<RecursivePiMutex> mappings_;
};

}  // namespace tw
