#pragma once
// One column of the clip-launcher grid: its cells, mixer values, routing, buffers and launch
// state. Owned by the Song; changed by the core thread, rendered by the engine block (which
// reads the fields marked atomic without a lock), read by request handlers under the Song's
// structure mutex. Lock order inside a track: trackMutex, channelsMutex, routingMutex.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/track_state.h"

namespace tw {

class IAudioConfig;
class PluginFactory;
class Sampler;
class Scene;
class Song;

class Track {
 public:
  static constexpr int kPluginSlotCount = 32;

  // Builds a track with its defaults, sceneCount cells and 8 samplers; engineActive is set last.
  // Core thread (or the project reset).
  Track(int id, int sceneCount, int quantizeMode);
  // Stops the record-monitor writer, then deletes cells, samplers and buffers.
  ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  // Layer slots each cell preallocates for a quantize mode (the cell's own table).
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
  void set_name(const std::string& name);
  std::string get_name();  // any thread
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
  // Builds the TrackState record and publishes it; when the Song's structure mutex is busy, asks
  // the core thread to republish later instead of waiting. Core or UI thread.
  void publish_state();
  // The record publish_state sends. Caller may hold the Song's structure mutex.
  TrackState make_state();
  void stop_rm_capture_writer(bool deleteTake);

  // Buffers and channel routing (core thread).
  void resetInputBuffer();
  void resetOutputBuffer();
  void resetProcessBuffer();
  void resizeBuffers(uint64_t channels, uint64_t frames);
  void set_inChs(std::vector<int32_t> channels);
  void set_outChs(std::vector<int32_t> channels);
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
  int32_t midiOutputMode = 0;
  int32_t midiInputDeviceId = -1;
  std::string midiInputDeviceName;
  std::mutex midiInputMutex;
  std::atomic<bool> engineActive{false};  // read by the engine block without a lock
  std::atomic<bool> isPlaying{false};
  std::atomic<bool> isRecording{false};
  bool isStopped = true;
  bool selected = false;
  std::atomic<bool> muted{false};
  bool solo = false;
  bool reverse = false;
  bool playLock = false;
  bool resumeSourceSceneOnPlay = false;
  bool autoSpread = false;
  int32_t lastRecordedSceneId = -1;
  int32_t lastRecordedLayer = -1;
  bool layersRandomPanning = true;
  bool continuousOverdub = false;
  bool isTriggeredForRecording = false;
  bool isTriggeredForPlaying = false;
  int32_t pendingCellScene = -1;
  int32_t pendingRecordScene = -1;
  int32_t lastFiredSceneId = -1;
  bool recordMonitorFlag = false;
  bool rmStartWithMaster = false;
  bool rmStartWithTransport = false;
  bool rmLinkStart = false;
  std::atomic<bool> rmCaptureActive{false};
  int32_t rmMaxRecordSeconds = 120;
  std::atomic<uint64_t> rmCaptureWrittenFrames{0};
  std::atomic<uint32_t> rmCaptureDroppedFrames{0};
  std::atomic<uint32_t> rmCaptureIssueMask{0};
  int32_t rmCaptureSampleRate = 44100;
  std::atomic<bool> rmWriterStopRequested{false};
  std::atomic<bool> rmWriterRunning{false};
  std::thread rmWriterThread;
  std::string rmTakePath;
  std::vector<int32_t> rmTakeClipIds;
  int32_t rmTakeCounter = 0;
  int32_t id = 0;
  int32_t armed = 0;
  int32_t quantizeMode = 0;
  int32_t reverseSyncMode = 0;
  uint64_t layerPoolSize = 256;
  int32_t fadeIn = 100;
  int32_t fadeOut = 100;
  int32_t currentSceneIndex = 0;
  std::atomic<float> volume{1.0f};
  std::atomic<float> gain{1.0f};
  std::atomic<float> mon{0.5f};
  float pan = 0.5f;
  float panGainLeft = 1.0f;
  float panGainRight = 1.0f;
  float feedback = 1.0f;
  std::array<float, 3> eq{0.0f, 0.0f, 0.0f};
  std::array<float, 4> fx{0.0f, 0.0f, 0.0f, 0.0f};
  int32_t fxPreMask = 0;
  Song* song = nullptr;
  std::string name;
  mutable std::mutex nameMutex;
  std::string outputTarget = "master";
  std::vector<int32_t> inChannels{0};
  std::vector<int32_t> outChannels{0, 1};
  std::mutex trackMutex;
  std::mutex channelsMutex;
  std::mutex routingMutex;
  // Meters: written by the block render, read by the UI pump.
  std::atomic<float> rmsL{0.0f}, rmsR{0.0f}, peakL{0.0f}, peakR{0.0f};
  std::atomic<float> recordRmsL{0.0f}, recordRmsR{0.0f}, recordPeakL{0.0f}, recordPeakR{0.0f};
  uint64_t instanceSerial = 0;
  std::mutex pluginInfoMutex;
  std::array<bool, kPluginSlotCount> missingPlugin{};
  std::array<std::string, kPluginSlotCount> missingPluginName;
  int32_t internalInputSourceKind = 0;
  int32_t internalInputSourceTrackId = -1;
  int32_t internalInputTapPoint = 0;
  IAudioConfig* audioCfg_ = nullptr;
  std::vector<Scene*> scenes;
  // The insert chain: a slot holder is created when a slot is first used; guarded by trackMutex.
  std::array<PluginFactory*, kPluginSlotCount> pluginSlots{};
  std::vector<Sampler*> samplers;
  std::atomic<int32_t> monitorStyle{2};
  int32_t monitorAutoBehavior = -1;
  bool pfl = false;
  std::vector<std::vector<float>> inputBuffer;
  std::vector<std::vector<float>> outputBuffer;
  std::vector<std::vector<float>> processBuffer;
  // Odd while a block render of this track runs (advanced by the block render).
  std::atomic<uint64_t> renderPassCounter{0};

 private:
  void join_rm_writer_();
  // Swaps a freshly built buffer list in under trackMutex with engineActive cleared; the old
  // list comes back in `fresh` so that it is freed outside the lock.
  void swap_in_buffer_(std::vector<std::vector<float>>& target, std::vector<std::vector<float>>& fresh,
                       bool pauseEngine);
  bool rebuild_output_shaped_(std::vector<std::vector<float>>& target, const char* operation);
};

}  // namespace tw
