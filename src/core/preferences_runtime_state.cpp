/*
 * Copies the live preference values out of the song and its master into a plain record, and
 * compares two such records. The atomics are loaded one by one, so the record is a field-by-field
 * reading, not one atomic snapshot. A new field needs a line in both functions, or its changes go
 * unnoticed.
 */
#include "core/preferences_runtime_state.h"

#include <algorithm>
#include <cmath>

#include "engine/master.h"
#include "session/song.h"

namespace tw {

PreferencesRuntimeState CapturePreferencesRuntimeState(Song* song) {
  PreferencesRuntimeState state;
  if (!song) return state;
  state.metronomeRouteToPfl = song->metronomeToPfl.load();
  state.pflMutesTrack = song->pflMutesTrack;
  state.bpmNoteMode = song->bpmNoteMode.load();
  state.bpmNoteRoot = song->bpmNoteRoot.load();
  state.bpmNoteChannel = song->bpmNoteChannel.load();
  state.bpmNoteBaseTempo = song->bpmNoteBaseTempo.load();
  if (const Master* master = song->master) {
    state.masterSoftLimiterEnabled = master->softLimiterEnabled.load() != 0;
    state.masterSoftLimiterThreshold = master->softLimiterThreshold.load();
    state.masterSoftLimiterCeiling = master->softLimiterCeiling.load();
  }
  // Limits the copy only, the song keeps its value: a policy of 5 is recorded as 2, and -1 as 0.
  state.qRandomLayerSavePolicy = std::clamp(song->QRandomLayerSavePolicy, 0, 2);
  state.qRandomLayerSaveFeedbackThresholdPercent = std::clamp(song->QRandomLayerSaveFeedbackThresholdPercent, 0, 100);
  return state;
}

bool PreferencesRuntimeStatesDiffer(const PreferencesRuntimeState& a, const PreferencesRuntimeState& b) {
  // A base tempo of 120.0000005 counts as equal to 120, while 120.00001 counts as different.
  constexpr double kTolerance = 1e-6;
  return a.metronomeRouteToPfl != b.metronomeRouteToPfl || a.pflMutesTrack != b.pflMutesTrack ||
         a.bpmNoteMode != b.bpmNoteMode || a.bpmNoteRoot != b.bpmNoteRoot || a.bpmNoteChannel != b.bpmNoteChannel ||
         std::fabs(a.bpmNoteBaseTempo - b.bpmNoteBaseTempo) > kTolerance ||
         a.masterSoftLimiterEnabled != b.masterSoftLimiterEnabled ||
         std::fabs(a.masterSoftLimiterThreshold - b.masterSoftLimiterThreshold) > kTolerance ||
         std::fabs(a.masterSoftLimiterCeiling - b.masterSoftLimiterCeiling) > kTolerance ||
         a.qRandomLayerSavePolicy != b.qRandomLayerSavePolicy ||
         a.qRandomLayerSaveFeedbackThresholdPercent != b.qRandomLayerSaveFeedbackThresholdPercent;
}

}  // namespace tw
