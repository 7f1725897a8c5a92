#pragma once
// State a track's block render shares between its audio and MIDI stages (one block, core
// thread). Not for use outside the track's own render files.
#include <array>
#include <cstdint>
#include <memory>

#include "plugins/api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/midi_input_event.h"
#include "session/track.h"

namespace tw {

// The slots as the block sees them: references copied once, so that a slot changed on another
// thread never frees a plug-in during the chain.
struct Track::PluginSnapshot_ {
  std::array<std::shared_ptr<IPlugin>, Track::kPluginSlotCount> plugin;
  std::array<bool, Track::kPluginSlotCount> bypassed{};
  std::array<PluginFactory*, Track::kPluginSlotCount> factory{};
  void take(const std::array<PluginFactory*, Track::kPluginSlotCount>& slots) {
    for (size_t i = 0; i < slots.size(); ++i) {
      factory[i] = slots[i];
      plugin[i] = slots[i] ? slots[i]->getPlugin() : nullptr;
      bypassed[i] = slots[i] ? slots[i]->isBypassed() : false;
    }
  }
  void release() {
    for (auto& p : plugin) p.reset();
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

}  // namespace tw
