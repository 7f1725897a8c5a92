// The engine block render.
#include "engine/audio_server.h"

namespace tw {

void AudioServer::updateBuffers() {}

bool AudioServer::anyTrackAudible(const EngineTrackList&) const { return false; }

}  // namespace tw
