/*
 * These tests drive a SessionHistory directly, with a fake host supplying the song, the session
 * generation and the clock, and fake track pointers that serve only as identities. Each test
 * records edits through recordEdit or pushes them onto a stack, then checks the records and the
 * states that reach the UI event bus. The main subject is when two edits become one record: inside
 * an open gesture, or inside a short time window for continuous edits. Others cover the stack cap,
 * publication counts, batches and the release of retired records. Publications drains the bus, so
 * tests also call it just before a step to count only what that step publishes.
 */
#include "core/history/session_history.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "runtime/runtime_context.h"
#include "bus/ui_buses.h"
#include "core/history/history_record_retirement.h"
#include "queue/off_core_reclaimer.h"

namespace tw {
namespace {

class FakeHost : public SessionHistoryHost {
 public:
  bool hasSong() const override { return song; }
  // Without a song the generation reads 0, whatever the field holds, so clearing song also changes
  // the generation that the history sees.
  uint64_t projectSessionGeneration() const override { return song ? generation : 0; }
  void bumpEditRevision(const SessionHistoryAction&) override { ++editRevision; }
  void bumpEditRevisionOutsideCells() override { ++editRevision; }
  int64_t steadyNowNs() const override { return nowNs; }
  void setHistoryRetainsObjects(bool r) override { retains = r; }

  bool song = true;
  uint64_t generation = 1;
  uint64_t editRevision = 0;
  // Time moves only when a test adds to this value, so the merging window can be tested without
  // sleeping.
  int64_t nowNs = 1'000'000'000;
  bool retains = false;
};

class SessionHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearRuntimeContext();
    CreateUiBuses();
  }
  void TearDown() override { DestroyUiBuses(); }

  // The default is a non-continuous edit: it folds only inside a gesture. Two of them outside a
  // gesture do not use the time window.
  static SessionHistoryAction Volume(Track* track, float oldValue, float newValue, bool continuous = false) {
    SessionHistoryAction a;
    a.kind = SessionHistoryKind::TrackMixValue;
    a.trackMixParam = 0;
    a.track = track;
    a.oldFloat = oldValue;
    a.newFloat = newValue;
    a.continuous = continuous;
    return a;
  }

  // Built on Volume but continuous, so these edits merge by time and are not claimed by a gesture.
  // The different trackMixParam also keeps a pan from merging with a volume edit on the same
  // track.
  static SessionHistoryAction Pan(Track* track, float oldValue, float newValue) {
    SessionHistoryAction a = Volume(track, oldValue, newValue, true);
    a.trackMixParam = 1;
    return a;
  }

  static SessionHistoryAction Toggle(Track* track) {
    SessionHistoryAction a;
    a.kind = SessionHistoryKind::TrackSetting;
    a.track = track;
    a.oldInt = 0;
    a.newInt = 1;
    return a;
  }

  // Pops every published history state; returns how many there were and keeps the last.
  int Publications() {
    int count = 0;
    UiEventBusRef bus = AcquireUiEventBus();
    UiEvent event;
    while (bus->tryPop(event)) {
      if (const auto* state = event.getIf<SessionHistoryState>()) {
        ++count;
        last = *state;
      }
      // The state is copied into last before the event is released, because the event may not be
      // read afterwards. Events of other kinds are released too, without being counted.
      ReleaseUiEvent(event);
    }
    return count;
  }

  // These addresses point at plain ints, so they may be compared but never dereferenced as tracks.
  // A test whose code path reads a track's fields needs a real one.
  Track* trackA = reinterpret_cast<Track*>(&storage[0]);
  Track* trackB = reinterpret_cast<Track*>(&storage[1]);
  int storage[2] = {};
  // The host is declared before the history that refers to it, so it is constructed first and
  // destroyed last.
  FakeHost host;
  SessionHistory history{host};
  SessionHistoryState last;
};

TEST_F(SessionHistoryTest, GestureFoldsThirtyStepsIntoOneRecord) {
  history.beginGesture(11);
  for (int i = 0; i < 30; ++i) {
    const float from = 0.5f + 0.01f * static_cast<float>(i);
    // The last step is given as exactly 0.8 so that rounding in the additions cannot shift the
    // expected end value.
    const float to = (i == 29) ? 0.8f : from + 0.01f;
    history.recordEdit(Volume(trackA, from, to));
  }
  ASSERT_EQ(history.undoStack().size(), 1u);
  EXPECT_FLOAT_EQ(history.undoStack()[0].oldFloat, 0.5f);
  EXPECT_FLOAT_EQ(history.undoStack()[0].newFloat, 0.8f);
  EXPECT_EQ(history.undoStack()[0].gestureId, 11u);
  // Folding reduces the records, not the revision: all 30 edits count as changes to the session.
  EXPECT_EQ(host.editRevision, 30u);
  history.endGesture(11);
  EXPECT_EQ(history.undoStack().size(), 1u);
  EXPECT_EQ(history.currentGestureId(), 0u);
}

TEST_F(SessionHistoryTest, GestureReturningToStartLeavesNoRecordAndPublishes) {
  history.beginGesture(12);
  history.recordEdit(Volume(trackA, 0.5f, 0.7f));
  history.recordEdit(Volume(trackA, 0.7f, 0.5f));
  // While the gesture is open the record stays, even though it now runs from 0.5 to 0.5. Only
  // endGesture drops it.
  ASSERT_EQ(history.undoStack().size(), 1u);
  Publications();
  history.endGesture(12);
  EXPECT_TRUE(history.undoStack().empty());
  EXPECT_EQ(Publications(), 1);
  EXPECT_FALSE(last.canUndo);
  EXPECT_EQ(last.undoText, "Nothing to undo");
}

TEST_F(SessionHistoryTest, TwoSlidersInOneGestureAreOneStepOfTwo) {
  history.beginGesture(13);
  history.recordEdit(Volume(trackA, 0.5f, 0.6f));
  history.recordEdit(Volume(trackB, 0.2f, 0.3f));
  // This folds into the first record although trackB's record lies on top of it, giving trackA one
  // record from 0.5 to 0.65.
  history.recordEdit(Volume(trackA, 0.6f, 0.65f));
  history.endGesture(13);
  ASSERT_EQ(history.undoStack().size(), 2u);
  EXPECT_EQ(history.undoStack()[0].gestureId, 13u);
  EXPECT_EQ(history.undoStack()[1].gestureId, 13u);
  EXPECT_FLOAT_EQ(history.undoStack()[0].newFloat, 0.65f);
  Publications();
  history.publishUndoRedoState();
  ASSERT_EQ(Publications(), 1);
  ASSERT_EQ(last.undoEntries.size(), 1u);
  EXPECT_EQ(last.undoEntries[0].count, 2);
  EXPECT_EQ(last.undoText, "Undo Set Track Volume");
}

TEST_F(SessionHistoryTest, ContinuousStepsMergeInsideTheTimeWindowOnly) {
  history.recordEdit(Pan(trackA, 0.5f, 0.55f));
  host.nowNs += 200'000'000;
  history.recordEdit(Pan(trackA, 0.55f, 0.6f));
  ASSERT_EQ(history.undoStack().size(), 1u);
  EXPECT_FLOAT_EQ(history.undoStack()[0].oldFloat, 0.5f);
  EXPECT_FLOAT_EQ(history.undoStack()[0].newFloat, 0.6f);
  // The 200 ms gap above merged, but this further 400 ms does not, so 0.6 to 0.7 becomes a second
  // record.
  host.nowNs += 400'000'000;
  history.recordEdit(Pan(trackA, 0.6f, 0.7f));
  EXPECT_EQ(history.undoStack().size(), 2u);
}

// The page reads the names of a posted state later, when the records, and even the history, may
// be gone.
TEST_F(SessionHistoryTest, APostedStateKeepsItsNamesAfterTheHistoryIsGone) {
  {
    // The inner scope destroys this history before its events are read, and the reclaim that
    // follows frees its retired records. The labels in the posted state must therefore not depend
    // on either.
    SessionHistory local(host);
    SessionHistoryAction mapping;
    mapping.kind = SessionHistoryKind::MidiMappingEdit;
    mapping.label = "Learn MIDI CC Values";
    local.recordEdit(std::move(mapping));
    local.recordEdit(Volume(trackA, 0.5f, 0.6f));
  }
  ReclaimRetiredObjects();
  ASSERT_GE(Publications(), 1);
  ASSERT_EQ(last.undoEntries.size(), 2u);
  // Entries are listed newest first, so the volume edit recorded last is at index 0.
  EXPECT_EQ(last.undoEntries[0].label, "Set Track Volume");
  EXPECT_EQ(last.undoEntries[1].label, "Learn MIDI CC Values");
}

TEST_F(SessionHistoryTest, NonContinuousRecordEndsTheMerging) {
  history.recordEdit(Pan(trackA, 0.5f, 0.55f));
  history.recordEdit(Toggle(trackA));
  host.nowNs += 10'000'000;
  history.recordEdit(Pan(trackA, 0.55f, 0.6f));
  EXPECT_EQ(history.undoStack().size(), 3u);
}

TEST_F(SessionHistoryTest, ContinuousDragBackToStartRemovesTheRecord) {
  history.recordEdit(Pan(trackA, 0.5f, 0.6f));
  host.nowNs += 100'000'000;
  Publications();
  // Outside a gesture the record goes as soon as the merged value is back at its start, without
  // waiting for a closing call.
  history.recordEdit(Pan(trackA, 0.6f, 0.5f));
  EXPECT_TRUE(history.undoStack().empty());
  EXPECT_GE(Publications(), 1);
  EXPECT_FALSE(last.canUndo);
  host.nowNs += 100'000'000;
  history.recordEdit(Pan(trackA, 0.5f, 0.52f));
  EXPECT_EQ(history.undoStack().size(), 1u) << "the closed window starts a new record";
}

TEST_F(SessionHistoryTest, StaleGenerationNeverMerges) {
  history.recordEdit(Pan(trackA, 0.5f, 0.55f));
  host.generation = 2;
  host.nowNs += 10'000'000;
  history.recordEdit(Pan(trackA, 0.55f, 0.6f));
  EXPECT_EQ(history.undoStack().size(), 2u);

  history.beginGesture(20);
  history.recordEdit(Volume(trackB, 0.1f, 0.2f));
  host.generation = 3;
  // The gesture was opened under generation 2, so this edit neither folds into its record nor
  // takes its id. The stack holds two pans and two volumes.
  history.recordEdit(Volume(trackB, 0.2f, 0.3f));
  ASSERT_EQ(history.undoStack().size(), 4u);
  EXPECT_EQ(history.undoStack()[3].gestureId, 0u) << "a stale gesture does not claim new records";
}

TEST_F(SessionHistoryTest, GestureRulesForOtherRecords) {
  history.beginGesture(30);
  history.recordEdit(Toggle(trackA));
  EXPECT_EQ(history.undoStack().back().gestureId, 0u) << "toggles are their own step";
  history.recordEdit(Pan(trackA, 0.5f, 0.6f));
  EXPECT_EQ(history.undoStack().back().gestureId, 0u) << "a continuous record is not claimed";
  host.nowNs += 10'000'000;
  history.recordEdit(Pan(trackA, 0.6f, 0.7f));
  EXPECT_EQ(history.undoStack().size(), 3u) << "no time-window merging while a gesture is open";

  history.endGesture(31);
  EXPECT_EQ(history.currentGestureId(), 30u) << "another id leaves the gesture open";
  history.endGesture(0);
  EXPECT_EQ(history.currentGestureId(), 30u);
  EXPECT_EQ(history.undoStack().size(), 3u);
}

TEST_F(SessionHistoryTest, GestureNeedsASongAndANonZeroId) {
  history.beginGesture(0);
  EXPECT_EQ(history.currentGestureId(), 0u);
  host.song = false;
  history.beginGesture(5);
  EXPECT_EQ(history.currentGestureId(), 0u);
}

TEST_F(SessionHistoryTest, CapDropsTheOldestAndDiscardsWhatItRetains) {
  // Static so that the lambda below can count without a capture; it is reset on the next line
  // because the value would survive a repeated run in the same process.
  static int discardedTracks = 0;
  discardedTracks = 0;
  // Run alone, nothing else in this program has made the history's spare records and the
  // reclaimer's ring yet.
  PrepareHistoryRecordRetirement();
  HistoryResourceDiscarders d;
  d.deleteTrack = [](Track*) { ++discardedTracks; };
  SetHistoryResourceDiscarders(d);
  for (int i = 0; i < 129; ++i) {
    SessionHistoryAction a = Toggle(trackA);
    // The loop index marks each record. With 129 pushes and a cap of 128, record 0 falls out and
    // the front must be the one holding 1.
    a.newInt = i;
    if (i == 0) {
      a.kind = SessionHistoryKind::TrackRestore;
      a.retainedTrack = trackB;
    }
    history.recordEdit(std::move(a));
  }
  EXPECT_EQ(history.undoStack().size(), 128u);
  EXPECT_EQ(history.undoStack().front().newInt, 1);
  // The dropped record is freed off the core thread, by the reclaimer this test stands in for.
  EXPECT_EQ(discardedTracks, 0);
  ReclaimRetiredObjects();
  EXPECT_EQ(discardedTracks, 1);
  EXPECT_FALSE(host.retains);
  // The discarders are set through a free function, not on the fixture's history, so they are put
  // back to empty for the tests that follow.
  SetHistoryResourceDiscarders(HistoryResourceDiscarders{});
}

TEST_F(SessionHistoryTest, RecordingClearsRedoAndRevisionCountsPublications) {
  history.pushSessionHistoryAction(SessionHistory::Stack::Redo, Toggle(trackA));
  SessionHistoryAction retaining;
  retaining.kind = SessionHistoryKind::RmTakeRestore;
  history.pushSessionHistoryAction(SessionHistory::Stack::Redo, std::move(retaining));
  EXPECT_TRUE(host.retains);
  EXPECT_EQ(Publications(), 2);
  EXPECT_EQ(last.redoText, "Redo Restore RM Take");
  EXPECT_EQ(last.revision, 2u);

  history.recordEdit(Toggle(trackA));
  EXPECT_TRUE(history.redoStack().empty());
  EXPECT_FALSE(host.retains);
  EXPECT_EQ(Publications(), 2) << "one for the cleared redo stack, one for the push";
  EXPECT_EQ(last.revision, 4u);
  EXPECT_EQ(last.sessionGeneration, 1u);
  EXPECT_EQ(last.undoText, "Undo Toggle Track Mute");

  history.clearRedoStack();
  EXPECT_EQ(Publications(), 0) << "an empty redo stack publishes nothing";
}

TEST_F(SessionHistoryTest, BatchSuppressesPublicationButKeepsTheFlag) {
  history.setBatch(true);
  SessionHistoryAction retaining;
  retaining.kind = SessionHistoryKind::RmTakeRemove;
  // The batch holds back the publication and its revision number, but the host learns at once that
  // a record retains objects. The later publication is therefore revision 1.
  history.recordEdit(std::move(retaining));
  EXPECT_TRUE(host.retains);
  EXPECT_EQ(Publications(), 0);
  history.setBatch(false);
  history.publishUndoRedoState();
  EXPECT_EQ(Publications(), 1);
  EXPECT_EQ(last.revision, 1u);
}

TEST_F(SessionHistoryTest, NoOpAndMergeRules) {
  SessionHistoryAction tempo;
  tempo.kind = SessionHistoryKind::TempoValue;
  tempo.oldDouble = 120.0;
  // A difference of 0.0000005 is within the tolerance and counts as no change, while 0.01 is a
  // real edit.
  tempo.newDouble = 120.0000005;
  EXPECT_TRUE(SessionHistory::isNoOpSessionHistoryAction(tempo));
  tempo.newDouble = 120.01;
  EXPECT_FALSE(SessionHistory::isNoOpSessionHistoryAction(tempo));
  EXPECT_FALSE(SessionHistory::isNoOpSessionHistoryAction(Toggle(trackA)));

  EXPECT_TRUE(SessionHistory::canMergeSessionHistoryActions(Volume(trackA, 0, 1), Volume(trackA, 1, 2)));
  EXPECT_FALSE(SessionHistory::canMergeSessionHistoryActions(Volume(trackA, 0, 1), Volume(trackB, 1, 2)));
  EXPECT_FALSE(SessionHistory::canMergeSessionHistoryActions(Volume(trackA, 0, 1), Pan(trackA, 1, 2)));
  SessionHistoryAction eqLow = Volume(trackA, 0, 1);
  eqLow.extraIndex = 0;
  SessionHistoryAction eqHigh = Volume(trackA, 0, 1);
  eqHigh.extraIndex = 2;
  EXPECT_FALSE(SessionHistory::canMergeSessionHistoryActions(eqLow, eqHigh));
  EXPECT_FALSE(SessionHistory::canMergeSessionHistoryActions(Toggle(trackA), Toggle(trackA)));

  auto plugin = std::make_shared<int>(1);
  auto other = std::make_shared<int>(2);
  auto param = [&](const std::shared_ptr<int>& instance) {
    SessionHistoryAction a;
    a.kind = SessionHistoryKind::PluginParameter;
    a.track = trackA;
    a.trackId = 4;
    a.slot = 3;
    a.pluginParamIndex = 9;
    // The aliasing constructor shares ownership with the int while presenting an IPlugin pointer,
    // so the reference expires with the int and no real plug-in is needed. The pointer must not be
    // dereferenced.
    a.pluginRef = std::shared_ptr<IPlugin>(instance, reinterpret_cast<IPlugin*>(instance.get()));
    return a;
  };
  EXPECT_TRUE(SessionHistory::canMergeSessionHistoryActions(param(plugin), param(plugin)));
  EXPECT_FALSE(SessionHistory::canMergeSessionHistoryActions(param(plugin), param(other)));
  SessionHistoryAction expiredA = param(plugin);
  SessionHistoryAction expiredB = param(other);
  plugin.reset();
  other.reset();
  EXPECT_TRUE(SessionHistory::canMergeSessionHistoryActions(expiredA, expiredB)) << "two expired references match";
}

TEST_F(SessionHistoryTest, CommandGestureIdsStartAboveAnyPageGesture) {
  constexpr uint64_t kBase = uint64_t{1} << 62;
  EXPECT_EQ(history.nextLayerBatchGestureId(), kBase + 1);
  EXPECT_EQ(history.nextLayerBatchGestureId(), kBase + 2);
  // This counter is a free function that other code in the process may already have advanced, so
  // only its lower bound and its step of one are checked, unlike the exact values of a fresh
  // history.
  const uint64_t first = NextMultiTrackGestureId();
  EXPECT_GE(first, kBase);
  EXPECT_EQ(NextMultiTrackGestureId(), first + 1);
}

}  // namespace
}  // namespace tw
