// Undo and redo of plug-in slot edits through the real core loop: eject, loads into an empty or
// an occupied slot, moves and swaps, bypass and editor parameter gestures, each taken back and
// made again with the same instances; and records whose slot changed since are refused.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "core/history/session_history_apply.h"
#include "core/plugin_command_fixture.h"
#include "core/plugin_work/plugin_slot_kit.h"
#include "runtime/ui_dispatch.h"

namespace tw {
namespace {

// A plug-in that keeps the parameter values it is given.
class Knobs : public test::StubPlugin {
 public:
  // The path is built from the name, so "A" gives /plugins/A.vst3. Passing false for undoable
  // gives a plug-in whose parameter records must be refused.
  explicit Knobs(std::string name, bool undoable = true)
      : StubPlugin(nullptr, 48000, 64, name, "/plugins/" + name + ".vst3"), undoable_(undoable) {}
  bool supportsParameterUndo() override { return undoable_; }
  bool setParameter(uint32_t id, double value) override {
    values[id] = value;
    return true;
  }
  // An entry appears when a value is set, so an empty map proves that no setParameter call has
  // arrived.
  std::map<uint32_t, double> values;

 private:
  bool undoable_;
};

class SessionHistoryPluginTest : public test::PluginCommandFixture {
 protected:
  std::shared_ptr<Knobs> place(int32_t trackId, int32_t slot, const std::string& name, bool bypassed = false) {
    // The call is qualified because this place() hides the fixture's own; without it the method
    // would look only among its own overloads. Knobs come back typed, so that tests can read their
    // values.
    return PluginCommandFixture::place(trackId, slot, std::make_shared<Knobs>(name), bypassed);
  }
  void undoStep() { post(CoreCommand(cmd::SessionUndo{})); }
  void redoStep() { post(CoreCommand(cmd::SessionRedo{})); }
  SessionHistoryStack& redo() { return rig.loop().history().redoStack(); }

  // A load of `loaded` completed by the queue, replacing what the slot held (bypass kept aside).
  void loadThroughQueue(int32_t trackId, int32_t slot, const std::shared_ptr<IPlugin>& loaded) {
    PluginFactory* h = rig.song().get_track_by_id(trackId)->plugin_slot_holder(slot);
    h->setOwner(nullptr, trackId);
    PendingPluginLoad record;
    // The flag and the old plug-in have to be read before the new one is adopted and the bypass
    // cleared, as the holder keeps neither.
    record.previousBypassed = h->isBypassed();
    record.previousPlugin = h->takePlugin();
    // Decides the kind of record: with a previous plug-in the undo is a swap, and from an empty
    // slot it is a checked removal.
    record.replacesPrevious = record.previousPlugin != nullptr;
    record.recordLoadUndo = true;
    h->adoptPlugin(std::shared_ptr<IPlugin>(loaded));
    h->setBypassed(false);
    // The record is moved away here and not used afterwards; the path is still readable because
    // adoptPlugin was given a copy of the pointer.
    settleQueuedLoad(std::move(record), trackId, slot, loaded->getPath());
  }

  // Equality compares the shared pointers, so two slots match only when they hold the very same
  // instance; an equal name is not enough. A snapshot also keeps its plug-in alive, so an address
  // cannot be reused between two comparisons.
  struct Slot {
    std::shared_ptr<IPlugin> plugin;
    bool bypassed;
    bool operator==(const Slot&) const = default;
  };
  // A slot without a holder reads as empty and not bypassed, the same as a holder with nothing in
  // it and its flag off.
  Slot at(int32_t trackId, int32_t slot) {
    PluginFactory* h = holder(trackId, slot);
    return {h ? h->getPlugin() : nullptr, h && h->isBypassed()};
  }
};

TEST_F(SessionHistoryPluginTest, SlotEditsUndoToTheSameInstancesAndRedoAgain) {
  struct Case {
    const char* name;
    std::function<void()> edit;
    // The kind of the record left on the undo stack, which names the action that takes the edit
    // back: an eject leaves a restore.
    uint32_t undoKind;
  };
  const std::vector<Case> cases = {
      {"eject", [this] { post(CoreCommand(cmd::TrackEjectPlugin{0, 1})); },
       SessionHistoryKind::PluginRestore},
      {"load into an empty slot",
       [this] { loadThroughQueue(1, 4, std::make_shared<Knobs>("Fresh")); },
       SessionHistoryKind::PluginRemoveChecked},
      {"load over a bypassed plug-in",
       [this] { loadThroughQueue(0, 2, std::make_shared<Knobs>("Over")); },
       SessionHistoryKind::PluginSwap},
      {"move into an empty slot",
       [this] {
         cmd::TrackMovePlugin m{0, 1, 1, 7, 0, {}};
         // A move into an empty slot needs its destination prepared on the UI thread. The closure
         // writes into m by reference, so the queue is pumped before m is copied into the command.
         PostToUi([&] { m.ready = ErasedBox::own(PreparePluginMove(rig.song(), 1, 7)); });
         ui.pump();
         post(CoreCommand(m));
       },
       SessionHistoryKind::PluginMove},
      {"swap of two occupied slots",
       [this] { post(CoreCommand(cmd::TrackMovePlugin{0, 1, 0, 2, 0, {}})); },
       SessionHistoryKind::PluginMove},
      {"bypass", [this] { post(CoreCommand(cmd::TrackSetPluginBypass{0, 1, 1})); },
       SessionHistoryKind::PluginBypass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties both tracks so that plug-ins from the previous case do not turn an empty destination
    // into an occupied one.
    for (int32_t track : {0, 1}) {
      for (int32_t slot = 0; slot < 8; ++slot) {
        if (PluginFactory* h = holder(track, slot)) h->takePlugin();
      }
    }
    // With both stacks cleared, the size checks below count this case's edit alone.
    undo().clear();
    redo().clear();
    place(0, 1, "A");
    place(0, 2, "B", true);
    // The two slots filled above and the two destinations the cases use; the same four are read
    // after every step.
    const std::vector<Slot> watched = {at(0, 1), at(0, 2), at(1, 4), at(1, 7)};
    c.edit();
    ASSERT_EQ(undo().size(), 1u);
    EXPECT_EQ(undo().back().kind, c.undoKind);
    const std::vector<Slot> edited = {at(0, 1), at(0, 2), at(1, 4), at(1, 7)};
    // Without a visible change the comparisons after undo and redo would hold for an edit that did
    // nothing.
    ASSERT_NE(edited, watched);

    // Discards the messages of the edit itself, so the slot message looked for below can come only
    // from the undo.
    drained();
    undoStep();
    EXPECT_TRUE(undo().empty());
    ASSERT_EQ(redo().size(), 1u) << "the undo step applied";
    EXPECT_EQ((std::vector<Slot>{at(0, 1), at(0, 2), at(1, 4), at(1, 7)}), watched);
    EXPECT_FALSE(test::All<PluginSlotsChanged>(drained()).empty()) << "the chain is republished";

    redoStep();
    ASSERT_EQ(undo().size(), 1u) << "the redo step applied";
    EXPECT_EQ((std::vector<Slot>{at(0, 1), at(0, 2), at(1, 4), at(1, 7)}), edited);
    // The record now undone was made by the redo, not by the edit, so this shows that it carries
    // as much as the first one did.
    undoStep();
    EXPECT_EQ((std::vector<Slot>{at(0, 1), at(0, 2), at(1, 4), at(1, 7)}), watched) << "a second undo";
  }
}

// The empty slot's own flag is no guide: a load into the slot, undone since, cleared it.
TEST_F(SessionHistoryPluginTest, AnEjectedPluginComesBackWithItsBypassFlag) {
  const auto a = place(0, 1, "A", true);
  post(CoreCommand(cmd::TrackEjectPlugin{0, 1}));
  loadThroughQueue(0, 1, std::make_shared<Knobs>("Fresh"));
  ASSERT_FALSE(holder(0, 1)->isBypassed());
  for (const char* round : {"undone", "redone and undone again"}) {
    SCOPED_TRACE(round);
    // The first undo removes Fresh, the second brings A back. The load had cleared the holder's
    // flag, so the true in the expected slot has to come from the eject's record.
    undoStep();
    undoStep();
    EXPECT_EQ(at(0, 1), (Slot{a, true}));
    // Eject and load in their first order, which leaves Fresh in the slot and the stacks as they
    // were when the round began.
    redoStep();
    redoStep();
    ASSERT_TRUE(plugin(0, 1));
    EXPECT_EQ(plugin(0, 1)->getName(), "Fresh");
    EXPECT_FALSE(holder(0, 1)->isBypassed());
  }
}

TEST_F(SessionHistoryPluginTest, MasterSlotEjectUndoesAndRedoes) {
  rig.song().master->loadVSTPlugin("native:gain", 2);
  // The load is finished by work on the UI queue, so the slot is read only after the pump.
  ui.pump();
  const std::shared_ptr<IPlugin> gain = plugin(-2, 2);
  ASSERT_TRUE(gain);
  post(CoreCommand(cmd::TrackEjectPlugin{-2, 2}));
  ASSERT_FALSE(plugin(-2, 2));
  // Clears earlier messages, so that the single window message counted below belongs to the undo.
  drained();
  undoStep();
  EXPECT_EQ(plugin(-2, 2), gain);
  const auto windows = test::All<PluginWindowStateChanged>(drained());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]->trackId, -2);
  EXPECT_FALSE(windows[0]->open);
  redoStep();
  EXPECT_FALSE(plugin(-2, 2));
  EXPECT_EQ(undo().size(), 1u);
}

TEST_F(SessionHistoryPluginTest, ParameterGestureUndoesBothPluginsOnTheUiThread) {
  auto first = place(0, 0, "First");
  auto second = place(1, 3, "Second");
  // The command carries the generation stamped on the plug-in, so the stamp has to match the
  // song's current session before the first edit.
  for (const auto& p : {first, second}) p->sessionGenerationStamp.store(rig.song().projectSessionGeneration.load());
  // Reports an edit by its begin and end values without touching the plug-in, which is why the
  // maps stay empty until an undo sets something. The command holds a raw pointer; first and
  // second keep the instances alive.
  auto edit = [&](const std::shared_ptr<Knobs>& p, double from, double to) {
    cmd::PluginParameterEdit e;
    e.plugin = p.get();
    e.sessionGeneration = p->sessionGenerationStamp.load();
    e.parameterId = 5;
    e.beginValue = from;
    e.endValue = to;
    post(CoreCommand(e));
  };
  post(CoreCommand(cmd::UndoGestureBegin{77}));
  edit(first, 0.1, 0.4);
  edit(first, 0.4, 0.6);
  edit(second, 0.3, 0.9);
  post(CoreCommand(cmd::UndoGestureEnd{77}));
  // The two edits of the first plug-in, 0.1 to 0.4 and 0.4 to 0.6, become one record from 0.1 to
  // 0.6. Hence the undo sets 0.1, the redo sets 0.6, and 0.4 never returns.
  ASSERT_EQ(undo().size(), 2u) << "one record per plug-in, merged within the gesture";

  undoStep();
  EXPECT_TRUE(first->values.empty()) << "the values are set on the UI thread only";
  ui.pump();
  EXPECT_EQ(first->values[5], 0.1);
  EXPECT_EQ(second->values[5], 0.3);
  ASSERT_EQ(redo().size(), 2u);
  redoStep();
  ui.pump();
  EXPECT_EQ(first->values[5], 0.6);
  EXPECT_EQ(second->values[5], 0.9);

  // The second plug-in is replaced: the whole gesture is refused, nothing is set.
  holder(1, 3)->adoptPlugin(std::make_shared<Knobs>("Other"));
  // Emptied so that a value set by the refused step would show. The first plug-in's record still
  // fits, but it must not be applied alone.
  first->values.clear();
  undoStep();
  ui.pump();
  EXPECT_TRUE(first->values.empty());
  EXPECT_EQ(undo().size(), 2u);
}

TEST_F(SessionHistoryPluginTest, RecordsWhoseSlotChangedAreRefusedWithoutChange) {
  using K = SessionHistoryKind;
  struct Case {
    const char* name;
    std::function<SessionHistoryAction()> make;
  };
  // Every record starts out aimed at track 0, slot 1, which holds A; each case then makes one
  // thing about it wrong.
  auto base = [](uint32_t kind) {
    SessionHistoryAction a;
    a.kind = kind;
    a.trackId = 0;
    a.slot = 1;
    return a;
  };
  const std::vector<Case> cases = {
      {"restore into an occupied slot",
       [&] {
         SessionHistoryAction a = base(K::PluginRestore);
         a.plugin = std::make_shared<Knobs>("Held");
         return a;
       }},
      {"checked removal of another instance",
       [&] {
         SessionHistoryAction a = base(K::PluginRemoveChecked);
         // The track is right here, so the refusal rests on the instance alone. The next case
         // turns this round: right instance, no track.
         a.track = rig.song().get_track_by_id(0);
         a.pluginRef = plugin(0, 2);
         return a;
       }},
      {"checked removal without its track",
       [&] {
         SessionHistoryAction a = base(K::PluginRemoveChecked);
         a.pluginRef = plugin(0, 1);
         return a;
       }},
      {"swap against another instance",
       [&] {
         SessionHistoryAction a = base(K::PluginSwap);
         a.plugin = std::make_shared<Knobs>("Held");
         a.pluginRef = plugin(0, 2);
         return a;
       }},
      {"bypass of another instance",
       [&] {
         SessionHistoryAction a = base(K::PluginBypass);
         a.extraIndex = 1;
         a.pluginRef = plugin(0, 2);
         // A was placed without bypass, so this value fits and only the instance is wrong.
         a.newInt = 0;
         a.oldInt = 1;
         return a;
       }},
      {"bypass whose flag moved on",
       [&] {
         SessionHistoryAction a = base(K::PluginBypass);
         a.extraIndex = 1;
         a.pluginRef = plugin(0, 1);
         // The instance is right, but the record says the edit left the flag at 1 while A's flag
         // is 0, so the slot has changed since.
         a.newInt = 1;
         a.oldInt = 0;
         return a;
       }},
      {"parameter of a plug-in without parameter undo",
       [&] {
         auto plain = std::make_shared<Knobs>("Plain", false);
         // Replaces C in slot 3. This happens while the record is made, before the slots are read,
         // so it does not count as a change by the refused step.
         holder(0, 3)->adoptPlugin(std::shared_ptr<IPlugin>(plain));
         SessionHistoryAction a = base(K::PluginParameter);
         a.slot = 3;
         a.pluginRef = plain;
         a.oldDouble = 0.5;
         return a;
       }},
      {"move from an empty slot",
       [&] {
         SessionHistoryAction a = base(K::PluginMove);
         a.otherTrackId = 1;
         a.otherSlot = 6;
         return a;
       }},
  };
  place(0, 1, "A");
  place(0, 2, "B", true);
  place(0, 3, "C");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHistoryAction record = c.make();
    const std::vector<Slot> before = {at(0, 1), at(0, 2), at(0, 3), at(1, 6)};
    SessionHistoryAction opposite;
    // Applied directly, without the stacks, so the return value and the opposite can be checked
    // for the single record.
    EXPECT_FALSE(applySessionHistoryAction(core(), record, opposite));
    // Lets any work queued for the UI thread run first, so a late change would be caught as well.
    ui.pump();
    EXPECT_EQ((std::vector<Slot>{at(0, 1), at(0, 2), at(0, 3), at(1, 6)}), before);
    EXPECT_EQ(opposite.kind, 0u) << "no opposite";
  }
}

}  // namespace
}  // namespace tw
