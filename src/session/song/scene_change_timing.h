#pragma once
// Diagnostics of one scene change run by the bar pass: how long the pass and the change took
// and how the audio rings and underruns moved around them. Filled by the timed-action runner,
// carried through the Song's 16-cell ring and written to the log by the core thread.
#include <cstdint>
#include <type_traits>

namespace tw {

struct SceneChangeTiming {
  uint64_t sequence = 0;
  int32_t scene = -1;
  int32_t actions = 0;       // entries of the pass (-1 when the count does not fit 32 bits)
  int32_t sceneChanges = 0;  // SceneChange actions of the pass
  int32_t passMicros = 0;
  int32_t sceneMicros = 0;
  int64_t passInputDepthStart = 0;
  int64_t passInputDepthEnd = 0;
  int64_t passOutputDepthStart = 0;
  int64_t passOutputDepthEnd = 0;
  int64_t passUnderrunsStart = 0;
  int64_t passUnderrunsEnd = 0;
  int64_t inputDepthBefore = 0;
  int64_t inputDepthAfter = 0;
  int64_t outputDepthBefore = 0;
  int64_t outputDepthAfter = 0;
  int64_t underrunsBefore = 0;
  int64_t underrunsAfter = 0;
  int32_t tracksSeen = 0;
  int32_t tracksSwitched = 0;
  int32_t playLockContinues = 0;
  int32_t layersReset = 0;
  int32_t layersStarted = 0;
};

static_assert(std::is_trivially_copyable_v<SceneChangeTiming>);

}  // namespace tw
