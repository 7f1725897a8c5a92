#pragma once
// The master bus. This is the least the session model needs: the cut filter and return level
// settings, the output and PFL channel lists, delay compensation mode, the soft limiter values
// and the meters. The master processing reads the atomic values without a lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/engine_session.h"

namespace tw {

class Song;

class Master {
 public:
  explicit Master(Song* song);
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // Unloads the master plug-ins and resets meters and counters. Core thread.
  void clear();
  // Peaks back to -90 dB. Core thread.
  void reset_meters();
  // 0 low-cut on, 1 high-cut on, 2 low-shelf gain, 3 high-shelf gain, 4 low-cut frequency,
  // 5 high-cut frequency; other indexes and non-finite values are ignored. Core thread.
  void set_cut_param(int index, float value);
  void set_outChs(const std::vector<int>& channels);
  // Level clamped to [0, 1]; non-finite values and indexes outside 0..3 are ignored.
  void setReturnLevel(int index, float level);
  // Mode 1 live, 2 full; anything else, or generation 0, turns delay compensation off.
  void set_pdc_mode(uint64_t sessionGeneration, unsigned mode);
  bool is_pdc_active(uint64_t currentSessionGeneration) const;

  // ---- Block render (core thread; never allocates, locks or waits) ----
  // The least form of the bus: it routes nothing and renders silence.
  // The chain timing of the last block back to 0 / 0 / -1.
  void reset_block_counters();
  // The tracks routed to the master bus / the PFL bus this block.
  void rebuild_routed_tracks(const EngineTrackList& tracks);
  void rebuild_pfl_routed_tracks(const EngineTrackList& tracks);
  // Delay compensation planning for the block (right after rebuild_routed_tracks) and of the
  // master bank (after rebuild_pfl_routed_tracks).
  void prepare_pdc_block(const EngineTrackList& tracks, uint64_t frames, uint64_t blockSequence, bool audible);
  void plan_pdc_master_bank(const EngineTrackList& tracks, uint64_t frames, uint64_t blockSequence);
  // Adds send `bus` (0..3) of main track `t` at `level` (clamped to 0..1, non-finite 0) into
  // the bus buffers.
  void mix_send(size_t t, int bus, float level, const std::vector<float>& left, const std::vector<float>& right,
                uint64_t frames, std::vector<float>& busLeft, std::vector<float>& busRight);
  // After every send of the block: the return banks' ramp positions advance.
  void advance_return_banks(uint64_t frames);
  // One stereo frame of the master bus / the PFL bus.
  void process(float out[2], int frameIndex);
  void processPfl(float out[2], int frameIndex);
  // Hands one block of interleaved stereo master output to the recorder.
  void record_block(const float* interleaved, uint32_t frames);
  // Entry 0 or 1 of the master / PFL output list; -1 when the list has fewer than two entries.
  int32_t master_out_channel(int i) const;
  int32_t pfl_out_channel(int i) const;

  void set_soft_limiter_enabled(bool enabled);
  // Threshold clamped to [0, 0.9999]; a ceiling at or below it moves to min(threshold + 0.001,
  // 0.9999). Non-finite values are ignored.
  void set_soft_limiter_threshold(float threshold);
  // Ceiling clamped to [0, 0.9999]; a threshold at or above it moves to max(ceiling - 0.001, 0).
  void set_soft_limiter_ceiling(float ceiling);

  std::vector<int> outChannels{0, 1};
  std::vector<int> pflChannels{2, 3};  // at least two entries; written by the session model
  std::array<std::atomic<float>, 6> cutParams{};
  std::array<std::atomic<float>, 4> returnLevels{};
  std::atomic<uint64_t> pdcState{0};  // generation in the high bits, mode in the low 2 bits
  bool pdcSwitch = false;
  std::atomic<uint8_t> softLimiterEnabled{1};
  std::atomic<float> softLimiterThreshold{0.95f};
  std::atomic<float> softLimiterCeiling{0.99f};
  std::atomic<bool> recording{false};
  // Plug-in chain timing of the last block.
  std::atomic<uint32_t> slowestPluginMicros{0};
  std::atomic<int32_t> slowestPluginSlot{-1};
  std::atomic<float> peakLeftDb{-90.0f};
  std::atomic<float> peakRightDb{-90.0f};

 private:
  Song* song_ = nullptr;
};

}  // namespace tw
