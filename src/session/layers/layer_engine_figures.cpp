/*
 * Answers rate and block size from a track's audio config, or from the running engine without one.
 */
#include "session/layers/layer_engine_figures.h"

#include "engine/audio_config.h"
#include "session/song/session_services.h"
#include "session/tracks/track.h"

namespace tw {

double EngineRateOf(const Track* track) {
  if (track && track->audioCfg_) {
    const double r = track->audioCfg_->getSampleRate();
    // A zero, negative or NaN rate counts as no config.
    if (Positive(r)) return r;
  }
  return EngineSampleRateOr44100();
}

int FramesPerBufferOf(const Track* track) {
  const IAudioConfig* cfg = track && track->audioCfg_ ? track->audioCfg_ : EngineAudioConfig();
  return cfg ? cfg->getFramesPerBuffer() : 0;
}

}  // namespace tw
