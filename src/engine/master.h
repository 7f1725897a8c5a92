#pragma once
// The session's master bus and pre-fader-listen (PFL) bus. Once per engine block it sums the
// tracks routed to the master (return tracks scaled by the return levels, every source lined up
// by plug-in delay compensation when that is on), adds the metronome click unless it goes to
// the PFL bus, runs the 32 master plug-in slots, the low and high shelving cuts, the master
// volume and the soft limiter, and keeps the meters. The block render calls `process` and
// `processPfl` once per frame. It also records the master output to WAV.
//
// Threads: the block render and the recording and plug-in commands run on the core thread;
// settings, meters and flags that the UI thread reads or writes are atomics.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/pi_mutex.h"
#include "engine/engine_session.h"
#include "engine/master_recorder.h"
#include "engine/pdc_delay_bank.h"
#include "plugins/slot_array_publisher.h"

namespace tw {

class IPlugin;
class Master;
class PluginFactory;

// Status codes of the delay compensation status word (bits 0-7).
enum PdcStatusCode : uint8_t {
  kPdcOff = 0,
  kPdcNotRunning = 1,
  kPdcNoLiveInputTrack = 2,
  kPdcNoSource = 3,
  kPdcUnknownLatency = 4,
  kPdcLatencyTooLarge = 5,
  kPdcSettling = 6,
  kPdcSettled = 7,
  kPdcInvalidReturnTrack = 8,
  kPdcSendBufferMismatch = 9,
  kPdcMasterInputMismatch = 10,
  kPdcMasterWindowExceeded = 11,
  kPdcMidiOrMonitorTrack = 12,
  kPdcPflTrack = 13,
  kPdcInternalInputTrack = 14,
  kPdcNotRouted = 15,
  kPdcRecording = 17,
  kPdcSettledLiveExcluded = 18,
  kPdcSettlingLiveExcluded = 19,
};

class Master {
 public:
  static constexpr int kSlotCount = 32;
  static constexpr int kReturnBusCount = 4;
  static constexpr int kMeterWindow = 1024;
  static constexpr uint32_t kNoMetronomeLine = kPdcLineCount;

  // Defaults: channel lists {0, 1}, volumes 1, cuts off (80 Hz, 12 kHz), limiter on at
  // 0.95 / 0.99, return levels 1, PDC off; bus buffers sized for the song's block length (at
  // least 8192 frames) and the five delay banks mapped; ready last. `song` may be null (a bus
  // that renders silence). UI or core thread.
  explicit Master(EngineSong* song);
  // Stops a running recording, posts a stop request for every slot, then frees the holders.
  ~Master();
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // ---- Block render (core thread; never allocates, locks or waits) ----
  // The chain timing of the last block back to 0 / 0 / -1.
  void reset_block_counters();
  // The tracks of `tracks` (song order) that are active, not fed from the master output and
  // routed to "master" with PFL off.
  void rebuild_routed_tracks(const EngineTrackList& tracks);
  // The tracks routed to "pfl", and the non-return tracks with PFL on (same skips as above).
  void rebuild_pfl_routed_tracks(const EngineTrackList& tracks);
  // Decides whether delay compensation runs this block, checks every track, and sets up the
  // return buses' banks. Right after rebuild_routed_tracks.
  void prepare_pdc_block(const EngineTrackList& tracks, uint64_t frames, uint64_t blockSequence, bool audible);
  // Sets up bank 0 (one line per routed track, then the metronome) and the status word. After
  // rebuild_pfl_routed_tracks, before frame 0; nothing unless planning is on.
  void plan_pdc_master_bank(const EngineTrackList& tracks, uint64_t frames, uint64_t blockSequence);
  // Adds send `bus` (0..3) of main track `t` at `level` (clamped to 0..1, non-finite 0) into
  // the bus buffers, through the bus's delay line for that track while compensation asks for
  // it (a falling level drains the line over the following blocks).
  void mix_send(size_t t, int bus, float level, const std::vector<float>& left, const std::vector<float>& right,
                uint64_t frames, std::vector<float>& busLeft, std::vector<float>& busRight);
  // After every send of the block: the return banks' ramp positions advance.
  void advance_return_banks(uint64_t frames);
  // One stereo frame of the master bus; frame 0 renders the whole block. (0, 0) while not ready.
  void process(float out[2], int frameIndex);
  // One stereo frame of the PFL bus. (0, 0) while not ready.
  void processPfl(float out[2], int frameIndex);
  // A whole block of the master bus into `left` and `right` (`frames` floats each): what
  // process gives for frames 0 .. frames - 1 in turn, metered the same way. Core thread.
  void process_block(float* left, float* right, size_t frames);
  // A whole block of the PFL bus, as processPfl gives it frame by frame, added into `left` and
  // `right` (either may be null). After process_block of the same block. Core thread.
  void add_pfl_block(float* left, float* right, size_t frames);
  // Hands one block of interleaved stereo master output to the recorder, unless not recording
  // or paused.
  void record_block(const float* interleaved, uint32_t frames);

  // ---- Settings (any thread unless said) ----
  // 0 low-cut on, 1 high-cut on (stored 1 when >= 0.5, else 0), 2 and 3 shelf gains (dB,
  // -24..24), 4 low-cut frequency (20..1000 Hz), 5 high-cut frequency (1000..20000 Hz); other
  // indexes and non-finite values are ignored. get_cut_param gives 0 outside 0..5.
  void set_cut_param(int index, float value);
  float get_cut_param(int index) const;
  // Level clamped to [0, 1]; non-finite values and indexes outside 0..3 are ignored (read 0).
  void setReturnLevel(int index, float level);
  float getReturnLevel(int index) const;
  // The master output channels; every track routed to "master" gets a copy. The bus renders
  // silence meanwhile. Core thread.
  void set_outChs(std::vector<int32_t> channels);
  // As set_outChs with `channels`, whose storage the master's list takes over: `channels` comes
  // back holding the list before. The tracks routed to "master" copy the new list into their
  // own. Core thread; allocates nothing while their lists have room for it.
  void exchange_outChs(std::vector<int32_t>& channels);
  // The PFL bus's output channels. Core thread.
  void set_pfl_outChs(std::vector<int32_t> channels);
  // Copies of the two lists. Core or UI thread.
  std::vector<int32_t> get_outChs() const;
  // True when the master's output channels are `channels`; compared without a copy. Any thread.
  bool outChs_equal(const std::vector<int32_t>& channels) const;
  // The output channels of the master (and of the PFL bus) copied into `out`, in its own storage
  // when it has room. Any thread.
  void copy_outChs_into(std::vector<int32_t>& out) const;
  void copy_pfl_outChs_into(std::vector<int32_t>& out) const;
  std::vector<int32_t> get_pfl_outChs() const;
  // Entry 0 or 1 of the master / PFL output list; -1 when the list has fewer than two entries.
  // Lock-free; the block render reads these.
  int32_t master_out_channel(int i) const;
  int32_t pfl_out_channel(int i) const;

  void set_soft_limiter_enabled(bool enabled);
  // Threshold clamped to [0, 0.9999]; a ceiling at or below it moves to min(threshold + 0.001,
  // 0.9999). Non-finite values are ignored.
  void set_soft_limiter_threshold(float threshold);
  // Ceiling clamped to [0, 0.9999]; a threshold at or above it moves to max(ceiling - 0.001, 0).
  void set_soft_limiter_ceiling(float ceiling);

  // Meters and held values to 0, dB values to -90; the render restarts its accumulators.
  void reset_meters();
  // Shuts down every occupied plug-in slot, then resets the meters. Core thread.
  void clear();

  // ---- Delay compensation mode (UI and core threads) ----
  // Mode 1 live, 2 full, for one project session; any other mode, generation 0 or a
  // generation not below 2^62 stores off.
  void set_pdc_mode(uint64_t sessionGeneration, unsigned mode);
  // The stored mode while it belongs to the song's current session, else 0 (also without song).
  int get_pdc_mode() const;
  bool is_pdc_active() const { return get_pdc_mode() != 0; }
  // Bits 0-7 status code, 8-23 compensated latency, 24-31 mode, 32-63 failing track id + 1.
  uint64_t pdc_status() const { return pdcStatus_.load(std::memory_order_acquire); }

  // ---- Recording (core thread) ----
  // Starts recording the master output at the engine rate into a new file at `path`; logs and
  // stays idle on an empty path, an unknown rate or a file that cannot be created (an existing
  // file is never overwritten). A running recording is stopped and finished first.
  void start_recording(const std::string& path, int sampleRate);
  // Writes every queued block, then finishes and closes the file.
  void stop_recording();
  // Pauses or resumes; paused blocks are left out of the file. 1 when a recording runs, else 0.
  int set_recording_paused(bool paused);
  uint32_t recording_dropped_blocks() const { return recorder_.droppedBlocks(); }

  // ---- Plug-in slots ----
  // Starts a load into slot 0..31: built-in ids ("native:eq" and the others, any case) and
  // ".vst3" files; anything else is refused with a log line (the slot holder is made all the
  // same). Core thread.
  void loadVSTPlugin(const std::string& path, int slot);
  // Opens or closes the editor of an occupied slot 0..31; nothing otherwise. Core thread.
  void showPluginWindow(int slot);
  void hidePluginWindow(int slot);
  // The transport started (stopped): every slot's plug-in is asked to run and told that the
  // transport plays (told that it stopped; it keeps processing). Core thread, between blocks;
  // the plug-ins carry their part out at their next block.
  void start_plugins();
  void stop_plugins();
  // The same for one slot 0..31; nothing when the slot holds no loaded plug-in or its transport
  // already is in that state.
  void requestMasterPluginStart(int slot);
  void requestMasterPluginStop(int slot);
  // The holder of slot 0..31; null when none was made yet or the slot is out of range. Any thread.
  PluginFactory* plugin_slot(int slot) const;
  // A holder for slot 0..31, wired as loadVSTPlugin wires one, but not in the slot: made ahead of
  // an edit whose core pass puts it there; null out of range. Any thread.
  std::unique_ptr<PluginFactory> make_plugin_slot_holder(int slot);
  // Puts `holder` into the slot when the slot has none (taking it over); returns the slot's holder
  // either way, null out of range. Core thread.
  PluginFactory* adopt_plugin_slot_holder(int slot, std::unique_ptr<PluginFactory>& holder);

  // ---- Published values (the core thread writes; any thread reads) ----
  std::atomic<bool> ready{false};
  std::atomic<bool> recording{false};
  std::atomic<bool> recordingPaused{false};
  std::atomic<double> masterVolume{1.0};
  std::atomic<double> pflVolume{1.0};
  // Read by the return-track path of track processing: delay planning is on for this block.
  std::atomic<bool> pdcSwitch{false};

  std::array<std::atomic<float>, 6> cutParams{};
  std::array<std::atomic<float>, 4> returnLevels{};
  std::atomic<uint8_t> softLimiterEnabled{1};
  std::atomic<float> softLimiterThreshold{0.95f};
  std::atomic<float> softLimiterCeiling{0.99f};

  // Plug-in chain timing of the last block.
  std::atomic<uint32_t> chainMicros{0};
  std::atomic<uint32_t> slowestPluginMicros{0};
  std::atomic<int32_t> slowestPluginSlot{-1};

  struct Meters {
    std::array<std::atomic<float>, 2> rms{};
    std::array<std::atomic<float>, 2> peak{};
  };
  Meters masterMeters;
  std::array<std::atomic<float>, 2> rmsDb{};
  std::array<std::atomic<float>, 2> peakDb{};
  std::array<std::atomic<double>, 2> maxRms{};
  Meters pflMeters;

 private:
  // The slots as the chain reads them.
  struct SlotArray_ {
    std::array<std::shared_ptr<IPlugin>, kSlotCount> plugin;
    std::array<PluginFactory*, kSlotCount> holder{};
  };
  struct MeterAccumulator_ {
    std::array<double, 2> peak{};
    std::array<double, 2> sumSquares{};
    int frames = 0;
  };

  // master.cpp
  bool render_block_();
  void mix_routed_tracks_(size_t frames);
  void mix_metronome_(size_t frames);
  void apply_cuts_volume_limiter_(size_t frames);
  void meter_(MeterAccumulator_& acc, Meters& meters, float l, float r, bool master);
  size_t block_frames_() const;
  // master_plugin_slots.cpp
  void run_plugin_chain_(size_t frames);
  void publish_plugin_slot_(int slot, PluginFactory& holder);
  // master_pdc.cpp
  void pdc_reset_(uint8_t code, int failingTrackId);
  bool pdc_line_on_(size_t line) const;

  EngineSong* song_ = nullptr;

  // Channel lists: written under channelMutex_ by the setters; the render reads the atomics.
  mutable PiMutex channelMutex_{CoreWait::kMasterMutex};
  std::vector<int32_t> outChannels_{0, 1};
  std::vector<int32_t> pflOutChannels_{0, 1};
  std::array<std::atomic<int32_t>, 2> masterPair_{};
  std::array<std::atomic<int32_t>, 2> pflPair_{};

  // Core thread (block render) from here on, unless said.
  size_t bufferFrames_ = 0;
  std::array<std::vector<float>, 2> mixBuffers_;
  std::array<std::vector<float>, 2> outBuffers_;
  size_t blockFrames_ = 0;  // frames of the block rendered at frame 0
  EngineTrackList routedTracks_;
  EngineTrackList pflRoutedTracks_;

  std::unique_ptr<PdcDelayBank> pdcBanks_[1 + kReturnBusCount];

  MasterRecorder recorder_;

  // Filter state.
  std::array<double, 2> lowState_{};
  std::array<double, 2> highState_{};
  float coefLo_ = 0.0f;
  float coefHi_ = 0.0f;
  float gainLoSmoothed_ = 1.0f;
  float gainHiSmoothed_ = 1.0f;

  MeterAccumulator_ masterAcc_;
  MeterAccumulator_ pflAcc_;
  // Set by reset_meters (any thread); the render restarts its accumulators at its next block.
  std::atomic<bool> meterResetRequested_{false};

  // Slot holders: made by loadVSTPlugin (core thread), read by any thread.
  std::array<std::atomic<PluginFactory*>, kSlotCount> pluginSlots_{};
  // The plug-ins the chain reads, published by the holders' change listeners
  // (plugins/slot_array_publisher.h).
  std::atomic<uint64_t> chainPass_{0};  // odd while the chain reads the published array
  SlotArrayPublisher<SlotArray_> slotArrays_{chainPass_, CoreWait::kMasterMutex};

  // Delay compensation (core thread, block render), but for the request and status word.
  std::atomic<uint64_t> pdcModeRequest_{0};
  std::atomic<uint64_t> pdcStatus_{0};
  uint8_t pdcModeInEffect_ = 0;
  uint8_t pdcLastCode_ = 0;
  bool pdcNoRamp_ = false;
  uint32_t metronomeLine_ = kNoMetronomeLine;
  std::array<PdcInput, kPdcLineCount> preparedInputs_{};
  size_t preparedCount_ = 0;
  uint64_t preparedMaxLatency_ = 0;
  bool anyExcluded_ = false;
  std::array<bool, kReturnBusCount> busCarried_{};
  std::array<bool, kReturnBusCount> busFedByExcluded_{};
  std::array<uint64_t, kReturnBusCount> busLatency_{};
  std::array<uint64_t, kReturnBusCount> busSummary_{};
  std::array<std::array<uint64_t, kReturnBusCount>, kPdcLineCount> sendTail_{};
  uint64_t pdcSongGeneration_ = 0;
  uint64_t pdcCounter_ = 0;
  uint64_t framesSinceReturnFade_ = 0;
};

}  // namespace tw
