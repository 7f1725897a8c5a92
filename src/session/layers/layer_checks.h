#pragma once
// Checks on a scene's layers that the track and song files share. Not for use outside the
// session library's own files.
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/media/midi_clip.h"

namespace tw {

// The layer holds its slot of the scene (null or a freed slot is not live).
inline bool IsLive(const Layer* l) { return l != nullptr && !l->slotFree; }

// A live layer with an audio clip of at least one frame, or MIDI data with events or a length.
inline bool HasMaterial(const Layer* l) {
  if (!IsLive(l)) return false;
  if (l->clip != nullptr && l->clip->frames > 0) return true;
  return l->midi != nullptr && (!l->midi->events.empty() || l->midi->lengthSamples > 0);
}

}  // namespace tw
