#pragma once
// State a track's block render shares between its audio and MIDI stages (one block, core
// thread). Not for use outside the track's own render files.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/media/midi_event_order.h"
#include "session/tracks/track.h"

namespace tw {

class AudioServer;

// The slots as the block sees them: pointers copied once from the published array (which stays
// alive until the block ends) and the bypass flags read once.
struct Track::PluginSnapshot_ {
  std::array<IPlugin*, Track::kPluginSlotCount> plugin{};
  std::array<bool, Track::kPluginSlotCount> bypassed{};
  std::array<PluginFactory*, Track::kPluginSlotCount> factory{};
  void take(const PluginSlotArray_* slots) {
    if (!slots) return;
    for (size_t i = 0; i < plugin.size(); ++i) {
      factory[i] = slots->factory[i];
      plugin[i] = slots->owner[i].get();
      bypassed[i] = factory[i] ? factory[i]->isBypassed() : false;
    }
  }
};

struct Track::MidiStage_ {
  // The block's event list lives in storage of the rendering thread, set up once: filling 4096
  // records per track per block would cost more than the stage itself. Only [0, count) is used.
  MidiInputEvent* list = BlockEventStorage();
  int count = 0;
  bool midiThru = false;
  bool resetEmitted = false;
  bool pendingReleasesEmitted = false;
  bool allNotesOffRequested = false;
  bool instrumentsRun = false;
  bool toPlugins = false;
  bool anyInstrument = false;
  int32_t holdBlocks = 1;

  void push(uint8_t status, uint8_t data1, uint8_t data2, uint32_t offset) {
    if (count >= Track::kMaxBlockMidiEvents) return;  // a full list drops the event
    list[count++] = MidiInputEvent{status, data1, data2, offset, -1};
  }
  static MidiInputEvent* BlockEventStorage() {
    thread_local std::array<MidiInputEvent, Track::kMaxBlockMidiEvents> storage;
    return storage.data();
  }
};

// What the steps of one block share: the block's arguments, the decisions made once for the
// block and the times the stage timings are taken from.
struct Track::BlockContext_ {
  using Clock = std::chrono::steady_clock;

  uint64_t frames = 0;
  const MidiInputEvent* events = nullptr;
  uint64_t eventCount = 0;
  Clock::time_point start;
  int trackType = 0;
  double engineRate = 44100.0;
  // Channel maps.
  std::array<int32_t, Track::kMaxProcessChannels> inMap{};
  size_t inCount = 0;
  size_t outCount = 0;
  bool fed = false;  // the input buffers were loaded by feed_internal_input
  // The pre-fader buffers still hold the last block and are the mixer's to clear or overwrite.
  bool preFaderPending = false;
  Song* owner = nullptr;
  Scene* cell = nullptr;
  PluginSnapshot_ plugins;
  // Monitoring.
  int style = 0;
  bool audioTrack = false;
  bool monitorActive = false;
  float inputGain = 0.0f;
  float** inputBlock = nullptr;
  int deviceInputs = 0;
  MidiStage_ midi;
  // Transport and effects.
  bool playingNow = false;
  bool recordingNow = false;
  bool effectsRun = false;
  bool otherLayerInUse = false;  // in use and outside the lists that this block may change
  // Set by every step that may write into the process buffers after they were cleared.
  bool sound = false;
  // Recording.
  bool audioRecording = false;
  bool limitReached = false;
  // Plug-in delay measurement.
  bool measuring = false;
  int64_t latencyTotal = 0;
  AudioServer* engine = nullptr;
  bool chainRan = false;  // the insert chain processed this block
  bool ended = false;     // `end` holds the time the mixer finished
  Clock::time_point layersDone, mixDone, midiDone, routeDone, chainDone, end;
};

}  // namespace tw
