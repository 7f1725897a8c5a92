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

}  // namespace tw
