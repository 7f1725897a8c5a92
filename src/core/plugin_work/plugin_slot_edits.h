#pragma once
// Slot edits other handlers share. Core thread.
#include "bus/core_command.h"

namespace tw {

class Song;

// Sets the bypass flag of a slot's plug-in (track id -2 the master bus). Bypassing an instrument
// on a track first releases the notes it holds; a changed flag bumps the edit revision and marks
// the song modified. The chain is republished in every case but a bad slot or target.
void HandleTrackSetPluginBypassCommand_(Song* song, const cmd::TrackSetPluginBypass& bypass);

}  // namespace tw
