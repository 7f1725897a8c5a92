#pragma once
// The Song's side of the metronome's callbacks: transport state, the bar hook, the tracks' bar
// triggers and the tempo for the track slots' plug-ins.
#include "engine/metro.h"

namespace tw {

class Song;

class SongMetroHost final : public MetroHost {
 public:
  explicit SongMetroHost(Song& song) : song_(song) {}

  int clickSamplerVoices() const override;
  void tempoChanged(float tempo) override;
  void transportStarted() override;
  void transportStopped() override;
  void playingCleared() override;
  void barPassed() override;

 private:
  Song& song_;
};

}  // namespace tw
