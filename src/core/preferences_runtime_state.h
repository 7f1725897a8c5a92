#pragma once
// The runtime preference values as one record: what the preference command applies and what
// its undo restores. Core thread.
#include "core/session_history_action.h"

namespace tw {

class Song;

using PreferencesRuntimeState = SessionHistoryActionFields::PreferencesRuntimeState;

// The song's runtime preference values as they stand; the record's defaults without a song, and
// the default soft-limiter values without a master bus. Core thread.
PreferencesRuntimeState CapturePreferencesRuntimeState(Song* song);

// True when two states differ: flags and integers exactly, the base tempo and the two limiter
// floats by more than 1e-6.
bool PreferencesRuntimeStatesDiffer(const PreferencesRuntimeState& a, const PreferencesRuntimeState& b);

}  // namespace tw
