#pragma once
// A core loop rig for the command handler tests: posts commands through the real bus, runs the
// real loop, and reads back events, history and the session fingerprint. Tracks, cells and
// mappings that history records keep are freed through the discarders installed here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/preferences.h"
#include "bus/core_command.h"
#include "bus/ui_event.h"
#include "core/loop/core_loop.h"
#include "core/history/session_history.h"
#include "core/history/session_history_action.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"

namespace tw::test {

class CommandHandlerTest : public ::testing::Test {
 protected:
  explicit CommandHandlerTest(int tracks = 2, int scenes = 4) : rig_(tracks, scenes) {
    HistoryResourceDiscarders d;
    d.deleteTrack = [](Track* t) { delete t; };
    d.deleteScene = [](Scene* s) { delete s; };
    SetHistoryResourceDiscarders(d);
    // The first pass publishes the session snapshot; the tests look at what their command adds.
    rig_.runPasses(1);
    rig_.takeEvents();
  }
  ~CommandHandlerTest() override {
    // Records must go while the discarders are still in place.
    rig_.loop().history().undoStack().clear();
    rig_.loop().history().redoStack().clear();
    SetHistoryResourceDiscarders(HistoryResourceDiscarders{});
  }

  // Posts the command and runs one pass; drops the events of earlier passes first.
  void run(CoreCommand command) {
    rig_.takeEvents();
    ASSERT_TRUE(rig_.post(command));
    rig_.runPasses(1);
  }

  template <class T>
  std::vector<T> events() {
    std::vector<T> out;
    for (const UiEvent& e : rig_.takeEvents()) {
      if (const T* r = e.getIf<T>()) out.push_back(*r);
    }
    return out;
  }

  // The reasons of the SessionStructureChanged events of the last pass.
  std::vector<std::string> structureReasons() {
    std::vector<std::string> out;
    for (const auto& r : events<SessionStructureChanged>()) out.push_back(r.reason);
    return out;
  }

  SessionHistoryStack& undo() { return rig_.loop().history().undoStack(); }
  uint64_t editRevision() { return rig_.song().editRevision.load(); }
  Song& song() { return rig_.song(); }

  void setPreferences(void (*edit)(SongSettings&)) {
    SongSettings s = GetPreferencesSnapshot();
    edit(s);
    PublishPreferences(s);
  }

  CoreLoopRig rig_;
};

}  // namespace tw::test
