// Move, copy, eject, bypass and editor parameter edits through the real core loop.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bus/core_command.h"
#include "core/plugin_command_fixture.h"
#include "core/plugin_work/plugin_copy_kit.h"
#include "core/plugin_work/plugin_slot_kit.h"
#include "core/plugin_work/plugin_slot_rules.h"
#include "records/session_modes.h"
#include "runtime/ui_dispatch.h"
#include "support/log_capture.h"

namespace tw {
namespace {

// A plug-in with fixed answers for the edits' checks.
class Editable : public test::StubPlugin {
 public:
  explicit Editable(std::string name, PluginType type = PluginType::VST3, bool instrument = false)
      : StubPlugin(nullptr, 48000, 64, name, "/plugins/" + name + ".vst3"), type_(type), instrument_(instrument) {}
  bool supportsParameterUndo() override { return true; }
  PluginType getPluginType() override { return type_; }
  bool isInstrument() override { return instrument_; }

 private:
  PluginType type_;
  bool instrument_;
};

class PluginSlotCommandsTest : public test::PluginCommandFixture {
 protected:
  // The copy command as the page's request makes it: the copy made on the UI thread.
  CoreCommand copy(int32_t fromTrackId, int32_t fromSlot, int32_t toTrackId, int32_t toSlot) {
    cmd::TrackMovePlugin m{fromTrackId, fromSlot, toTrackId, toSlot, 1, {}};
    PostToUi([&] { m.ready = ErasedBox::own(PreparePluginCopy(rig.song(), fromTrackId, fromSlot, toTrackId, toSlot)); });
    ui.pump();
    return CoreCommand(m);
  }
  // The move command as the page's request makes it: a holder made on the UI thread for a
  // destination slot that has none.
  CoreCommand move(int32_t fromTrackId, int32_t fromSlot, int32_t toTrackId, int32_t toSlot) {
    cmd::TrackMovePlugin m{fromTrackId, fromSlot, toTrackId, toSlot, 0, {}};
    PostToUi([&] { m.ready = ErasedBox::own(PreparePluginMove(rig.song(), toTrackId, toSlot)); });
    ui.pump();
    return CoreCommand(m);
  }
  // The load command as the page's request makes it: the plug-in made on the UI thread.
  CoreCommand preparedLoad(int32_t trackId, int32_t slot, const std::string& path) {
    cmd::TrackLoadPlugin l;
    l.trackId = trackId;
    l.slot = slot;
    l.path = HeapBox<std::string>::make(path);
    PostToUi([&] { l.ready = ErasedBox::own(PreparePluginLoad(rig.song(), trackId, slot, path)); });
    ui.pump();
    return CoreCommand(l);
  }
  // A built-in gain in the track's slot, loaded through the queue, at -6 dB.
  std::shared_ptr<IPlugin> loadGain(int32_t trackId, int32_t slot) {
    load(trackId, slot, "native:gain");
    pass();
    ui.pump();
    pass();
    std::shared_ptr<IPlugin> gain = plugin(trackId, slot);
    if (gain) gain->setNativeParameter(0, -6.0);
    return gain;
  }

  // A load of `p` through the queue: the plug-in stands in the slot as if created there.
  void loadThroughQueue(int32_t trackId, int32_t slot, const std::shared_ptr<IPlugin>& p) {
    place(trackId, slot, p);
    settleQueuedLoad(PendingPluginLoad{}, trackId, slot, p->getPath());
  }
};

TEST_F(PluginSlotCommandsTest, MoveSwapsOccupiedSlotsAndLinksTheHolderItsRequestMade) {
  auto a = place(0, 0, std::make_shared<Editable>("A"), true);
  auto b = place(1, 2, std::make_shared<Editable>("B"), false);
  post(move(0, 0, 1, 2));
  EXPECT_EQ(plugin(0, 0), b);
  EXPECT_EQ(plugin(1, 2), a);
  EXPECT_FALSE(holder(0, 0)->isBypassed());
  EXPECT_TRUE(holder(1, 2)->isBypassed()) << "the bypass flag travels with the plug-in";
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::PluginMove);

  ASSERT_EQ(holder(1, 9), nullptr);
  // Without the holder its request makes, the core makes none and refuses the move.
  post(CoreCommand(cmd::TrackMovePlugin{1, 2, 1, 9, 0, {}}));
  EXPECT_EQ(holder(1, 9), nullptr);
  EXPECT_EQ(plugin(1, 2), a);
  const CoreCommand made = move(1, 2, 1, 9);
  EXPECT_EQ(holder(1, 9), nullptr) << "the holder is in no slot before the core links it";
  post(made);
  ASSERT_NE(holder(1, 9), nullptr);
  EXPECT_EQ(plugin(1, 9), a);
  EXPECT_FALSE(plugin(1, 2));
  EXPECT_EQ(undo().size(), 2u);
}

TEST_F(PluginSlotCommandsTest, RefusedMovesChangeNothing) {
  auto a = place(0, 0, std::make_shared<Editable>("A"));
  const cmd::TrackMovePlugin refused[] = {
      {0, 0, 0, 0, 0, {}},   // onto itself
      {0, 32, 1, 0, 0, {}},  // slot out of range
      {0, 5, 1, 0, 0, {}},   // empty source
      {0, 0, 7, 0, 1, {}},   // copy to no track
      {0, 0, 1, 0, 1, {}},   // a copy its request did not make
  };
  for (const auto& m : refused) post(CoreCommand(m));
  EXPECT_EQ(plugin(0, 0), a);
  EXPECT_TRUE(undo().empty());
}

// A copy is made on the UI thread with the source's state, and the core only links it: the source
// never leaves its slot, and the copy's undo step takes it out again, or puts back the occupant
// it replaced.
TEST_F(PluginSlotCommandsTest, ACopyIsLinkedWithItsStateWhileTheSourceStaysInItsSlot) {
  const std::shared_ptr<IPlugin> source = loadGain(0, 0);
  ASSERT_TRUE(source);
  auto occupant = place(1, 5, std::make_shared<Editable>("Occupant"), true);
  struct Case {
    const char* name;
    int32_t toSlot;
    std::shared_ptr<IPlugin> occupant;  // what the destination held
    uint32_t undoKind;
  };
  const Case cases[] = {
      {"into an empty slot without a holder", 4, nullptr, SessionHistoryKind::PluginRemoveChecked},
      {"over an occupant", 5, occupant, SessionHistoryKind::PluginSwap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    undo().clear();
    const CoreCommand command = copy(0, 0, 1, c.toSlot);
    EXPECT_EQ(plugin(0, 0), source);
    EXPECT_EQ(plugin(1, c.toSlot), c.occupant) << "the copy is in no slot before the core links it";
    post(command);
    EXPECT_EQ(plugin(0, 0), source);
    const std::shared_ptr<IPlugin> copied = plugin(1, c.toSlot);
    ASSERT_TRUE(copied);
    EXPECT_NE(copied, source);
    EXPECT_EQ(copied->getNativeParameter(0), -6.0);
    EXPECT_NE(copied->sessionGenerationStamp.load(), 0u);
    EXPECT_TRUE(core().pendingPluginLoads.empty());
    ASSERT_EQ(undo().size(), 1u);
    EXPECT_EQ(undo()[0].kind, c.undoKind);
    post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_EQ(plugin(1, c.toSlot), c.occupant);
    if (c.occupant) {
      EXPECT_TRUE(holder(1, c.toSlot)->isBypassed()) << "the occupant comes back with its flag";
    }
  }
}

// A load's plug-in is made on the UI thread and the core only links it: into an empty slot with
// an undo step, over an occupant without one (as before); a creation that fails leaves the slot
// as it was.
TEST_F(PluginSlotCommandsTest, APreparedLoadIsLinkedAndAFailedOneLeavesTheSlotAsItWas) {
  auto occupant = place(1, 5, std::make_shared<Editable>("Occupant"));
  struct Case {
    const char* name;
    int32_t slot;
    std::string path;
    bool loads;
    size_t steps;
  };
  const Case cases[] = {
      {"into an empty slot without a holder", 4, "native:eq", true, 1},
      {"a creation that fails, over an occupant", 5, "/plugins/Missing.vst3", false, 0},
      {"over an occupant", 5, "native:chorus", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<IPlugin> before = plugin(1, c.slot);
    const size_t records = undo().size();
    const CoreCommand command = preparedLoad(1, c.slot, c.path);
    EXPECT_EQ(plugin(1, c.slot), before) << "the plug-in is in no slot before the core links it";
    post(command);
    const std::shared_ptr<IPlugin> now = plugin(1, c.slot);
    if (c.loads) {
      ASSERT_TRUE(now);
      EXPECT_EQ(now->getPath(), c.path);
    } else {
      EXPECT_EQ(now, before);
    }
    EXPECT_EQ(undo().size() - records, c.steps);
    EXPECT_TRUE(core().pendingPluginLoads.empty());
  }
  post(CoreCommand(cmd::SessionUndo{}));
  EXPECT_FALSE(plugin(1, 4)) << "the load's undo step takes it out again";
}

// What changes between the making of a copy or a load and its link: one whose destination is no
// longer the track (or the session) it was made for is refused, and the page told when a slot of
// that id still exists; one to a track that is gone is refused as one to no track.
TEST_F(PluginSlotCommandsTest, ACopyOrALoadIsRefusedWhenItsDestinationChangedSinceItWasMade) {
  const auto deleteTrack = [this] {
    cmd::TrackDelete del;
    del.trackId = 1;
    post(CoreCommand(del));
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool lands;
    bool told;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, true, false},
      {"the destination track is deleted", deleteTrack, false, false},
      {"another track takes the destination's id",
       [&] {
         deleteTrack();
         ASSERT_NE(rig.song().add_track(1, 0, QuantizeMode::kOneBar, true), nullptr);
       },
       false, true},
      {"a new session", [this] { rig.song().projectSessionGeneration.fetch_add(1); }, false, true},
  };
  const std::shared_ptr<IPlugin> source = loadGain(0, 0);
  ASSERT_TRUE(source);
  const std::pair<const char*, std::function<CoreCommand()>> edits[] = {
      {"a copy", [this] { return copy(0, 0, 1, 6); }},
      {"a load", [this] { return preparedLoad(1, 6, "native:eq"); }},
  };
  for (const auto& [edit, make] : edits) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(edit) + ": " + c.name);
      const CoreCommand command = make();
      c.change();
      const size_t records = undo().size();
      drained();
      post(command);
      Track* destination = rig.song().get_track_by_id(1);
      const bool landed = destination && destination->pluginSlots[6] && destination->pluginSlots[6]->hasPlugin();
      EXPECT_EQ(landed, c.lands);
      EXPECT_EQ(undo().size() - records, c.lands ? 1u : 0u);
      bool told = false;
      for (const UiEvent& e : drained()) told = told || e.getIf<InfoMessage>() != nullptr;
      EXPECT_EQ(told, c.told) << "the page is told of an edit refused for a changed destination";
      EXPECT_EQ(plugin(0, 0), source);
      if (landed) post(CoreCommand(cmd::TrackEjectPlugin{1, 6}));
      if (!rig.song().get_track_by_id(1)) {
        ASSERT_NE(rig.song().add_track(1, 0, QuantizeMode::kOneBar, true), nullptr);
      }
    }
  }
}

// A load whose plug-in the UI thread has not created yet: an edit of the slot meanwhile (an undo
// putting an ejected plug-in back, an eject, a move into it) cancels it, so the creation leaves
// the slot as the edit left it and nothing leaves a slot without an undo step.
TEST_F(PluginSlotCommandsTest, EditsOfASlotStillLoadingStandWhenTheCreationRuns) {
  struct Case {
    const char* name;
    // Makes the edit while a load of (0, slot) waits for the UI thread; returns what the slot
    // must hold once the UI thread has run.
    std::function<std::shared_ptr<IPlugin>(int32_t slot)> edit;
  };
  const std::vector<Case> cases = {
      {"undo of the eject before the load",
       [this](int32_t s) -> std::shared_ptr<IPlugin> {
         auto a = place(0, s, std::make_shared<Editable>("A"));
         post(CoreCommand(cmd::TrackEjectPlugin{0, s}));
         load(0, s, "native:gain");
         pass();
         post(CoreCommand(cmd::SessionUndo{}));
         EXPECT_EQ(plugin(0, s), a);
         return a;
       }},
      {"eject",
       [this](int32_t s) -> std::shared_ptr<IPlugin> {
         load(0, s, "native:gain");
         pass();
         post(CoreCommand(cmd::TrackEjectPlugin{0, s}));
         return nullptr;
       }},
      {"move into the slot",
       [this](int32_t s) -> std::shared_ptr<IPlugin> {
         auto c = place(1, s, std::make_shared<Editable>("C"));
         load(0, s, "native:gain");
         pass();
         post(CoreCommand(cmd::TrackMovePlugin{1, s, 0, s, 0, {}}));
         EXPECT_EQ(undo().back().kind, SessionHistoryKind::PluginMove);
         return c;
       }},
  };
  int32_t slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    undo().clear();
    const std::shared_ptr<IPlugin> expected = c.edit(slot);
    ui.pump();
    pass();
    ui.pump();
    pass();
    EXPECT_EQ(plugin(0, slot), expected);
    EXPECT_TRUE(core().pendingPluginLoads.empty());
    ++slot;
  }
}

// The slot rules are checked where a copy or a load is made: one they refuse never reaches its
// slot, and the page is told why with the code of a refused chain; the master bus takes an audio
// effect that a MIDI track without an instrument refuses.
TEST_F(PluginSlotCommandsTest, ACopyOrALoadTheSlotRulesRefuseIsNeverLinkedAndThePageIsTold) {
  const std::shared_ptr<IPlugin> source = loadGain(0, 0);
  ASSERT_TRUE(source);
  rig.song().get_track_by_id(1)->set_type(TrackType::kMidi);
  struct Case {
    const char* name;
    std::function<CoreCommand()> make;
    int32_t trackId;
    int32_t slot;
    const char* rejection;  // the log line's tail when refused, null when the edit lands
  };
  const Case cases[] = {
      {"a copy of an audio effect to a MIDI track", [this] { return copy(0, 0, 1, 4); }, 1, 4,
       "reason=audio FX on MIDI track without preceding VSTi trackId=1 slot=4 path=native:gain"},
      {"a load of an audio effect on a MIDI track", [this] { return preparedLoad(1, 4, "native:eq"); }, 1, 4,
       "reason=audio FX on MIDI track without preceding VSTi trackId=1 slot=4 path=native:eq"},
      {"a copy of an audio effect to the master bus", [this] { return copy(0, 0, -2, 3); }, -2, 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    drained();
    const size_t records = undo().size();
    const CoreCommand command = c.make();
    // The page hears of the refusal while the edit is made, before the core sees it.
    std::vector<InfoMessage> told;
    for (const InfoMessage* m : test::All<InfoMessage>(drained())) told.push_back(*m);
    post(command);
    EXPECT_EQ(plugin(c.trackId, c.slot) != nullptr, c.rejection == nullptr);
    EXPECT_EQ(undo().size() - records, c.rejection ? 0u : 1u);
    EXPECT_EQ(plugin(0, 0), source);
    const std::string lines = log.Finish();
    if (c.rejection) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].trackId, c.trackId);
      EXPECT_EQ(told[0].code, 1001);
      EXPECT_EQ(told[0].text, checkPluginSlotCompatibility("audio FX on MIDI track without preceding VSTi"));
      EXPECT_NE(lines.find(std::string("[ENGINE][PLUGIN] Reject plugin chain. ") + c.rejection), std::string::npos);
    } else {
      EXPECT_TRUE(told.empty());
      EXPECT_EQ(lines.find("Reject plugin chain"), std::string::npos);
    }
  }
}

TEST_F(PluginSlotCommandsTest, BuiltInCopyWithoutASavedStateIsAbandoned) {
  test::LogCapture log;
  auto native = place(0, 3, std::make_shared<Editable>("Unsaved", PluginType::NATIVE));
  post(copy(0, 3, 1, 0));
  EXPECT_EQ(plugin(0, 3), native);
  EXPECT_FALSE(plugin(1, 0));
  EXPECT_TRUE(undo().empty());
  EXPECT_NE(log.Finish().find("[DIAG] NativePluginCopy aborted: snapshot unavailable from=0s3"), std::string::npos);
}

TEST_F(PluginSlotCommandsTest, EjectRecordsTheInstanceOnlyWhenOneCameOut) {
  auto a = place(0, 1, std::make_shared<Editable>("A"));
  post(CoreCommand(cmd::TrackEjectPlugin{0, 1}));
  EXPECT_FALSE(plugin(0, 1));
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::PluginRestore);
  EXPECT_EQ(undo()[0].plugin, a);

  Track* track = rig.song().get_track_by_id(0);
  track->set_missing_plugin(6, "Lost");
  drained();
  post(CoreCommand(cmd::TrackEjectPlugin{0, 6}));
  EXPECT_FALSE(track->get_missing_plugin(6, nullptr));
  countChains(drained());
  EXPECT_EQ(undo().size(), 1u);

  rig.song().master->loadVSTPlugin("native:gain", 2);
  ui.pump();
  holder(-2, 2)->takePlugin();
  post(CoreCommand(cmd::TrackEjectPlugin{-2, 2}));
  EXPECT_EQ(undo().size(), 1u) << "an empty master slot records nothing";
}

TEST_F(PluginSlotCommandsTest, BypassRecordsOnlyAChange) {
  auto a = place(0, 2, std::make_shared<Editable>("A"));
  const uint64_t revision = rig.song().editRevision.load();
  post(CoreCommand(cmd::TrackSetPluginBypass{0, 2, 1}));
  EXPECT_TRUE(holder(0, 2)->isBypassed());
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::PluginBypass);
  EXPECT_EQ(undo()[0].newInt, 1);
  EXPECT_EQ(undo()[0].oldInt, 0);
  const uint64_t bypassed = rig.song().editRevision.load();
  EXPECT_GT(bypassed, revision);
  post(CoreCommand(cmd::TrackSetPluginBypass{0, 2, 1}));
  EXPECT_EQ(undo().size(), 1u);
  EXPECT_EQ(rig.song().editRevision.load(), bypassed);
}

TEST_F(PluginSlotCommandsTest, EditorGestureIsRecordedOnlyForTheCurrentSessionsStampedInstance) {
  auto loaded = std::make_shared<Editable>("Loaded");
  loadThroughQueue(1, 3, loaded);
  auto unstamped = place(0, 5, std::make_shared<Editable>("Unstamped"));
  undo().clear();
  auto edit = [&](const std::shared_ptr<IPlugin>& p, double from, double to) {
    cmd::PluginParameterEdit e;
    e.plugin = p.get();
    e.sessionGeneration = p->sessionGenerationStamp.load();
    e.parameterId = 7;
    e.beginValue = from;
    e.endValue = to;
    post(CoreCommand(e));
  };
  ASSERT_NE(loaded->sessionGenerationStamp.load(), 0u);
  edit(loaded, 0.2, 0.8);
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::PluginParameter);
  EXPECT_EQ(undo()[0].trackId, 1);
  EXPECT_EQ(undo()[0].slot, 3);
  EXPECT_EQ(undo()[0].pluginParamIndex, 7);
  EXPECT_EQ(undo()[0].oldDouble, 0.2);
  EXPECT_EQ(undo()[0].newDouble, 0.8);

  edit(unstamped, 0.2, 0.8);
  edit(loaded, 0.5, 0.5 + 1e-8);
  EXPECT_EQ(undo().size(), 1u) << "never stamped, or no real change";
  rig.song().projectSessionGeneration.fetch_add(1);  // a new project since the load
  edit(loaded, 0.2, 0.8);
  EXPECT_EQ(undo().size(), 1u);
}

}  // namespace
}  // namespace tw
