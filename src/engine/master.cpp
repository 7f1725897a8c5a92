#include "engine/master.h"

#include <algorithm>
#include <cmath>

namespace tw {

Master::Master(Song* song) : song_(song) {
  for (auto& level : returnLevels) level.store(1.0f);
  cutParams[4].store(80.0f);
  cutParams[5].store(12000.0f);
}

void Master::clear() {
  reset_meters();
  pdcState.store(0);
}

void Master::reset_meters() {
  peakLeftDb.store(-90.0f);
  peakRightDb.store(-90.0f);
}

void Master::set_cut_param(int index, float value) {
  if (index < 0 || index > 5 || !std::isfinite(value)) return;
  if (index <= 1) value = value >= 0.5f ? 1.0f : 0.0f;
  cutParams[static_cast<size_t>(index)].store(value);
}

void Master::set_outChs(const std::vector<int>& channels) { outChannels = channels; }

void Master::setReturnLevel(int index, float level) {
  if (index < 0 || index > 3 || !std::isfinite(level)) return;
  returnLevels[static_cast<size_t>(index)].store(std::clamp(level, 0.0f, 1.0f));
}

void Master::set_pdc_mode(uint64_t sessionGeneration, unsigned mode) {
  if (sessionGeneration == 0 || (mode != 1 && mode != 2)) {
    pdcState.store(0);
    return;
  }
  pdcState.store((sessionGeneration << 2) | mode);
}

bool Master::is_pdc_active(uint64_t currentSessionGeneration) const {
  const uint64_t state = pdcState.load();
  const uint64_t mode = state & 3u;
  return (mode == 1 || mode == 2) && (state >> 2) == (currentSessionGeneration & (~uint64_t(0) >> 2));
}

void Master::set_soft_limiter_enabled(bool enabled) { softLimiterEnabled.store(enabled ? 1 : 0); }

void Master::set_soft_limiter_threshold(float t) {
  if (!std::isfinite(t)) return;
  const float threshold = std::clamp(t, 0.0f, 0.9999f);
  softLimiterThreshold.store(threshold);
  if (threshold >= softLimiterCeiling.load()) softLimiterCeiling.store(std::min(threshold + 0.001f, 0.9999f));
}

void Master::set_soft_limiter_ceiling(float c) {
  if (!std::isfinite(c)) return;
  const float ceiling = std::clamp(c, 0.0f, 0.9999f);
  softLimiterCeiling.store(ceiling);
  if (ceiling <= softLimiterThreshold.load()) softLimiterThreshold.store(std::max(ceiling - 0.001f, 0.0f));
}

void Master::reset_block_counters() {
  slowestPluginMicros.store(0);
  slowestPluginSlot.store(-1);
}

void Master::rebuild_routed_tracks(const EngineTrackList&) {}
void Master::rebuild_pfl_routed_tracks(const EngineTrackList&) {}
void Master::prepare_pdc_block(const EngineTrackList&, uint64_t, uint64_t, bool) {}
void Master::plan_pdc_master_bank(const EngineTrackList&, uint64_t, uint64_t) {}

void Master::mix_send(size_t, int bus, float level, const std::vector<float>& left, const std::vector<float>& right,
                      uint64_t frames, std::vector<float>& busLeft, std::vector<float>& busRight) {
  if (bus < 0 || bus > 3 || !std::isfinite(level)) return;
  const float gain = std::clamp(level, 0.0f, 1.0f);
  if (!(gain > 0.000001f)) return;
  const size_t n = std::min({static_cast<size_t>(frames), left.size(), right.size(), busLeft.size(), busRight.size()});
  for (size_t f = 0; f < n; ++f) {
    busLeft[f] += gain * left[f];
    busRight[f] += gain * right[f];
  }
}

void Master::advance_return_banks(uint64_t) {}

void Master::process(float out[2], int) { out[0] = out[1] = 0.0f; }
void Master::processPfl(float out[2], int) { out[0] = out[1] = 0.0f; }
void Master::record_block(const float*, uint32_t) {}

int32_t Master::master_out_channel(int i) const {
  return i >= 0 && i < 2 && outChannels.size() >= 2 ? outChannels[static_cast<size_t>(i)] : -1;
}

int32_t Master::pfl_out_channel(int i) const {
  return i >= 0 && i < 2 && pflChannels.size() >= 2 ? pflChannels[static_cast<size_t>(i)] : -1;
}

}  // namespace tw
