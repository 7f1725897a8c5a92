#pragma once
// One column of the clip-launcher grid: its cells, mixer values, routing, buffers and launch
// state. Owned by the Song; changed by the core thread, rendered by the engine block (which
// reads the fields marked atomic without a lock), read by request handlers under the Song's
// structure mutex. Lock order inside a track: trackMutex, channelsMutex, routingMutex.
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/pi_mutex.h"
#include "queue/bounded_mpmc_queue.h"
#include "queue/press_ledger.h"
#include "queue/relaxed_atomic.h"
#include "engine/engine_session.h"
#include "plugin_api/iplugin.h"
#include "plugins/slot_array_publisher.h"
#include "session/media/midi_event_order.h"
#include "session/tracks/track_eq.h"
#include "records/spread_layer_note.h"
#include "records/track_state.h"

namespace tw {

class IAudioConfig;
class IPlugin;
class Layer;
class PluginFactory;
class Sampler;
class Scene;
class Song;

class Track : public EngineTrack {
 public:
  static constexpr int kPluginSlotCount = 32;

  // Builds a track with its defaults, sceneCount cells and 8 samplers; engineActive is set last.
  // Core thread (or the project reset).
  Track(int id, int sceneCount, int quantizeMode);
  // Stops the record-monitor writer, then deletes cells, samplers and buffers.
  virtual ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  // Layer slots each cell has for a quantize mode (the cell's own table).
  static uint64_t layer_pool_size_for_mode(int quantizeMode);

  void create_scenes(int count);
  void share_samplers_with_scene(Scene* scene);
  void move_scene_slot(int from, int to);

  // Plain settings (core thread unless stated).
  void set_type(int type);
  void set_armed(bool armed);  // a return track stays unarmed
  bool is_armed() const;
  void set_muted(bool muted);
  void set_selected(bool selected);
  void set_layers_random_panning(bool on);
  void set_continuous_overdub(bool on);
  void set_resume_source_scene_on_play(bool on);
  void set_midi_output_mode(int mode);
  void set_midi_input_device(const std::string& name, int id);
  std::string get_midi_input_device_name();
  void set_name(const std::string& name);  // a longer name than a track may hold is cut
  std::string get_name();  // any thread
  // The name copied into `out`, whose storage takes it without allocating when it has room; any
  // thread.
  void copy_name_into(std::string& out);
  bool name_is(std::string_view text);  // any thread
  // As set_name, in the name's own storage: no allocation when it has room; any thread.
  void assign_name(std::string_view text);
  // As assign_name(`to`) when the name is one of `names` and not `to` already, with one hold of
  // the name's lock; true when the name was one of them. Any thread.
  bool rename_if_named(std::initializer_list<std::string_view> names, std::string_view to);
  // Cuts `text` to a track's limit in place and, when it differs from the name, trades storage
  // with the name: `text` comes back holding the name before. No allocation or free. False (both
  // left as they were, `text` cut) when the name already is `text`. Any thread.
  bool exchange_name(std::string& text);
  void set_monitor_style(int style);
  void set_monitor_auto_behavior(int behavior);  // clamped to [-1, 1]
  bool is_monitor_auto_independent_of_arm() const;
  void set_reverse_sync_mode(int mode);  // 1 stays 1, anything else 0
  void set_rm_start_with_master(bool on);
  void set_rm_start_with_transport(bool on);
  void set_rm_link_start(bool on);
  void set_rm_max_record_seconds(int seconds);  // clamped to [1, 3600]
  void clear_rm_capture_issue();
  void set_internal_input_source_kind(int kind);
  void set_internal_input_source_track_id(int id);
  void set_internal_input_tap_point(int tap);
  bool set_engine_active(bool active);  // returns the previous value
  bool is_record_monitor() const;
  bool is_return_track() const;
  Scene* get_current_scene() const;  // null for an index outside the cells
  float get_fx_send(int index) const;  // [0, 1]; 0 outside 0..3 or for a non-finite value
  bool is_send_enabled(int index) const;  // bit index (0..3) of fxPreMask; false otherwise
  float get_rms_vol_l() const;
  float get_rms_vol_r() const;
  float get_peak_l() const;
  float get_peak_r() const;
  float get_record_rms_l() const;
  float get_record_rms_r() const;
  float get_record_peak_l() const;
  float get_record_peak_r() const;
  void reset_meters();
  int get_sample_rate() const;  // engine rate truncated; 0 without an engine
  bool get_muted_before_solo() const;
  void set_is_solo(bool on);
  void set_is_record_monitor(bool on);
  void set_reverse(bool on);
  void set_pfl(bool on);
  // Tells the page the track's state changed: a track of a song publishes its TrackStateNotice,
  // whose record the UI thread builds when it renders it (nothing is built or allocated here).
  // A track of no song publishes its record built here from the engine's song (its layers left
  // out without one); when that song's structure mutex is busy, asks the core thread to
  // republish later instead of waiting. Any thread.
  void publish_state();
  // The record a TrackState message carries. Caller may hold the Song's structure mutex.
  TrackState make_state();
  void stop_rm_capture_writer(bool deleteTake);

  // Buffers and channel routing (core thread).
  void resetInputBuffer();
  void resetOutputBuffer();
  void resetProcessBuffer();
  void resizeBuffers(uint64_t channels, uint64_t frames);
  void set_inChs(std::vector<int32_t> channels);
  // As set_inChs on a track that is no return track, with `channels` (an empty list counts as
  // {0}), whose storage the track's list takes over when it changes: `channels` comes back
  // holding the list before. No allocation or free while `channels` holds an entry and the input
  // buffers have their shape. False (the list kept, `channels` mapped onto the device) when the
  // list stays as it is, and on a return track.
  bool exchange_in_channels(std::vector<int32_t>& channels);
  // Explicit output channels: the track leaves the bus it was routed to.
  void set_outChs(std::vector<int32_t> channels);
  void follow_master_outChs(const std::vector<int32_t>& channels) override;
  // Routes the output to `target` ("master", "pfl", or "" for explicit channels) with `channels`
  // mapped onto the device as its list; a bus given no list plays to the device's first two
  // channels. The track's list takes over the storage of `channels`, which comes back holding the
  // list before (the same entries when the list stays). No allocation or free while `channels`
  // has room for two entries and the buffers have their shape.
  void exchange_output_route(std::vector<int32_t>& channels, std::string_view target);
  // The input or output channel list copied into `out`, in its own storage when it has room.
  // Any thread.
  void copy_in_channels_into(std::vector<int32_t>& out);
  void copy_out_channels_into(std::vector<int32_t>& out);
  void set_output_bus(const std::string& bus);
  void set_output_bus_name(const std::string& bus);
  std::string get_output_target();
  bool is_routed_to_master();
  void get_io_channels(std::vector<int32_t>& in, std::vector<int32_t>& out);
  // Copies count frames of the pre-fader output as left/right pairs; zeros while a render pass
  // runs or the buffers are busy. Never blocks. Any thread.
  void read_pre_fader_stereo(float* out, uint64_t count);
  float** get_input_block() const;
  bool is_audio_engine_ready() const;

  std::atomic<int32_t> type{0};
  // Core thread writes these settings on its commands; the UI thread's snapshot builders and
  // request handlers read them.
  RelaxedAtomic<int32_t> midiOutputMode{0};
  RelaxedAtomic<int32_t> midiInputDeviceId{-1};
  std::string midiInputDeviceName;
  PiMutex midiInputMutex{CoreWait::kTrackMutex};
  std::atomic<bool> engineActive{false};  // read by the engine block without a lock
  std::atomic<bool> isPlaying{false};
  std::atomic<bool> isRecording{false};
  RelaxedAtomic<bool> isStopped{true};  // core thread writes; UI thread and builders read
  RelaxedAtomic<bool> selected{false};  // core thread writes; UI thread and builders read
  std::atomic<bool> muted{false};
  // Core thread writes these plain settings; the UI thread's state builders and meter rules
  // read them.
  RelaxedAtomic<bool> solo{false};
  // The muted flag the track had when its solo group's first solo began (1 or 0), -1 when it was
  // not in the group then. Guarded by the solo lock (track.cpp).
  int8_t mutedBeforeSolo = -1;
  RelaxedAtomic<bool> reverse{false};
  RelaxedAtomic<bool> playLock{false};
  bool resumeSourceSceneOnPlay = false;
  RelaxedAtomic<bool> autoSpread{false};
  // The cell and layer of the newest take: written by the block render as a take starts to
  // play, read by the spread of the last layer and by its request.
  RelaxedAtomic<int32_t> lastRecordedSceneId{-1};
  RelaxedAtomic<int32_t> lastRecordedLayer{-1};
  RelaxedAtomic<bool> layersRandomPanning{true};
  RelaxedAtomic<bool> continuousOverdub{false};
  // A take reached its length limit in a block (the block render sets it; restart_take_at_limit
  // takes it on the core thread between blocks).
  std::atomic<bool> takeRestartAsked{false};
  // Core thread writes; the UI thread, the builders and the block render's MIDI routing read.
  RelaxedAtomic<bool> isTriggeredForRecording{false};
  RelaxedAtomic<bool> isTriggeredForPlaying{false};
  RelaxedAtomic<int32_t> pendingCellScene{-1};  // core thread writes; UI thread and builders read
  int32_t pendingRecordScene = -1;
  int32_t lastFiredSceneId = -1;
  // Core thread writes the record-monitor settings; the UI thread's builders and requests read them.
  RelaxedAtomic<bool> recordMonitorFlag{false};
  RelaxedAtomic<bool> rmStartWithMaster{false};
  RelaxedAtomic<bool> rmStartWithTransport{false};
  RelaxedAtomic<bool> rmLinkStart{false};
  // What the page's presses of each switch leave before the core has run them (the toggle
  // requests take their value from them and note theirs). UI thread.
  struct PressLedgers {
    PressLedger muted, solo, pfl, playLock, autoSpread, continuousOverdub, rmStartWithMaster, rmStartWithTransport,
        rmLinkStart, layersRandomPanning, reverse, armed;
  };
  PressLedgers presses;
  std::atomic<bool> rmCaptureActive{false};
  RelaxedAtomic<int32_t> rmMaxRecordSeconds{120};
  std::atomic<uint64_t> rmCaptureWrittenFrames{0};
  std::atomic<uint32_t> rmCaptureDroppedFrames{0};
  std::atomic<uint32_t> rmCaptureIssueMask{0};
  RelaxedAtomic<int32_t> rmCaptureSampleRate{44100};  // core thread writes; builders read
  std::atomic<bool> rmWriterStopRequested{false};
  std::atomic<bool> rmWriterRunning{false};
  std::thread rmWriterThread;
  std::string rmTakePath;
  std::vector<int32_t> rmTakeClipIds;
  int32_t rmTakeCounter = 0;
  int32_t id = 0;
  RelaxedAtomic<int32_t> armed{0};         // core thread writes; builders and meter rules read
  RelaxedAtomic<int32_t> quantizeMode{0};  // core thread writes; builders read
  // Core thread writes these mixer and cell settings; the UI thread's builders and requests read them.
  RelaxedAtomic<int32_t> reverseSyncMode{0};
  RelaxedAtomic<uint64_t> layerPoolSize{256};
  RelaxedAtomic<int32_t> fadeIn{100};
  RelaxedAtomic<int32_t> fadeOut{100};
  // Set once set_fade_in / set_fade_out gave the fade to every layer of the track: a layer made
  // later for one of its slots takes it too, instead of the preferences' fade.
  RelaxedAtomic<bool> layersTakeFadeIn{false};
  RelaxedAtomic<bool> layersTakeFadeOut{false};
  RelaxedAtomic<int32_t> currentSceneIndex{0};  // core thread writes; builders read
  std::atomic<float> volume{1.0f};
  std::atomic<float> gain{1.0f};
  std::atomic<float> mon{0.5f};
  RelaxedAtomic<float> pan{0.5f};
  float panGainLeft = 1.0f;
  float panGainRight = 1.0f;
  RelaxedAtomic<float> feedback{1.0f};
  std::array<RelaxedAtomic<float>, 3> eq{0.0f, 0.0f, 0.0f};
  std::array<RelaxedAtomic<float>, 4> fx{0.0f, 0.0f, 0.0f, 0.0f};
  RelaxedAtomic<int32_t> fxPreMask{0};  // core thread writes; builders and the render read
  Song* song = nullptr;
  std::string name;
  mutable PiMutex nameMutex{CoreWait::kTrackMutex};
  std::string outputTarget = "master";
  std::vector<int32_t> inChannels{0};
  std::vector<int32_t> outChannels{0, 1};
  PiMutex trackMutex{CoreWait::kTrackMutex};
  PiMutex channelsMutex{CoreWait::kTrackMutex};
  PiMutex routingMutex{CoreWait::kTrackMutex};
  // Meters: written by the block render, read by the UI pump.
  std::atomic<float> rmsL{0.0f}, rmsR{0.0f}, peakL{0.0f}, peakR{0.0f};
  std::atomic<float> recordRmsL{0.0f}, recordRmsR{0.0f}, recordPeakL{0.0f}, recordPeakR{0.0f};
  uint64_t instanceSerial = 0;
  PiMutex pluginInfoMutex{CoreWait::kTrackMutex};
  std::array<bool, kPluginSlotCount> missingPlugin{};
  std::array<std::string, kPluginSlotCount> missingPluginName;
  // Core thread writes; the UI thread's builders read.
  RelaxedAtomic<int32_t> internalInputSourceKind{0};
  RelaxedAtomic<int32_t> internalInputSourceTrackId{-1};
  RelaxedAtomic<int32_t> internalInputTapPoint{0};
  IAudioConfig* audioCfg_ = nullptr;
  std::vector<Scene*> scenes;
  // Some cell of `scenes` may hold a slot in use (Scene::collect_slots_in_use): false only when
  // none does, as for the new cells a track is built with, whose pools start with every slot free.
  // Set by any thread when one of the track's cells marks a slot in use or changes its pool, and
  // by whoever links into `scenes` a cell that may hold such slots; cleared by the core thread's
  // walk over the track when it finds none (ForEachIndexedSlot), so that walks after an edit
  // skip the track.
  std::atomic<bool> cellsMayHoldUsedSlots{false};
  // Counts the slots its cells marked in use (Scene::mark_slot_in_use): a copy of the track's cells
  // built off the core finds by it a layer that came in, or started recording, since it was read.
  // Incremented by any thread that marks a slot; read by any thread.
  std::atomic<uint64_t> usedSlotMarks{0};
  // The insert chain: a slot holder is created when a slot is first used (plugin_slot_holder);
  // guarded by trackMutex. The block render reads the published slot array instead.
  std::array<PluginFactory*, kPluginSlotCount> pluginSlots{};
  std::vector<Sampler*> samplers;
  std::atomic<int32_t> monitorStyle{2};
  RelaxedAtomic<int32_t> monitorAutoBehavior{-1};  // core thread writes; meter rules read
  std::atomic<bool> pfl{false};  // set_pfl writes; the block render and the master read
  bool mutedByPfl = false;       // the mute came from PFL under the song's pflMutesTrack rule
  std::vector<std::vector<float>> inputBuffer;
  std::vector<std::vector<float>> outputBuffer;
  std::vector<std::vector<float>> processBuffer;
  // Odd while a block render of this track runs (advanced by the block render).
  std::atomic<uint64_t> renderPassCounter{0};

  // Track launch (core thread: commands, the bar pass and the engine block).
  // Launch decision for the current cell; playOnly (the cell-fire command) never records.
  void fire(bool playOnly);
  // Starts recording a new layer in the current cell at once; nothing without song or cell.
  void record();
  // Stops the track: queued for the bar in modes 1 and 2 while the song plays, else at once.
  void stop();
  // Ends every recording layer of the current cell at once.
  void stop_recording();
  // Ends a take that reached its length limit (quantize mode 3) in the last block and, with
  // continuous overdub, records the next one at once. The block render only asks for it: ending
  // a take allocates and takes the Song's lock. Core thread, between blocks; nothing when no
  // block asked.
  void restart_take_at_limit();
  void force_stop(bool resetLayers);
  // Withdraws the queued recording starts of the current cell.
  void cancel_triggered_recording();
  void toggle_overdub();
  // Releases the newest live layer of the current cell (kept for redo). When it was the last one
  // the track stops and rewinds its layers, each keeping its start mode. Core thread.
  void undo_track();
  // Gives back the newest layer undo_track released; false when none can come back.
  bool redo_track();
  // Grows the recording layers' PlaybackBars by one in modes 1 and 2. Called on every bar.
  void bar_trigger();
  // Resets the playback of every used layer of every cell; null counters are not written. Without
  // a layer count only the slots the cells' indices keep are visited. Core thread.
  void reset_all_layers(uint64_t* layerCount, uint64_t* resetCount);
  void set_playing(bool on);
  void set_recording(bool on);
  void set_stopped(bool on);
  void set_triggered_for_playing(bool on);
  void set_triggered_for_recording(bool on);
  // Stores lastFiredSceneId; a negative id is ignored.
  void set_last_fired_scene_id(int sceneId);

  // Track processing, MIDI notes, mixer controls and plug-in slots.
  // Plug-in slots (core thread or project load). Paths are UTF-8 throughout; the slot holder
  // loads asynchronously. A slot outside 0..31 is refused with a log line.
  void loadVSTPlugin(const char* path, int slot);
  void loadVSTPluginUtf8(const std::string& path, int slot);
  void loadVSTPluginInternal(const std::string& path, int slot);
  // How a plug-in of `path` is created for this track's slots: its kind, and the stream's rate
  // and block size.
  struct PluginCreation {
    PluginType type = PluginType::NATIVE;
    int sampleRate = 44100;
    int blockSize = 64;
  };
  // False, with the line a load logs, for an empty path or a kind this track does not load.
  // Any thread.
  bool plugin_creation_for(const std::string& path, PluginCreation& out) const;
  // The holder of `slot`, created (and wired to republish the block render's slot array) when
  // first asked for; null outside 0..31. Core thread or project load.
  PluginFactory* plugin_slot_holder(int slot);
  // A holder for `slot`, wired as plugin_slot_holder wires one, but not in the slot: made ahead of
  // an edit whose core pass puts it there; null outside 0..31. Any thread.
  std::unique_ptr<PluginFactory> make_plugin_slot_holder(int slot);
  // Puts `holder` into `slot` when the slot has none (taking it over); returns the slot's holder
  // either way, null outside 0..31. Core thread.
  PluginFactory* adopt_plugin_slot_holder(int slot, std::unique_ptr<PluginFactory>& holder);
  void showPluginWindow(int slot);
  void hidePluginWindow(int slot);
  void set_missing_plugin(int slot, const std::string& pluginName);  // any thread
  bool get_missing_plugin(int slot, std::string* pluginName);        // false outside 0..31
  void clear_missing_plugin(int slot);
  // Releases every held note in the instrument plug-ins and clears the note state.
  void all_plugin_notes_off();

  // Mixer controls (core thread; the render reads the values from the next block on). Values
  // from projects and requests are clamped to their ranges; non-finite values are refused
  // (nothing changes, false and a log line).
  bool set_volume(float value);    // [0, kMaxTrackVolume]
  bool set_gain(float value);      // [0, kMaxTrackGain]
  bool set_feedback(float value);  // [0, 1]
  bool set_monitor_level(float value);  // [0, 1]; ignored on return tracks
  void set_play_lock(bool on);
  bool set_pan(float p);  // [0, 1], balance law
  void set_fx_send(int index, float value);  // index 0..3; [0, 1], 0 when not finite
  bool set_eq_band(int index, float value);  // 0..1 (clamped) onto -18..+18 dB; both EQs
  void set_fade_in(int frames);   // also every layer of every cell, and every layer made later
  void set_fade_out(int frames);
  void set_quantize_mode(int mode);  // ignored on return tracks
  void set_rm_capture_issue(int dropped, int mask);
  void mark_stopped();
  void note_discontinuity();   // any thread
  void request_effect_tail();  // any thread
  // Fits the channel lists, EQs, buffers and samplers to the current device; logs and waits
  // when there is no engine or no frame count yet. Core thread.
  void onAudioReady();
  // Sets the switch; switched on, it spreads the current cell (spread_current_cell).
  void set_autospread(bool on);
  // Copies a layer with material into a new slot of every other cell of the track; a full cell
  // is skipped. With `added`, notes each layer it adds there, and adds no more than the list has
  // room for, so that the list never grows on the core thread. Returns how many it added. Core
  // thread.
  size_t spread_layer(Layer* layer, std::vector<SpreadLayerNote>* added = nullptr);
  // Whether spread_layer copies `layer`: it stands in a cell and has audio samples or MIDI data.
  // Any thread that keeps the layer from changing (the core thread, or the Song's structure lock).
  static bool spreads_layer(const Layer* layer);
  // Spreads every layer of the current cell (spread_layer, with `added`); nothing without a
  // current cell. Core thread.
  void spread_current_cell(std::vector<SpreadLayerNote>* added = nullptr);
  // The layers set_autospread(true) would add now: one for each layer of the current cell that
  // spreads, in each other cell. Caller holds the Song's structure lock (or owns the track).
  size_t autospread_layer_count() const;
  // Services the record chunk pools of the track's layers that capture MIDI (an audio take's
  // worker drains it off the core); nothing while none does. Core thread, between blocks.
  void service_layer_record_pools();

  // One engine block of this track (core thread, never concurrently for one track). `events`
  // are the MIDI input events selected for the track (null/0 when none; at most 128).
  void process(uint64_t frames, const MidiInputEvent* events, uint64_t eventCount) override;
  // Loads a return track's input buffers from its send bus, under trackMutex; skipped for the
  // block while another thread holds it (never waits). Core thread.
  void feed_return_input(const std::vector<float>& left, const std::vector<float>& right,
                         uint64_t frames) override;
  // Loads any track's input buffers from its internal source and marks them fed; unfed for the
  // block while another thread holds trackMutex (never waits). Core thread.
  void feed_internal_input(const std::vector<float>& left, const std::vector<float>& right,
                           uint64_t frames) override;

  // ---- The engine's view of the track (track_engine_view.cpp) ----
  // Lock-free reads for the block render (core thread), the master bus and the MIDI input.
  int engine_track_id() const override;
  int engine_track_type() const override;
  bool engine_is_active() const override;
  bool engine_is_recording() const override;
  bool engine_is_triggered_for_recording() const override;
  bool engine_is_armed() const override;
  bool engine_is_selected() const override;
  bool engine_is_pfl() const override;
  int engine_monitor_style() const override;
  int engine_monitor_auto_behavior() const override;
  float engine_monitor_input_gain() const override;
  float engine_send_level(int bus) const override;
  uint32_t engine_send_pre_fader_mask() const override;
  EngineOutputRoute engine_output_route() const override;
  int engine_output_channel_count() const override;
  int engine_output_channel(int j) const override;
  int engine_internal_input_mode() const override;
  int engine_internal_input_source_track_id() const override;
  int engine_internal_input_tap_point() const override;
  // Pre-fader: the copy before the fader (outputBuffer); post-fader: processBuffer. The PFL tap
  // is the pre-fader copy.
  const EngineBufferSet& engine_pre_fader_buffers() const override;
  const EngineBufferSet& engine_post_fader_buffers() const override;
  const EngineBufferSet& engine_pfl_tap_buffers() const override;
  int engine_midi_input_device_id() const override;
  // Reads the published slot array; core thread (the array stays alive while the core runs).
  bool engine_has_loaded_instrument() const override;
  int engine_last_process_micros() const override;
  int engine_heaviest_plugin_micros() const override;
  int engine_heaviest_plugin_slot() const override;
  int64_t engine_chain_latency() const override;
  bool engine_carries_live_input() const override;
  // Stores the song tempo and the metronome's bar phase for this block. Core thread.
  void engine_set_tempo_and_bar_phase(double bpm, double barPhase) override;
  void engine_prefetch_block() const override;


  // MIDI notes. all_notes_off: MIDI panic to the MIDI output and the instruments, then clears
  // the note state. Core thread.
  void all_notes_off();
  // Counts a note the core sent to the instruments outside the block render. Core thread.
  void count_note_event(uint8_t status, uint8_t data1, uint8_t data2);
  void request_instrument_flush();  // MIDI tracks only; any thread
  // Hands the notes the instruments still hold to the next block for release. Core thread.
  void release_held_notes();

  static constexpr float kMaxTrackVolume = 4.0f;
  static constexpr float kMaxTrackGain = 16.0f;
  static constexpr int kMaxBlockMidiEvents = 4096;
  static constexpr int kMaxProcessChannels = 64;

  // The route kind of outputTarget, written by every setter of outputTarget (under
  // routingMutex) so that the render never copies the name.
  std::atomic<EngineOutputRoute> outputRoute{EngineOutputRoute::kMaster};
  // outChannels as the render reads it: the entries, then the count, written under
  // channelsMutex by every change of outChannels (publish_out_channels_). An entry past
  // kMaxProcessChannels is not published.
  std::array<std::atomic<int32_t>, kMaxProcessChannels> outChannelsLive{};
  std::atomic<int32_t> outChannelsLiveCount{0};
  // inChannels as the render reads it, kept the same way (publish_in_channels_).
  std::array<std::atomic<int32_t>, kMaxProcessChannels> inChannelsLive{};
  std::atomic<int32_t> inChannelsLiveCount{0};
  // The tempo and bar phase the block render handed over for this block (core thread).
  std::atomic<double> blockTempo{120.0};
  std::atomic<double> blockBarPhase{0.0};

  std::unique_ptr<TrackEq> eqLeft = TrackEq::make_track_default();
  std::unique_ptr<TrackEq> eqRight = TrackEq::make_track_default();

  // Block render state: written by process (core thread); the atomics are read by the state
  // publishers and diagnostics on other threads.
  std::atomic<bool> inputFeedPresent{false};  // set by feed_internal_input, taken by process
  // The block render left the input buffers, or the process and pre-fader buffers, holding only
  // +0 and nothing has written them since (core thread): the next block need not clear them.
  bool inputBuffersClear = false;
  bool mixBuffersClear = false;
  // Where the playing layers' samples for the next block start, kept by the block render for
  // engine_prefetch_block; an entry may be stale, which a prefetch tolerates.
  struct PrefetchSpan {
    const float* begin = nullptr;
    size_t count = 0;
  };
  static constexpr size_t kPrefetchSpans = 24;
  std::array<PrefetchSpan, kPrefetchSpans> prefetchSpans{};
  size_t prefetchSpanCount = 0;
  std::atomic<int32_t> noInputChannelsCount{0};
  std::atomic<int32_t> noInputChannelsTrackId{-1};
  std::atomic<int64_t> chainLatency{-1};
  std::atomic<bool> inputMonitored{false};
  std::atomic<bool> recordingActive{false};
  std::atomic<bool> effectTailRequest{false};  // set by any thread, taken by process
  int32_t effectTailBlocks = 0;
  std::atomic<int32_t> discontinuityCounter{0};  // raised by any thread
  int32_t discontinuitySeen = 0;
  int32_t declickLength = 0;
  int32_t declickRemaining = 0;
  bool declickPrimed = false;
  std::array<float, kMaxProcessChannels> lastSample{};
  std::array<float, kMaxProcessChannels> declickOffset{};
  std::atomic<int32_t> recordOverflowCount{0};
  std::atomic<int32_t> midiRecordOverflowCount{0};
  std::atomic<int32_t> lastOverflowLayerId{-1};
  // Layers of this track capturing MIDI into chunks now, which the service pass keeps supplied
  // (their captures' start and end, core thread); any thread reads.
  std::atomic<int32_t> midiCaptures{0};
  // Per-block work lists, rebuilt every block within their reserved capacity.
  std::vector<Layer*> recordLayers = reserved_list_<Layer*>();
  std::vector<Layer*> playLayers = reserved_list_<Layer*>();
  std::vector<Layer*> midiPlayLayers = reserved_list_<Layer*>();
  std::vector<float> playGains = reserved_list_<float>();
  std::vector<float> playPanLeft = reserved_list_<float>();
  std::vector<float> playPanRight = reserved_list_<float>();
  std::vector<uint8_t> playMono = reserved_list_<uint8_t>();
  // Meter windows of 1024 frames (render only); the published meters are above.
  int32_t meterFrames = 0;
  float sumSquaresL = 0.0f, sumSquaresR = 0.0f, peakAccL = 0.0f, peakAccR = 0.0f;
  float windowRmsL = 0.0f, windowRmsR = 0.0f, windowPeakL = 0.0f, windowPeakR = 0.0f;
  std::atomic<float> maxRmsL{0.0f}, maxRmsR{0.0f};
  // Timing statistics in microseconds.
  std::atomic<uint64_t> totalProcessMicros{0};
  std::atomic<int32_t> processCount{0};
  std::atomic<int32_t> lastProcessMicros{0};
  std::atomic<int32_t> maxProcessMicros{0};
  std::atomic<uint64_t> totalPluginMicros{0};
  std::atomic<int32_t> lastPluginMicros{0};
  int32_t maxPluginMicrosThisBlock = 0;
  int32_t slowestPluginSlotThisBlock = -1;
  std::atomic<int32_t> maxPluginStageMicros{0};
  std::atomic<int32_t> maxSinglePluginMicros{0};
  std::atomic<int32_t> maxSinglePluginSlot{-1};
  std::atomic<int32_t> layerStageMicros{0}, mixStageMicros{0}, midiStageMicros{0};
  std::atomic<int32_t> midiRouteStageMicros{0}, mixerStageMicros{0};

  // MIDI note tables, index channel x 128 + note (render and core thread).
  std::array<uint8_t, 2048> instrumentNotes{};
  int32_t instrumentNoteCount = 0;
  std::array<uint8_t, 2048> releaseNotes{};
  bool releasePending = false;
  std::array<uint8_t, 2048> thruNotes{};
  int32_t thruNoteCount = 0;
  int32_t instrumentHoldBlocks = 0;
  std::atomic<int32_t> soundingInputNotes{0};
  std::atomic<int32_t> inputHoldBlocks{0};
  bool midiResetPending = false;
  std::atomic<bool> instrumentFlushRequest{false};

  // Record-monitor capture. The core thread fills the current chunk in process_record_monitor
  // and hands full chunks to the writer thread through two lock-free index queues; it never
  // waits on the disk. The writer finishes the take file and, after a stop, has it imported
  // into the clip pool off the core thread, so stopping never stalls the core thread.
  using RmCaptureChunk = std::vector<float>;
  static constexpr int kRmChunkCount = 16;
  static constexpr int kRmChunkFrames = 32768;  // stereo frames, interleaved left, right
  // Resets the capture state and rebuilds the chunks and queues; false when a queue cannot be
  // built or filled. Core thread, with no writer running.
  bool prepare_rm_capture(int sampleRate);
  // The writer thread's body: writes filled chunks to the take file until asked to stop and
  // every queued chunk is written, then finishes the file (and imports it when asked). Writer.
  void rm_capture_writer_loop(std::string path, int sampleRate);
  // Hands the partial chunk to the writer (never waits); frames that cannot be handed over are
  // counted as dropped. Core thread.
  bool flush_rm_capture_chunk();
  // Stops the track at once. On a record-monitor track it ends the capture; the writer then
  // finishes and imports the take off the core thread. Core thread.
  void process_stop(bool resetLayers);
  // Gives back the take list and counter of a loaded project (negative and repeated ids are
  // dropped; the counter is at least the number of ids kept). Project load.
  void restore_rm_takes(const std::vector<int32_t>& ids, int32_t counter);
  // The record-monitor path of one engine block: monitors the stereo input to the outputs and
  // captures it while a capture runs. `inputFed` tells whether the input buffers were loaded
  // for this block. Core thread block render: no allocation, no lock, no wait.
  void process_record_monitor(uint64_t frames, bool inputFed);

  std::atomic<uint32_t> rmTakeFrames{0};  // written by the writer (or the stop), read anywhere
  std::vector<RmCaptureChunk> rmChunks;  // each chunk owned by one side at a time (see queues)
  std::unique_ptr<BoundedMpmcQueue<int32_t>> rmFreeChunks;    // chunk indices free for the core
  std::unique_ptr<BoundedMpmcQueue<uint64_t>> rmFilledChunks;  // index | frames << 32, for the writer
  std::atomic<int32_t> rmCurrentChunk{-1};  // core thread; -1 none
  std::atomic<int32_t> rmChunkFrames{0};    // core thread
  std::atomic<bool> rmWriterFailed{false};  // written by the writer, read by the core
  std::atomic<bool> rmImportTakeOnFinish{false};  // set by the stop, taken by the writer
  float rmRampGainLeft = 1.0f;  // core thread
  float rmRampGainRight = 1.0f;
  float rmRampVolume = 1.0f;
  // Imports the last finished take into the clip pool: started by the writer once the file is
  // complete, so that joining the writer (a new capture, a stop) never waits for the decoding.
  // Joined by the next import and at teardown.
  std::jthread rmTakeImporter;
  // The importer's body: adds the take file to the clip pool and names it. Importer thread.
  void import_rm_take_(const std::string& path);

 private:
  // Copies outChannels into outChannelsLive. Caller holds channelsMutex.
  void publish_out_channels_();
  // Copies inChannels into inChannelsLive. Caller holds channelsMutex.
  void publish_in_channels_();
  // Stores outputTarget and its route kind. Caller holds routingMutex.
  void set_output_target_locked_(std::string_view target);
  // Copies a new output channel list (mapped onto the device) into the track's own; an explicit
  // route also clears the bus the track was routed to.
  void take_out_channels_(const std::vector<int32_t>& channels, bool explicitRoute);
  void join_rm_writer_();
  // Swaps a freshly built buffer list in under trackMutex with engineActive cleared; the old
  // list comes back in `fresh` so that it is freed outside the lock.
  void swap_in_buffer_(std::vector<std::vector<float>>& target, std::vector<std::vector<float>>& fresh,
                       bool pauseEngine);
  bool rebuild_output_shaped_(std::vector<std::vector<float>>& target, const char* operation);

  // Track processing helpers (track_process.cpp, track_midi_notes.cpp).
  // A list with room for 512, written once so that its pages are backed before the render first
  // fills it (a page of reserved room is backed only where it is first written, on the core).
  template <typename T>
  static std::vector<T> reserved_list_() {
    std::vector<T> v(512);
    v.clear();
    return v;
  }
  // The plug-ins of the insert slots as one publication: built whole by the thread that changed
  // a slot and never changed once published, so that the block render reads it with one pointer
  // load, no lock and no reference count. The owners keep the plug-ins alive until the array is
  // let go, which happens on a writer's thread, never on the render's.
  struct PluginSlotArray_ {
    std::array<std::shared_ptr<IPlugin>, kPluginSlotCount> owner;
    std::array<PluginFactory*, kPluginSlotCount> factory{};
  };
  struct PluginSnapshot_;
  struct MidiStage_;
  struct BlockContext_;

  // The steps of one block, in the order process runs them (core thread block render: no
  // allocation, no lock, no wait).
  void begin_block_();
  void render_block_(BlockContext_& block);
  void map_channels_(BlockContext_& block);
  void clear_block_buffers_(BlockContext_& block);
  // Clears the pre-fader buffers the block left to the mixer, on a path that does not mix.
  void settle_pre_fader_buffers_(BlockContext_& block);
  void decide_monitoring_(BlockContext_& block);
  void copy_device_input_(BlockContext_& block);
  void decide_effect_activity_(BlockContext_& block);
  void reset_pending_midi_clips_(BlockContext_& block);
  void collect_layers_(BlockContext_& block);
  void meter_record_input_(BlockContext_& block);
  // Frames of `wanted` a layer may still take under quantize mode 3's take length limit; marks
  // the limit reached when none are left.
  uint64_t frames_before_take_limit_(BlockContext_& block, const Layer* layer, uint64_t wanted);
  void note_take_limit_(BlockContext_& block, const Layer* layer);
  void record_audio_(BlockContext_& block);
  void record_midi_(BlockContext_& block);
  // Asks the core thread to restart a take that reached its length limit in this block.
  void ask_take_restart_at_limit_(BlockContext_& block);
  void mix_layers_(BlockContext_& block);
  void stop_when_nothing_plays_(BlockContext_& block);
  void monitor_input_(BlockContext_& block);
  void declick_(BlockContext_& block);
  void decide_delay_measurement_(BlockContext_& block);
  void run_inserts_(BlockContext_& block);
  void restart_instrument_transport_(BlockContext_& block);
  void mix_and_meter_(BlockContext_& block);
  void finish_block_(const BlockContext_& block);

  // Stores the armed flag and reports a change to the take supply (take_space.h).
  void store_armed_(bool on);
  // Whether the take supply counts this track as armed: what store_armed_ reported last, so that
  // the count follows its calls alone (a test that writes `armed` itself neither adds to it nor,
  // when the track goes, takes from it).
  std::atomic<bool> armedCounted_{false};

  // The branches of fire (track_launch.cpp): a record-monitor track's capture, an armed track
  // with the song stopped or running, a track that only plays.
  void fire_record_monitor_();
  void fire_play_now_(Scene* cell);
  void fire_armed_song_stopped_(Song* s, int sceneId, bool sceneHasRecording, bool masterClipMissing);
  void fire_armed_song_running_(Song* s, Scene* cell, int sceneId, bool sceneHasMaterial);
  void fire_unarmed_(Song* s, Scene* cell, int sceneId, bool sceneHasMaterial, bool songPlaying, bool playOnly);

  void process_return_(uint64_t frames, PluginSnapshot_& plugins);
  void run_midi_generation_(MidiStage_& stage, uint64_t frames, const MidiInputEvent* events, uint64_t eventCount);
  // The steps of run_midi_generation_: the all-notes-off reset (once a block), the releases the
  // core thread left, one pass per playing MIDI layer.
  struct MidiLayerPass_;
  void release_all_midi_(MidiStage_& stage);
  void emit_pending_releases_(MidiStage_& stage);
  void generate_layer_midi_(MidiStage_& stage, Layer& layer, uint64_t frames, double rate, bool trackSounding);
  void run_midi_routing_(MidiStage_& stage, PluginSnapshot_& plugins, uint64_t frames,
                         const MidiInputEvent* events, uint64_t eventCount);
  void finish_midi_hold_(MidiStage_& stage, PluginSnapshot_& plugins, uint64_t frames, bool eventsPresent);
  // Republishes the block render's slot array with `holder`'s current plug-in in `slot`. Any
  // thread that changed the holder's plug-in; the core thread's neither allocates nor frees.
  void publish_plugin_slot_(int slot, PluginFactory& holder);

  // The slot array the block render reads once per block, counting its passes in
  // renderPassCounter (plugins/slot_array_publisher.h).
  SlotArrayPublisher<PluginSlotArray_> pluginSlotArrays_{renderPassCounter, CoreWait::kTrackMutex};

  // Forgets every held and sounding note and ends the effect tail (after a note panic).
  void clear_note_state_();
};

// The take file of a record-monitor track's next capture: "rm_track_<id>_<ms since 1970>.wav"
// in the "RmTakes" folder of the private per-user temporary folder (created when missing);
// empty when no folder can be made. Core thread.
std::string MakeRmTakePath(Track* track);
// Starts the track's writer thread for a take file and waits (at most 500 ms) until it runs;
// false (issue bit 1 set, thread joined) when it cannot open the file or start. Core thread.
bool start_rm_capture_writer_nonrt(Track* track, const std::string& path, int sampleRate);

}  // namespace tw
