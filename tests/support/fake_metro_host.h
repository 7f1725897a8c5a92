#pragma once
// The Song as the metronome sees it: the flags the metronome writes, the figures it reads and
// the calls it makes, kept for tests to set and inspect. Single-threaded: the test thread, or the
// one thread that drives the metronome.
#include <utility>
#include <vector>

#include "engine/metro.h"

namespace tw::test {

class FakeMetroHost : public MetroHost {
 public:
  bool isPlaying() const override { return songPlaying; }
  void setIsPlaying(bool on) override { songPlaying = on; }
  void setTransportPlaying(bool on) override {
    songPlaying = on;
    playState = on ? 1 : 0;
  }
  int clipPoolCount() const override { return clips; }
  bool anyTrackRecording() const override { return recording; }
  int outputChannelCount() const override { return outputs; }
  double engineSampleRate() const override { return rate; }
  void tempoChanged(double tempo) override { tempos.push_back(tempo); }
  void transportPlayPlugins() override { ++pluginPlays; }
  void transportStopPlugins() override { ++pluginStops; }
  void barPassed() override {
    bars.emplace_back(metro != nullptr ? metro->barNumber.load() : 0,
                      metro != nullptr ? metro->get_bar_position() : 0.0f);
  }

  bool songPlaying = false;
  int playState = 0;
  int clips = 0;
  bool recording = false;
  int outputs = 2;
  double rate = 0.0;  // the audio configuration's rate; 0 without one
  std::vector<double> tempos;
  int pluginPlays = 0;
  int pluginStops = 0;
  const Metro* metro = nullptr;  // when set, each bar hook notes its bar number and position
  std::vector<std::pair<int, float>> bars;
};

}  // namespace tw::test
