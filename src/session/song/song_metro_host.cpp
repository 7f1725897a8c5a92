#include "session/song/song_metro_host.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/audio_config.h"
#include "engine/master.h"
#include "engine/metronome_click.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/media/audio_file.h"
#include "records/session_modes.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// Calls fn with the plug-in of every occupied slot of every track of the snapshot. Slot holders
// are created once and kept for the track's life, so they are read here as the launch path
// reads them.
template <typename Fn>
void ForEachTrackPlugin(const Song& song, Fn fn) {
  const std::shared_ptr<const TrackSnapshot> tracks = song.get_track_snapshot();
  if (!tracks) return;
  for (Track* track : *tracks) {
    if (track == nullptr) continue;
    for (PluginFactory* holder : track->pluginSlots) {
      if (holder == nullptr) continue;
      if (std::shared_ptr<IPlugin> plugin = holder->getPlugin()) fn(*plugin);
    }
  }
}

// The metronome takes its click as a new[] array; click files are short, so the copy is cheap.
float* LoadClickAudioFile(const char* path, int* frames, int* channels, int* sampleRate) {
  std::optional<std::vector<float>> samples = LoadAudioFile(path, frames, channels, sampleRate, nullptr);
  if (!samples) return nullptr;
  float* click = new float[samples->size()];
  std::copy(samples->begin(), samples->end(), click);
  return click;
}

}  // namespace

bool SongMetroHost::isPlaying() const { return song_.transportRunning.load(); }

void SongMetroHost::setIsPlaying(bool playing) { song_.transportRunning.store(playing); }

void SongMetroHost::setTransportPlaying(bool playing) {
  song_.transportRunning.store(playing);
  song_.playState.store(playing ? PlayState::kPlaying : PlayState::kStopped);
}

int SongMetroHost::clipPoolCount() const {
  std::lock_guard lock(song_.structureMutex);
  return static_cast<int>(song_.clipPool.size());
}

bool SongMetroHost::anyTrackRecording() const { return song_.is_any_track_recording(); }

int SongMetroHost::outputChannelCount() const {
  return song_.audioCfg_ != nullptr ? song_.audioCfg_->getOutputChannelCount() : 0;
}

double SongMetroHost::engineSampleRate() const {
  return song_.audioCfg_ != nullptr ? song_.audioCfg_->getSampleRate() : 0.0;
}

void SongMetroHost::tempoChanged(double tempo) {
  // A plug-in adopted meanwhile gets the song tempo when it starts.
  ForEachTrackPlugin(song_, [tempo](IPlugin& plugin) { plugin.setTempo(tempo); });
  if (song_.master == nullptr) return;
  for (int slot = 0; slot < Master::kSlotCount; ++slot) {
    PluginFactory* holder = song_.master->plugin_slot(slot);
    if (holder == nullptr) continue;
    if (std::shared_ptr<IPlugin> plugin = holder->getPlugin()) plugin->setTempo(tempo);
  }
}

void SongMetroHost::transportPlayPlugins() {
  ForEachTrackPlugin(song_, [](IPlugin& plugin) { plugin.transportPlay(); });
}

void SongMetroHost::transportStopPlugins() {
  ForEachTrackPlugin(song_, [](IPlugin& plugin) { plugin.transportStop(); });
}

void SongMetroHost::barPassed() {
  song_.on_full_bar();
  const std::shared_ptr<const TrackSnapshot> tracks = song_.get_track_snapshot();
  if (!tracks) return;
  for (Track* t : *tracks) {
    if (t != nullptr) t->bar_trigger();
  }
}

void InstallMetronomeClickFileAccess() { SetMetronomeClickFileAccess(&LoadClickAudioFile, &WriteWavFile); }

}  // namespace tw
