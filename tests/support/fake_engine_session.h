#pragma once
// Small fakes of the engine's view of the session: a track whose every property is a plain
// field and whose processing fills its buffers with fixed levels (and remembers what it was fed
// and in which order it ran), and a song that publishes a list of such tracks.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_session.h"

namespace tw::test {

class FakeEngineTrack : public EngineTrack {
 public:
  // Built with `channels` pre- and post-fader buffers of `frames` floats.
  FakeEngineTrack(int trackId, int channels, uint64_t frames) : id(trackId) {
    pre.assign(static_cast<size_t>(channels), std::vector<float>(frames, 0.0f));
    post.assign(static_cast<size_t>(channels), std::vector<float>(frames, 0.0f));
    preLevel.assign(static_cast<size_t>(channels), 0.0f);
    postLevel.assign(static_cast<size_t>(channels), 0.0f);
  }
  virtual ~FakeEngineTrack() = default;

  // Sets post-fader channel c to `level` (and the pre-fader one to `level` x `preFactor`).
  void setLevels(std::vector<float> levels, float preFactor = 1.0f) {
    postLevel = levels;
    for (float& l : levels) l *= preFactor;
    preLevel = std::move(levels);
  }

  int engine_track_id() const override { return id; }
  int engine_track_type() const override { return type; }
  bool engine_is_active() const override { return active; }
  bool engine_is_recording() const override { return recording; }
  bool engine_is_triggered_for_recording() const override { return triggeredForRecording; }
  bool engine_is_armed() const override { return armed; }
  bool engine_is_selected() const override { return selected; }
  bool engine_is_pfl() const override { return pfl; }
  int engine_monitor_style() const override { return monitorStyle; }
  int engine_monitor_auto_behavior() const override { return monitorAutoBehavior; }
  float engine_monitor_input_gain() const override { return monitorInputGain; }
  float engine_send_level(int bus) const override { return bus >= 0 && bus < 4 ? sends[bus] : 0.0f; }
  uint32_t engine_send_pre_fader_mask() const override { return preFaderMask; }
  EngineOutputRoute engine_output_route() const override { return route; }
  int engine_output_channel_count() const override { return static_cast<int>(outputChannels.size()); }
  int engine_output_channel(int j) const override {
    return j >= 0 && j < static_cast<int>(outputChannels.size()) ? outputChannels[static_cast<size_t>(j)] : -1;
  }
  int engine_internal_input_mode() const override { return internalInputMode; }
  int engine_internal_input_source_track_id() const override { return internalInputSource; }
  int engine_internal_input_tap_point() const override { return internalInputTap; }
  const EngineBufferSet& engine_pre_fader_buffers() const override { return pre; }
  const EngineBufferSet& engine_post_fader_buffers() const override { return post; }
  const EngineBufferSet& engine_pfl_tap_buffers() const override { return pre; }
  int engine_midi_input_device_id() const override { return midiInputDevice; }
  bool engine_has_loaded_instrument() const override { return loadedInstrument; }
  int engine_last_process_micros() const override { return processMicros; }
  int engine_heaviest_plugin_micros() const override { return pluginMicros; }
  int engine_heaviest_plugin_slot() const override { return pluginSlot; }
  int64_t engine_chain_latency() const override { return chainLatency; }
  bool engine_carries_live_input() const override { return liveInput; }

  void engine_set_tempo_and_bar_phase(double bpm, double barPhase) override {
    tempo = bpm;
    phase = barPhase;
  }

  // Fills the buffers with their levels, or with level + what was fed this block (left into
  // channel 0, right into channel 1). Appends the id to `processLog` (reserve it first: the
  // render's allocation test counts the log's growth too).
  void process(uint64_t frames, const MidiInputEvent*, uint64_t eventCount) override {
    ++processCalls;
    lastFrames = frames;
    lastEventCount = eventCount;
    if (processLog) processLog->push_back(id);
    if (onProcess) onProcess();
    for (size_t c = 0; c < post.size(); ++c) {
      float fed = 0.0f;
      if (fedThisBlock && c < 2) fed = c == 0 ? fedLeft : fedRight;
      std::fill(post[c].begin(), post[c].end(), postLevel[c] + fed);
      if (c < pre.size()) std::fill(pre[c].begin(), pre[c].end(), preLevel[c] + fed);
    }
    fedThisBlock = false;
  }
  void feed_internal_input(const std::vector<float>& left, const std::vector<float>& right,
                           uint64_t frames) override {
    ++internalFeeds;
    takeFeed(left, right, frames);
  }
  void feed_return_input(const std::vector<float>& left, const std::vector<float>& right,
                         uint64_t frames) override {
    ++returnFeeds;
    takeFeed(left, right, frames);
  }
  void follow_master_outChs(const std::vector<int32_t>& channels) override {
    outputChannels.assign(channels.begin(), channels.end());
  }

  // Properties (plain fields; the test thread sets them between blocks).
  int id;
  int type = 0;
  bool active = true;
  bool recording = false;
  bool triggeredForRecording = false;
  bool armed = false;
  bool selected = false;
  bool pfl = false;
  int monitorStyle = 2;
  int monitorAutoBehavior = -1;
  float monitorInputGain = 0.0f;
  float sends[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  uint32_t preFaderMask = 0;
  EngineOutputRoute route = EngineOutputRoute::kMaster;
  std::vector<int> outputChannels{0, 1};
  int internalInputMode = 0;
  int internalInputSource = -1;
  int internalInputTap = 1;
  int midiInputDevice = -1;
  bool loadedInstrument = false;
  int processMicros = 0;
  int pluginMicros = 0;
  int pluginSlot = -1;
  int64_t chainLatency = 0;
  bool liveInput = false;
  EngineBufferSet pre;
  EngineBufferSet post;
  std::vector<float> preLevel;
  std::vector<float> postLevel;

  // What the render did to the track.
  std::vector<int>* processLog = nullptr;
  std::function<void()> onProcess;  // runs inside process, before the buffers are filled
  int processCalls = 0;
  uint64_t lastFrames = 0;
  uint64_t lastEventCount = 0;
  int internalFeeds = 0;
  int returnFeeds = 0;
  bool fedThisBlock = false;
  float fedLeft = 0.0f;   // the last frame fed into the left input
  float fedRight = 0.0f;  // the last frame fed into the right input
  double tempo = 0.0;
  double phase = -1.0;

 private:
  void takeFeed(const std::vector<float>& left, const std::vector<float>& right, uint64_t frames) {
    const std::vector<float>& r = right.empty() ? left : right;
    fedThisBlock = frames > 0 && left.size() >= frames && r.size() >= frames;
    fedLeft = fedThisBlock ? left[frames - 1] : 0.0f;
    fedRight = fedThisBlock ? r[frames - 1] : 0.0f;
  }
};

class FakeEngineSong : public EngineSong {
 public:
  virtual ~FakeEngineSong() = default;

  // Publishes `tracks` as the song's track list (test thread, between blocks).
  void setTracks(const std::vector<FakeEngineTrack*>& tracks) {
    auto list = std::make_shared<EngineTrackList>(tracks.begin(), tracks.end());
    snapshot.store(std::shared_ptr<const EngineTrackList>(std::move(list)));
  }

  std::shared_ptr<const EngineTrackList> engine_track_snapshot() const override {
    return snapshot.load();
  }
  Metro* engine_metro() const override { return metro; }
  Master* engine_master() const override { return master; }
  MidiServer* engine_midi_server() const override { return midiServer; }
  IAudioConfig* engine_audio_config() const override { return audioConfig; }
  double get_bpm() const override { return bpm; }
  void set_bpm(double value) override { bpm = value; }
  bool engine_is_playing() const override { return playing; }
  uint64_t engine_session_generation() const override { return sessionGeneration; }
  uint64_t engine_transport_epoch() const override { return transportEpoch; }
  bool engine_metronome_to_pfl() const override { return metronomeToPfl; }
  Song* engine_song_handle() override { return nullptr; }

  // MIDI input of the engine block: answers from the fields below and records every call.
  EngineBpmNoteSettings engine_bpm_note_settings() const override { return bpmNote; }
  int engine_held_bpm_note() const override { return heldBpmNote; }
  void engine_set_held_bpm_note(int note) override { heldBpmNote = note; }
  bool engine_midi_learn_active() const override { return learnActive; }
  bool engine_midi_pedal_capture() const override { return pedalCapture; }
  void push_midi_pedal_event(uint8_t status, uint8_t data1, uint8_t data2) override {
    pedalEvents.push_back({status, data1, data2});
  }
  void process_remote_midi_block(const MidiRemoteMessage* messages, uint32_t count, int64_t nowNs) override {
    remoteBlocks.emplace_back(messages, messages + count);
    remoteBlockTimes.push_back(nowNs);
  }

  std::atomic<std::shared_ptr<const EngineTrackList>> snapshot{std::make_shared<const EngineTrackList>()};
  Metro* metro = nullptr;
  Master* master = nullptr;
  MidiServer* midiServer = nullptr;
  IAudioConfig* audioConfig = nullptr;
  double bpm = 120.0;
  bool playing = false;
  uint64_t sessionGeneration = 1;
  uint64_t transportEpoch = 1;
  bool metronomeToPfl = false;
  EngineBpmNoteSettings bpmNote;
  int heldBpmNote = -1;
  bool learnActive = false;
  bool pedalCapture = false;
  std::vector<std::vector<int>> pedalEvents;
  std::vector<std::vector<MidiRemoteMessage>> remoteBlocks;
  std::vector<int64_t> remoteBlockTimes;
};

}  // namespace tw::test
