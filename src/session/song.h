#pragma once
// The open session: the track list, scene count and names, clip pool, tempo and transport
// state, project paths and edit bookkeeping, and the engine sub-objects of one session. One
// Song exists per process and is emptied and refilled in place.
//
// Locks: structureMutex (recursive) guards the structure, the track lists, the selection and
// the clip pool; request handlers take it for lookups, the core thread around structure
// changes. The engine and the core thread walk the tracks through the published snapshot,
// which is an immutable list swapped atomically, so no reader ever sees a list being rewritten.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tw {

class AudioClip;
class IAudioConfig;
class Layer;
class LinearRamp;
class Master;
class Metro;
class MidiServer;
class Scene;
class Track;

using TrackSnapshot = std::vector<Track*>;

class Song {
 public:
  // Builds an empty session: 12 scenes, no tracks, 120 BPM, a new session generation, and its
  // MidiServer, Metro and Master. UI thread, once per process.
  Song();
  ~Song();
  Song(const Song&) = delete;
  Song& operator=(const Song&) = delete;

  // Lookups (locked unless stated).
  Track* get_track_by_id(int id);
  Scene* get_scene(int trackId, int sceneIndex);
  Layer* get_layer(int trackId, int sceneIndex, int layerId);
  // The published track list; never null. Without a lock, any thread (the engine per block).
  std::shared_ptr<const TrackSnapshot> get_track_snapshot() const;
  Track* get_selected_track();
  Track* find_selected_track();
  int get_selected_track_id();
  // 1 + the visible tracks before `index` when the track there is visible, else -1.
  int get_visible_track_number(int index);
  bool is_any_track_recording() const;  // no lock
  void for_each_track(const std::function<void(Track*)>& fn);
  double get_bpm() const;  // the metronome's tempo; 120 without one
  void bump_edit_revision();
  void set_play_state(uint8_t state);
  void set_scene_count(int n);
  uint64_t next_scene_runtime_serial();
  // Publishes the non-null entries of `tracks` as the new snapshot. Caller holds structureMutex.
  void publish_track_snapshot();

  // Track list (core thread or project reset).
  Track* create_track(int id, int quantizeMode, bool prepareAudio);
  void attach_track(Track* track, int id);
  Track* add_track(int id, int ignored, int quantizeMode, bool prepareAudio);
  void insert_track(Track* track, int position, bool selectIfFirst);
  void delete_track(Track* track);
  void retain_removed_track(Track* track);
  bool reclaim_removed_track(Track* track);
  void restore_deleted_track(Track* track, int position);
  // Destroys the removed tracks once no stream runs and no callback executes.
  void reap_removed_tracks();
  void move_track(int from, int to);
  void renumber_tracks();
  void select_first_track();
  void store_selected_track(Track* track);
  void set_selected_track(Track* track, bool flag);
  void propagate_audio_config_to_tracks();

  // Tempo, transport and song-level settings (core thread).
  void set_bpm(double bpm);
  void sync_tempo_from_metronome();
  void mark_tracks_resume_source_scene();
  void reset_transport_and_silence_midi();
  void reset_metronome();
  void send_all_notes_off_to_midi_out();
  void refresh_song_settings();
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

  // Clip pool.
  AudioClip* create_AudioClip(std::vector<float>&& samples, int channels, int frames, int sampleRate, int id);
  AudioClip* create_empty_AudioClip(int channels, int id);
  // Decodes the file into a new pool clip; null (pool unchanged) when it cannot be decoded.
  AudioClip* import_AudioClip(const char* path, int id);
  AudioClip* get_AudioClip(int id);                      // caller holds structureMutex
  int count_clip_uses(const AudioClip* clip);            // caller holds structureMutex
  std::vector<Layer*> where_is_clip_used(const AudioClip* clip);  // caller holds structureMutex
  int suggest_new_audioclip_id();                        // caller holds structureMutex
  void purge_unused_clips();
  // Empties the pool at once, then deletes each clip after it is unpinned (outside the lock).
  void clear_clip_pool();
  void update_project_paths(const char* projectFilePath);
  static bool is_known_asset_name(const std::set<std::string>& names, const std::string& name);

  // Master clip: makes the first material of an empty session the master (setting the song
  // tempo) or fits the layer to the song. False for a null layer or one without material.
  bool check_if_is_master(Layer* layer, bool external, int policy);

  // Members (see the class comment for the locks).
  int transportCounters[3] = {0, 0, 0};
  double transportPosition = 0.0;
  std::atomic<uint8_t> playState{0};  // 0 stopped, 1 playing, 2 stopping
  bool metronomeToPfl = true;
  bool pflMutesTrack = false;
  std::atomic<bool> globalTimeStretchEnabled{false};
  int bpmNoteMode = 0;
  int bpmNoteRoot = 60;
  int bpmNoteChannel = -1;
  double bpmNoteBaseTempo = 0.0;
  int heldBpmNote = -1;
  std::string lastProjectLoadError;
  int trackCount = 0;
  int sceneCount = 12;
  std::atomic<bool> transportRunning{false};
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
  std::recursive_mutex structureMutex;
  std::vector<Track*> removedTracks;
  IAudioConfig* audioCfg_ = nullptr;
  std::mutex timedActionMutex;
  std::vector<AudioClip*> clipPool;
  std::vector<Track*> tracks;
  Master* master = nullptr;
  MidiServer* midiServer = nullptr;
  Metro* metro = nullptr;
  LinearRamp* ramps[2] = {nullptr, nullptr};
  Track* selectedTrack = nullptr;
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
  int clickSamplerVoices = 64;
  int sampleRate = 44100;
  int masterClipId = -1;
  double songTempo = 120.0;
  std::atomic<uint64_t> midiMappingRevision{1};
  std::atomic<bool> dirty{false};
  std::atomic<uint64_t> editRevision{0};
  uint64_t savedRevision = 0;
  std::atomic<uint64_t> projectSessionGeneration{0};
  bool manualSaveInProgress = false;
  std::atomic<float> GlobalMidiSwingRatio{0.5f};
  std::atomic<int> GlobalMidiSwingResolution{1};
  std::atomic<int> publishedCurrentScene{0};
  int QRandomLayerSavePolicy = 0;
  int QRandomLayerSaveFeedbackThresholdPercent = 100;

 private:
  // The published track list: an immutable list whose handle is swapped under a tiny spin
  // guard (held only to copy or exchange the handle: no allocation, no free, no waiting on
  // another lock inside). The previous list is kept one publication longer so that a reader
  // that took it just before a swap never frees it on the render path.
  mutable std::atomic<bool> trackSnapshotGuard_{false};
  std::shared_ptr<const TrackSnapshot> trackSnapshot_;          // guarded by trackSnapshotGuard_
  std::shared_ptr<const TrackSnapshot> retiredTrackSnapshot_;  // guarded by structureMutex
  void lock_snapshot_guard_() const;
  void unlock_snapshot_guard_() const;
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

}  // namespace tw
