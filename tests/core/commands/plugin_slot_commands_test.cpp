// Move, copy, eject, bypass and editor parameter edits through the real core loop.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "core/plugin_command_fixture.h"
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
  // A load of `p` through the queue: the plug-in stands in the slot as if created there.
  void loadThroughQueue(int32_t trackId, int32_t slot, const std::shared_ptr<IPlugin>& p) {
    place(trackId, slot, p);
    settleQueuedLoad(PendingPluginLoad{}, trackId, slot, p->getPath());
  }
};

TEST_F(PluginSlotCommandsTest, MoveSwapsOccupiedSlotsAndCreatesAMissingHolder) {
  auto a = place(0, 0, std::make_shared<Editable>("A"), true);
  auto b = place(1, 2, std::make_shared<Editable>("B"), false);
  post(CoreCommand(cmd::TrackMovePlugin{0, 0, 1, 2, 0}));
  EXPECT_EQ(plugin(0, 0), b);
  EXPECT_EQ(plugin(1, 2), a);
  EXPECT_FALSE(holder(0, 0)->isBypassed());
  EXPECT_TRUE(holder(1, 2)->isBypassed()) << "the bypass flag travels with the plug-in";
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::PluginMove);

  ASSERT_EQ(holder(1, 9), nullptr);
  post(CoreCommand(cmd::TrackMovePlugin{1, 2, 1, 9, 0}));
  ASSERT_NE(holder(1, 9), nullptr);
  EXPECT_EQ(plugin(1, 9), a);
  EXPECT_FALSE(plugin(1, 2));
  EXPECT_EQ(undo().size(), 2u);
}

TEST_F(PluginSlotCommandsTest, RefusedMovesChangeNothing) {
  auto a = place(0, 0, std::make_shared<Editable>("A"));
  const cmd::TrackMovePlugin refused[] = {
      {0, 0, 0, 0, 0},   // onto itself
      {0, 32, 1, 0, 0},  // slot out of range
      {0, 5, 1, 0, 0},   // empty source
      {0, 0, 7, 0, 1},   // copy to no track
  };
  for (const auto& m : refused) post(CoreCommand(m));
  EXPECT_EQ(plugin(0, 0), a);
  EXPECT_TRUE(undo().empty());
}

TEST_F(PluginSlotCommandsTest, CopyKeepsTheSourceOutUntilTheStateIsAppliedThenPutsItBack) {
  load(0, 0, "native:gain");
  pass();
  ui.pump();
  pass();
  std::shared_ptr<IPlugin> source = plugin(0, 0);
  ASSERT_TRUE(source);
  source->setNativeParameter(0, -6.0);
  undo().clear();

  post(CoreCommand(cmd::TrackMovePlugin{0, 0, 1, 4, 1}));
  EXPECT_FALSE(plugin(0, 0)) << "the source waits outside its slot";
  EXPECT_EQ(core().pendingCopySources.size(), 1u);
  ui.pump();  // creates the copy
  pass();     // ready: the copied state is posted
  ui.pump();  // applies it
  pass();
  EXPECT_EQ(plugin(0, 0), source) << "back once the copy has its state";
  ASSERT_TRUE(plugin(1, 4));
  EXPECT_NE(plugin(1, 4), source);
  EXPECT_EQ(plugin(1, 4)->getNativeParameter(0), -6.0);
  ASSERT_EQ(undo().size(), 1u);
  EXPECT_EQ(undo()[0].kind, SessionHistoryKind::PluginRemoveChecked) << "into an empty slot: undo removes the copy";
}

TEST_F(PluginSlotCommandsTest, CopyCancelledByALoadIntoTheDestinationBringsTheSourceBack) {
  load(0, 0, "native:gain");
  pass();
  ui.pump();
  pass();
  std::shared_ptr<IPlugin> source = plugin(0, 0);
  post(CoreCommand(cmd::TrackMovePlugin{0, 0, 1, 4, 1}));
  ASSERT_FALSE(plugin(0, 0));
  load(1, 4, "native:eq");
  pass();
  EXPECT_EQ(plugin(0, 0), source);
  EXPECT_TRUE(core().pendingCopySources.empty());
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
         post(CoreCommand(cmd::TrackMovePlugin{1, s, 0, s, 0}));
         EXPECT_EQ(undo().back().kind, SessionHistoryKind::PluginMove);
         return c;
       }},
      {"eject of a slot a copy fills over its occupant",
       [this](int32_t s) -> std::shared_ptr<IPlugin> {
         auto occupant = place(0, s, std::make_shared<Editable>("Occupant"));
         load(1, s, "native:gain");
         pass();
         ui.pump();
         pass();
         const std::shared_ptr<IPlugin> source = plugin(1, s);
         post(CoreCommand(cmd::TrackMovePlugin{1, s, 0, s, 1}));
         EXPECT_FALSE(plugin(0, s)) << "the copy sets the occupant aside";
         post(CoreCommand(cmd::TrackEjectPlugin{0, s}));
         EXPECT_EQ(undo().back().kind, SessionHistoryKind::PluginRestore);
         EXPECT_EQ(undo().back().plugin, occupant) << "the occupant is what the eject takes out";
         EXPECT_EQ(plugin(1, s), source) << "the copy's source is back";
         return nullptr;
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
    EXPECT_TRUE(core().pendingCopySources.empty());
    ++slot;
  }
}

// The track a copy's source slot belongs to is deleted while the copy runs, and its history
// record (the last owner of the track) is dropped: the source plug-in has no slot to go back to.
TEST_F(PluginSlotCommandsTest, CopyWhoseSourceSlotIsDestroyedMeanwhileDropsTheSource) {
  test::LogCapture log;
  load(1, 0, "native:gain");
  pass();
  ui.pump();
  pass();
  std::weak_ptr<IPlugin> source = plugin(1, 0);
  undo().clear();
  post(CoreCommand(cmd::TrackMovePlugin{1, 0, 0, 4, 1}));
  ASSERT_EQ(core().pendingCopySources.size(), 1u);
  cmd::TrackDelete del;
  del.trackId = 1;
  post(CoreCommand(del));
  ASSERT_EQ(rig.song().tracks.size(), 1u);
  ASSERT_EQ(undo().size(), 1u) << "the deleted track is kept by its undo step";
  undo().clear();
  ui.pump();  // creates the copy
  pass();
  ui.pump();  // applies its state, then the source would go back
  pass();
  ASSERT_TRUE(plugin(0, 4)) << "the copy itself lands";
  EXPECT_TRUE(core().pendingCopySources.empty());
  EXPECT_TRUE(source.expired());
  EXPECT_NE(log.Finish().find("[DIAG] PluginCopySourceDropped reason=source_slot_gone"), std::string::npos);
}

TEST_F(PluginSlotCommandsTest, BuiltInCopyWithoutASavedStateIsAbandoned) {
  test::LogCapture log;
  auto native = place(0, 3, std::make_shared<Editable>("Unsaved", PluginType::NATIVE));
  post(CoreCommand(cmd::TrackMovePlugin{0, 3, 1, 0, 1}));
  EXPECT_EQ(plugin(0, 3), native);
  EXPECT_TRUE(core().pendingPluginLoads.empty());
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
