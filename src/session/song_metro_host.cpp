#include "session/song_metro_host.h"

#include <memory>

#include "plugins/api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/records/session_modes.h"
#include "session/song.h"
#include "session/track.h"

namespace tw {

int SongMetroHost::clickSamplerVoices() const { return song_.clickSamplerVoices; }

void SongMetroHost::tempoChanged(float tempo) {
  // Slot holders are created once and kept for the track's life, so they are read here as the
  // launch path reads them; a plug-in adopted meanwhile gets the song tempo when it starts.
  const std::shared_ptr<const TrackSnapshot> tracks = song_.get_track_snapshot();
  if (!tracks) return;
  for (Track* track : *tracks) {
    if (track == nullptr) continue;
    for (PluginFactory* holder : track->pluginSlots) {
      if (holder == nullptr) continue;
      if (std::shared_ptr<IPlugin> plugin = holder->getPlugin()) plugin->setTempo(tempo);
    }
  }
}

void SongMetroHost::transportStarted() { song_.playState.store(PlayState::kPlaying); }

void SongMetroHost::transportStopped() {
  song_.transportRunning.store(false);
  song_.playState.store(PlayState::kStopped);
}

void SongMetroHost::playingCleared() { song_.transportRunning.store(false); }

void SongMetroHost::barPassed() {
  song_.on_full_bar();
  const std::shared_ptr<const TrackSnapshot> tracks = song_.get_track_snapshot();
  if (!tracks) return;
  for (Track* t : *tracks) {
    if (t != nullptr) t->bar_trigger();
  }
}

}  // namespace tw
