#pragma once
// The Song's side of the metronome: its transport mirrors, clip pool and recording state, the
// audio configuration's rate and channels, the bar hook and the tracks' bar triggers, and the
// tempo and transport for the plug-ins of the track slots.
#include "engine/metro.h"

namespace tw {

class Song;

class SongMetroHost final : public MetroHost {
 public:
  explicit SongMetroHost(Song& song) : song_(song) {}

  bool isPlaying() const override;
  void setIsPlaying(bool playing) override;
  void setTransportPlaying(bool playing) override;
  int clipPoolCount() const override;
  bool anyTrackRecording() const override;
  int outputChannelCount() const override;
  double engineSampleRate() const override;
  void tempoChanged(double tempo) override;
  void transportPlayPlugins() override;
  void transportStopPlugins() override;
  void barPassed() override;

 private:
  Song& song_;
};

// Gives the metronome's click preparation and import the session's audio file reader and WAV
// writer. Idempotent; any thread.
void InstallMetronomeClickFileAccess();

}  // namespace tw
