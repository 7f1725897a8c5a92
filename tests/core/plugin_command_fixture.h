#pragma once
// The core loop rig with a UI thread the test pumps, for driving the plug-in commands and the
// load queue pass by pass: built-in effects are real occupants, and scripted plug-ins are adopted
// into real slot holders where a case needs an instrument or fixed answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_event.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history_action.h"
#include "engine/master.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_session_access.h"
#include "session/song/song.h"
#include "session/song/song_plugin_access.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/posted_ui_thread.h"
#include "support/stub_plugin.h"

namespace tw::test {

class Instrument : public StubPlugin {
 public:
  Instrument() : StubPlugin(nullptr, 48000, 64, "Synth", "/plugins/synth.vst3") {}
  bool isInstrument() override { return true; }
};

template <class T>
std::vector<const T*> All(const std::vector<UiEvent>& events) {
  std::vector<const T*> out;
  for (const UiEvent& e : events) {
    if (const T* r = e.getIf<T>()) out.push_back(r);
  }
  return out;
}

class PluginCommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallSongPluginSessionAccess();
    rig.runPasses(1);
    rig.takeEvents();
  }

  void TearDown() override { SetPluginSessionAccess({}); }

  void load(int32_t trackId, int32_t slot, const std::string& path, bool restore = false,
            const std::string& snapshot = {}, bool open = false, bool bypassed = false) {
    cmd::TrackLoadPlugin c;
    c.trackId = trackId;
    c.slot = slot;
    c.path = HeapBox<std::string>::make(path);
    if (!snapshot.empty()) c.snapshotPath = HeapBox<std::string>::make(snapshot);
    c.projectRestore = restore ? 1 : 0;
    c.openWindowWhenReady = open ? 1 : 0;
    c.bypassed = bypassed ? 1 : 0;
    ASSERT_TRUE(rig.post(CoreCommand(c)));
  }
  // One loop pass with the event bus drained first, as the page's pump would have it.
  void pass() {
    countChains(rig.takeEvents());
    rig.runPasses(1);
  }
  // Posts `c` and runs one pass.
  void post(CoreCommand c) {
    ASSERT_TRUE(rig.post(std::move(c)));
    pass();
  }
  // Puts `p` into the track's slot (its holder made on demand) with the bypass flag, as if it
  // had been created there.
  template <class P>
  std::shared_ptr<P> place(int32_t trackId, int32_t slot, std::shared_ptr<P> p, bool bypassed = false) {
    PluginFactory* h = rig.song().get_track_by_id(trackId)->plugin_slot_holder(slot);
    h->setOwner(nullptr, trackId);
    h->adoptPlugin(std::shared_ptr<IPlugin>(p));
    h->setBypassed(bypassed);
    return p;
  }
  // Hands the load queue `record` as an issued load of `path` into the track's slot in this
  // session, runs the pass that settles it and checks that the queue is empty again.
  void settleQueuedLoad(PendingPluginLoad record, int32_t trackId, int32_t slot, const std::string& path) {
    record.trackId = trackId;
    record.slot = slot;
    record.path = path;
    record.loadIssued = true;
    record.track = rig.song().get_track_by_id(trackId);
    record.sessionGeneration = rig.song().projectSessionGeneration.load();
    core().pendingPluginLoads.push_back(std::move(record));
    pass();
    ASSERT_TRUE(core().pendingPluginLoads.empty());
  }
  void countChains(const std::vector<UiEvent>& taken) {
    for (const UiEvent& e : taken) {
      if (e.getIf<PluginSlotsChanged>()) ++chainPublications;
    }
  }
  const std::vector<UiEvent>& drained() {
    events = rig.takeEvents();
    return events;
  }
  PluginFactory* holder(int32_t trackId, int32_t slot) {
    if (trackId == -2) return rig.song().master->plugin_slot(slot);
    return rig.song().get_track_by_id(trackId)->pluginSlots[static_cast<size_t>(slot)];
  }
  std::shared_ptr<IPlugin> plugin(int32_t trackId, int32_t slot) {
    PluginFactory* h = holder(trackId, slot);
    return h ? h->getPlugin() : nullptr;
  }
  CoreThread& core() { return rig.core(); }
  SessionHistoryStack& undo() { return rig.loop().history().undoStack(); }

  CoreLoopRig rig{2, 4};
  PostedUiThread ui{&rig.song()};
  std::vector<UiEvent> events;
  int chainPublications = 0;
};

}  // namespace tw::test
