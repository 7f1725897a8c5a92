/*
 * Steps the core loop one pass at a time through a CoreLoopRig and checks what a pass takes from
 * the command bus, which handlers it runs and what it publishes. A typical test posts commands or
 * marks, runs a counted number of passes, then compares the batch size, the recorded commands or
 * the events taken from the rig. Handlers are plain functions, so what they see goes into
 * function-local statics or globals that outlive a test and have to be cleared before use. Most
 * tests call settle() first, because the very first pass also publishes the device configuration
 * and the whole session. Time comes from the rig's clock, which the tests advance by hand.
 */
#include "core/loop/core_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_dispatch.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/allocation_count.h"
#include "support/core_loop_rig.h"
#include "support/log_capture.h"
#include "support/output_ring_feeder.h"

namespace tw {
namespace {

using test::CoreLoopRig;

// What the recording handlers saw, in dispatch order.
struct Seen {
  // The command's number in the command variant. The expected lists spell it out: 88 is a volume
  // edit, 91 a pan, 76 a mute, 4 the transport toggle and 0 transport play.
  uint16_t alternative;
  // Stays -1 for a command that Record does not look into.
  int32_t trackId;
  float value;
  // Compares the float exactly, which holds here because values pass through the loop unchanged
  // and are never computed.
  bool operator==(const Seen&) const = default;
};

// Built on first use and shared by the whole test binary, so a list left uncleared would show up
// in the next test's comparison.
std::vector<Seen>& SeenCommands() {
  static std::vector<Seen> seen;
  return seen;
}

// Fills in what the command carries: volume and pan give track and value, a mute gives the track
// only. Other commands are recorded as {number, -1, 0}, so one handler can serve any entry of the
// table.
CoreDispatchResult Record(CoreDispatchContext&, CoreCommand& command) {
  Seen s{command.alternative(), -1, 0.0f};
  if (const auto* p = command.getIf<cmd::TrackSetVolume>()) s = {command.alternative(), p->trackId, p->volume};
  if (const auto* p = command.getIf<cmd::TrackSetPan>()) s = {command.alternative(), p->trackId, p->pan};
  if (const auto* p = command.getIf<cmd::TrackMute>()) s.trackId = p->trackId;
  SeenCommands().push_back(s);
  return CoreDispatchResult::kDone;
}

// The transport toggle's way: the command becomes a transport play and runs as one.
CoreDispatchResult RewriteToPlay(CoreDispatchContext& ctx, CoreCommand& command) {
  // Recorded before the command is overwritten; afterwards its number would already be that of
  // transport play and the toggle would leave no trace.
  Record(ctx, command);
  command = CoreCommand(cmd::TransportPlay{});
  // Tells the loop that the command now has another number and must be dispatched again through
  // the table.
  return CoreDispatchResult::kRewritten;
}

// Puts a handler in one command's place for the length of a scope and puts the former one back on
// exit, also when a failed ASSERT returns early. The handler table outlives the test, so a handler
// left behind would reach later tests.
class ScopedHandler {
 public:
  ScopedHandler(uint16_t alternative, CoreCommandHandler handler)
      : alternative_(alternative), previous_(SetCoreCommandHandlerForTesting(alternative, handler)) {}
  ~ScopedHandler() { SetCoreCommandHandlerForTesting(alternative_, previous_); }

 private:
  // Declared before previous_, so members are initialised in the order in which the constructor
  // lists them.
  uint16_t alternative_;
  CoreCommandHandler previous_;
};

// Edits of the same track share a coalescing key whatever their value, so within a run the later
// one replaces the earlier.
CoreCommand VolumeEdit(int32_t track, float v) {
  cmd::TrackSetVolume p;
  p.trackId = track;
  p.volume = v;
  return CoreCommand(p);
}

CoreCommand Pan(int32_t track, float v) {
  cmd::TrackSetPan p;
  p.trackId = track;
  p.pan = v;
  return CoreCommand(p);
}

// A mute has no coalescing key: it is never merged, and it ends a run of mergeable edits. Tests
// use it both as a separator and as a filler that is dispatched one for one.
CoreCommand Mute(int32_t track) {
  cmd::TrackMute p;
  p.trackId = track;
  return CoreCommand(p);
}

// Turns the numbers in the batch table into commands. Only the four that can end a batch are
// listed; any other number, such as the 76 used as filler, gives a mute of track 0.
CoreCommand ByNumber(uint16_t alternative) {
  switch (alternative) {
    case 1:
      return CoreCommand(cmd::TransportStop{});
    case 63:
      return CoreCommand(cmd::CellSetStopButton{});
    case 144:
      return CoreCommand(cmd::PluginParameterEdit{});
    case 222:
      return CoreCommand(cmd::RequestLayerWaveform{});
    default:
      return Mute(0);
  }
}

class CoreLoopTest : public ::testing::Test {
 protected:
  // The record is shared by all tests in the binary, so it is emptied on both sides of each one.
  void SetUp() override { SeenCommands().clear(); }
  void TearDown() override { SeenCommands().clear(); }

  // Runs the first pass and drops what it published, so a test sees only its own events.
  void settle() {
    rig.runPasses(1);
    rig.takeEvents();
  }

  // Picks the events that hold a T, in published order. The pointers lead into the vector passed
  // in, so they are good only as long as its events stay in place.
  template <class T>
  static std::vector<const T*> all(const std::vector<UiEvent>& events) {
    std::vector<const T*> out;
    for (const UiEvent& e : events) {
      if (const T* r = e.getIf<T>()) out.push_back(r);
    }
    return out;
  }

  // The framework builds a new fixture for each test, so each starts with a loop that has not yet
  // run its first pass.
  CoreLoopRig rig;
};

TEST_F(CoreLoopTest, BatchEndsWhereTheEngineStateAsksFor) {
  // The batch boundary is the point here, not the stop itself, which holds later commands back
  // until it completes.
  ScopedHandler stop(kCoreCommandAlternative<cmd::TransportStop>, &Record);
  // The batches list gives one expected size per pass; the sizes add up to the number of queued
  // commands.
  struct Case {
    const char* name;
    bool engineRunning;
    std::vector<uint16_t> queued;
    std::vector<size_t> batches;
  };
  // More than the 256 commands a running engine takes in one batch, so the same queue shows the
  // limit when running (256, then 44) and its absence when stopped (300 at once).
  const std::vector<uint16_t> many(300, 76);
  // A transport stop ends its batch in either engine state: {76, 1, 76} gives a batch of two, the
  // stop included, then one of one. The waveform request, parameter edit and stop button end it
  // only while the engine runs; stopped, all five commands go in a single batch.
  const Case cases[] = {
      {"300 while running", true, many, {256, 44}},
      {"300 while stopped", false, many, {300}},
      {"transport stop while running", true, {76, 1, 76}, {2, 1}},
      {"transport stop while stopped", false, {76, 1, 76}, {2, 1}},
      {"waveform request while running", true, {76, 222, 76}, {2, 1}},
      {"plug-in parameter edit while running", true, {76, 144, 76}, {2, 1}},
      {"cell stop button while running", true, {76, 63, 76}, {2, 1}},
      {"all of them while stopped", false, {76, 222, 144, 63, 76}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.setEngineRunning(c.engineRunning);
    // The whole queue is posted before the first pass, so a batch that comes out short was ended
    // by the loop and not by an empty bus.
    for (uint16_t n : c.queued) ASSERT_TRUE(rig.post(ByNumber(n)));
    for (size_t expected : c.batches) {
      rig.runPasses(1);
      EXPECT_EQ(rig.loop().lastBatchSize(), expected);
    }
    // Shows that the listed passes took everything, so no further batch was left unchecked.
    EXPECT_EQ(rig.queuedCommands(), 0u);
  }
}

// What a handler saw of the bus and of the core's pending count while it ran.
struct PendingSeen {
  // True if the bus still held commands when the handler ran; a bus that could not be acquired
  // counts as holding none.
  bool busHeldMore;
  bool pending;
};

std::vector<PendingSeen>& PendingWhileApplying() {
  static std::vector<PendingSeen> seen;
  return seen;
}

// Samples both answers from inside a handler, the only point at which a command is off the bus but
// not yet applied.
CoreDispatchResult NotePending(CoreDispatchContext& ctx, CoreCommand&) {
  CoreCommandBusRef bus = AcquireCoreCommandBus();
  PendingWhileApplying().push_back({bus && bus->holdsUndelivered(), ctx.core.commandsPending()});
  return CoreDispatchResult::kDone;
}

// The recovery checkpoint waits while commands are pending. A command the loop has taken off the
// bus is pending until it was applied, though the bus is empty by then: a plug-in load still
// being applied has not queued its load yet.
TEST_F(CoreLoopTest, TakenCommandsArePendingUntilApplied) {
  ScopedHandler mute(kCoreCommandAlternative<cmd::TrackMute>, &NotePending);
  // This static is not covered by the fixture's SetUp, so the test empties it itself.
  PendingWhileApplying().clear();
  settle();
  EXPECT_FALSE(rig.core().commandsPending());
  ASSERT_TRUE(rig.post(Mute(0)));
  ASSERT_TRUE(rig.post(Mute(1)));
  EXPECT_TRUE(rig.core().commandsPending());
  rig.runPasses(1);
  // Both mutes are taken off the bus before the first is applied. That is why even the first
  // handler finds the bus empty, while commandsPending() still answers true for both.
  ASSERT_EQ(PendingWhileApplying().size(), 2u);
  for (const PendingSeen& seen : PendingWhileApplying()) {
    EXPECT_FALSE(seen.busHeldMore);
    EXPECT_TRUE(seen.pending);
  }
  EXPECT_FALSE(rig.core().commandsPending());
  // The count returns to zero once the batch is through; a leftover would keep commandsPending()
  // true and hold back whatever waits for it.
  EXPECT_EQ(rig.core().commandsTakenNotApplied.load(), 0u);
}

TEST_F(CoreLoopTest, CoalescingKeepsTheLastValuePerKeyWithinARunOfKeyedCommands) {
  ScopedHandler volume(kCoreCommandAlternative<cmd::TrackSetVolume>, &Record);
  ScopedHandler pan(kCoreCommandAlternative<cmd::TrackSetPan>, &Record);
  ScopedHandler mute(kCoreCommandAlternative<cmd::TrackMute>, &Record);
  struct Case {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. The commands are built
    // anew when the case runs.
    std::vector<CoreCommand> (*queue)();
    std::vector<Seen> applied;
  };
  // In the second case twenty volume edits and a mute come down to three applications: 10 from the
  // first run, the mute, then 20 from the second. Merging across the mute would have lost the 10
  // or changed its place relative to the mute.
  const Case cases[] = {
      {"ten volumes apply the last",
       [] {
         std::vector<CoreCommand> q;
         for (int i = 1; i <= 10; ++i) q.push_back(VolumeEdit(0, static_cast<float>(i)));
         return q;
       },
       {{88, 0, 10.0f}}},
      {"a mute in the middle ends the run",
       [] {
         std::vector<CoreCommand> q;
         for (int i = 1; i <= 10; ++i) q.push_back(VolumeEdit(0, static_cast<float>(i)));
         q.push_back(Mute(0));
         for (int i = 11; i <= 20; ++i) q.push_back(VolumeEdit(0, static_cast<float>(i)));
         return q;
       },
       {{88, 0, 10.0f}, {76, 0, 0.0f}, {88, 0, 20.0f}}},
      {"two tracks interleaved keep each track's last",
       [] {
         std::vector<CoreCommand> q;
         for (int i = 0; i < 5; ++i) {
           q.push_back(VolumeEdit(0, static_cast<float>(i)));
           q.push_back(VolumeEdit(1, static_cast<float>(10 + i)));
         }
         return q;
       },
       {{88, 0, 4.0f}, {88, 1, 14.0f}}},
      {"volume and pan of one track never replace each other",
       [] { return std::vector<CoreCommand>{VolumeEdit(0, 1.0f), Pan(0, 0.2f), VolumeEdit(0, 2.0f), Pan(0, 0.3f)}; },
       {{88, 0, 2.0f}, {91, 0, 0.3f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, since the cases share one record and one rig.
    SeenCommands().clear();
    for (CoreCommand& command : c.queue()) ASSERT_TRUE(rig.post(command));
    rig.runPasses(1);
    EXPECT_EQ(SeenCommands(), c.applied);
  }
}

// What the counting handler saw: how many volume commands were applied, and each track's last
// value. Fixed storage, so that the handler itself allocates nothing.
struct AppliedVolumes {
  int count = 0;
  // Indexed by track id. The tests here use ids 0 to 255; at() in the handler throws on an id
  // beyond the array instead of writing past it.
  std::array<float, 512> last{};
};

AppliedVolumes& Applied() {
  static AppliedVolumes applied;
  return applied;
}

// Also installed for mutes, for which getIf yields null, so they are taken without being counted.
CoreDispatchResult CountVolume(CoreDispatchContext&, CoreCommand& command) {
  if (const auto* p = command.getIf<cmd::TrackSetVolume>()) {
    ++Applied().count;
    Applied().last.at(static_cast<size_t>(p->trackId)) = p->volume;
  }
  return CoreDispatchResult::kDone;
}

// A running engine's batch ends at 256 commands; the keys of the commands behind it start a run
// of their own in the next batch, so a key repeated across the limit is applied in both.
TEST_F(CoreLoopTest, CoalescingRunsEndWithTheBatchLimit) {
  ScopedHandler volume(kCoreCommandAlternative<cmd::TrackSetVolume>, &CountVolume);
  rig.setEngineRunning(true);
  settle();
  // Reset after settle(), so only what the posted commands cause is counted.
  Applied() = {};
  // 256 distinct tracks fill the first batch; track 0 comes again behind the limit, twice.
  for (int t = 0; t < 256; ++t) ASSERT_TRUE(rig.post(VolumeEdit(t, 1.0f)));
  // These are the 257th and 258th commands. They share a key with the very first one, but that one
  // belongs to a batch already closed at 256.
  ASSERT_TRUE(rig.post(VolumeEdit(0, 2.0f)));
  ASSERT_TRUE(rig.post(VolumeEdit(0, 3.0f)));
  rig.runPasses(1);
  EXPECT_EQ(rig.loop().lastBatchSize(), 256u);
  EXPECT_EQ(Applied().count, 256);
  rig.runPasses(1);
  EXPECT_EQ(rig.loop().lastBatchSize(), 2u);
  // 256 applied by the first batch plus one for the merged pair makes 257; a run carried across
  // the limit would give another total.
  EXPECT_EQ(Applied().count, 257) << "the second batch applies only the last of its two";
  EXPECT_EQ(Applied().last[0], 3.0f);
}

// Taking a batch of keyed commands, merging them and applying what is left frees nothing and
// allocates nothing on the core thread, whatever the batch's mix of new and repeated keys, up
// to the longest batch of a running engine; a stopped engine's longer batch merges the same way.
TEST_F(CoreLoopTest, ABatchOfKeyedCommandsNeitherAllocatesNorFrees) {
  ScopedHandler volume(kCoreCommandAlternative<cmd::TrackSetVolume>, &CountVolume);
  ScopedHandler mute(kCoreCommandAlternative<cmd::TrackMute>, &CountVolume);
  {
    // Proves that the counters work before zeros are relied on: one probe must raise both by
    // exactly one. The counters only grow, so the checks compare differences.
    const int before = gCountedAllocations.load();
    const int frees = gCountedFrees.load();
    tCountAllocations = true;
    delete new int(1);
    tCountAllocations = false;
    ASSERT_EQ(gCountedAllocations.load() - before, 1) << "the allocation counter is not installed";
    ASSERT_EQ(gCountedFrees.load() - frees, 1);
  }
  struct Case {
    const char* name;
    bool engineRunning;
    int commands;
    int tracks;        // volume i goes to track i % tracks
    int muteEvery;     // every this many-th command is a mute (no key); 0 none
    int applied;       // volume commands the batch applies
  };
  // In the third case every 32nd of 256 commands is a mute, which gives 8 runs of 31 volume edits.
  // 31 consecutive edits over 16 tracks touch all 16, so each run applies 16 and the batch 8 * 16
  // = 128.
  const Case cases[] = {
      {"256 keys, all new", true, 256, 256, 0, 256},
      {"256 commands over 8 keys", true, 256, 8, 0, 8},
      {"runs of 31 over 16 keys ended by mutes", true, 256, 16, 32, 8 * 16},
      {"stopped engine, 256 keys", false, 256, 256, 0, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.setEngineRunning(c.engineRunning);
    settle();
    Applied() = {};
    // Volume edits have their own counter, so a mute does not skip a track in the rotation.
    for (int i = 0, volumes = 0; i < c.commands; ++i) {
      if (c.muteEvery != 0 && i % c.muteEvery == c.muteEvery - 1) {
        ASSERT_TRUE(rig.post(Mute(0)));
      } else {
        ASSERT_TRUE(rig.post(VolumeEdit(volumes % c.tracks, static_cast<float>(volumes))));
        ++volumes;
      }
    }
    // Read after the posting, so the window holds nothing but the pass.
    const int allocations = gCountedAllocations.load();
    const int frees = gCountedFrees.load();
    tCountAllocations = true;
    // Calls the loop directly, which keeps the rig's own bookkeeping out of the counted window.
    rig.loop().runPass();
    tCountAllocations = false;
    // The batch size counts commands taken, including those later merged away: 256 commands over 8
    // keys still report 256, though only 8 are applied.
    EXPECT_EQ(rig.loop().lastBatchSize(), static_cast<size_t>(c.commands));
    EXPECT_EQ(Applied().count, c.applied);
    EXPECT_EQ(gCountedAllocations.load() - allocations, 0);
    EXPECT_EQ(gCountedFrees.load() - frees, 0);
    rig.takeEvents();
  }
}

TEST_F(CoreLoopTest, RewrittenCommandReachesItsNewEntryInTheSameStep) {
  ScopedHandler toggle(kCoreCommandAlternative<cmd::TransportToggle>, &RewriteToPlay);
  ScopedHandler play(kCoreCommandAlternative<cmd::TransportPlay>, &Record);
  settle();
  ASSERT_TRUE(rig.post(CoreCommand(cmd::TransportToggle{})));
  rig.runPasses(1);
  // Two records from one command: the toggle as number 4, then the play it became as number 0.
  // Neither carries a track or value, hence -1 and 0.
  const std::vector<Seen> expected = {{4, -1, 0.0f}, {0, -1, 0.0f}};
  EXPECT_EQ(SeenCommands(), expected);
}

TEST_F(CoreLoopTest, FirstPassPublishesDeviceConfigurationThenSelectionThenTheSessionSnapshot) {
  // Set before any pass has run, because the first pass is the one that reports the device.
  rig.setEngineRunning(false, 48000.0, 256);
  rig.runPasses(1);
  const std::vector<UiEvent>& events = rig.takeEvents();
  ASSERT_GE(events.size(), 5u);
  const AudioEngineConfig* config = events[0].getIf<AudioEngineConfig>();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->sampleRate, 48000.0);
  EXPECT_EQ(config->framesPerBuffer, 256);
  const AudioDeviceSelection* selection = events[1].getIf<AudioDeviceSelection>();
  ASSERT_NE(selection, nullptr);
  EXPECT_EQ(selection->framesPerBuffer, 256);

  // The event count stands for "not found". While it holds, no index can exceed it, so states
  // published ahead of the track list are not collected.
  size_t listAt = events.size();
  std::vector<int32_t> statesAfterList;
  for (size_t i = 2; i < events.size(); ++i) {
    if (events[i].getIf<TrackList>() && listAt == events.size()) listAt = i;
    if (const TrackState* s = events[i].getIf<TrackState>(); s && i > listAt) statesAfterList.push_back(s->trackId);
  }
  ASSERT_LT(listAt, events.size());
  // The rig's song has tracks 0 and 1; their states must follow in the same order as the list
  // names them.
  EXPECT_EQ(events[listAt].getIf<TrackList>()->trackIds, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(statesAfterList, (std::vector<int32_t>{0, 1}));

  rig.runPasses(3);
  EXPECT_TRUE(all<TrackList>(rig.takeEvents()).empty()) << "the snapshot is published on the first pass only";
}

TEST_F(CoreLoopTest, TrackStateRequestIsAnsweredAtOnce) {
  settle();
  cmd::RequestTrackState request;
  request.trackId = 1;
  ASSERT_TRUE(rig.post(CoreCommand(request)));
  rig.runPasses(1);
  const auto states = all<TrackState>(rig.takeEvents());
  // Exactly one state: the other track is not refreshed along with the one asked for.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]->trackId, 1);
}

TEST_F(CoreLoopTest, TwoCellLayerRequestsForOneCellPublishOnce) {
  settle();
  cmd::RequestCellLayers request;
  request.trackId = 1;
  request.sceneId = 2;
  ASSERT_TRUE(rig.post(CoreCommand(request)));
  ASSERT_TRUE(rig.post(CoreCommand(request)));
  // Both requests fall into one pass and mark the same cell, so the second finds its key already
  // queued.
  rig.runPasses(1);
  const auto cells = all<SceneLayersChanged>(rig.takeEvents());
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0]->trackId, 1);
  EXPECT_EQ(cells[0]->sceneId, 2);
  EXPECT_TRUE(rig.core().pendingSceneLayersDirty.empty());
}

TEST_F(CoreLoopTest, StandInLogsItsNameOnceAndChangesNothing) {
  // Every family may have its handlers by now: the stand-in is put in one command's place.
  struct Restore {
    // Keeps the handler that 130, the track duplicate command, had before; the destructor puts it
    // back even if an ASSERT leaves the test early.
    CoreCommandHandler real;
    ~Restore() { SetCoreCommandHandlerForTesting(130, real); }
  } restore{SetCoreCommandHandlerForTesting(130, &HandleCoreCommandStandIn)};
  test::LogCapture log;
  settle();
  // Taken after the first pass, so the comparison covers only what the two commands do.
  const std::string before = rig.fingerprint();
  for (int i = 0; i < 2; ++i) {
    cmd::TrackDuplicate duplicate;
    duplicate.srcTrackId = 0;
    duplicate.insertPosition = -1;
    ASSERT_TRUE(rig.post(CoreCommand(duplicate)));
  }
  rig.runPasses(1);
  EXPECT_EQ(rig.queuedCommands(), 0u);
  EXPECT_EQ(rig.fingerprint(), before);
  const std::string text = log.Finish();
  const std::string line = "TrackDuplicate has no handler yet";
  const size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos);
  // Searching on from just past the first hit finds nothing, so two commands left a single line.
  EXPECT_EQ(text.find(line, first + 1), std::string::npos);
}

TEST_F(CoreLoopTest, ReservedCommandIsTakenAndIgnored) {
  settle();
  const std::string before = rig.fingerprint();
  ASSERT_TRUE(rig.post(CoreCommand(cmd::Reserved32{})));
  ASSERT_TRUE(rig.post(CoreCommand(cmd::Reserved187{})));
  rig.runPasses(1);
  // The reserved commands count as taken like any others; being ignored only means that they
  // change no state and publish no track list or track state.
  EXPECT_EQ(rig.loop().lastBatchSize(), 2u);
  EXPECT_EQ(rig.queuedCommands(), 0u);
  EXPECT_EQ(rig.fingerprint(), before);
  const std::vector<UiEvent>& events = rig.takeEvents();
  EXPECT_TRUE(all<TrackList>(events).empty());
  EXPECT_TRUE(all<TrackState>(events).empty());
}

TEST_F(CoreLoopTest, IdlePassSleepsOnlyWhileTheEngineIsStoppedAndNothingHappened) {
  settle();
  // The sleep count is cumulative, so the checks compare it with this starting value.
  const int64_t idle = rig.clock().sleeps();
  rig.runPasses(1);
  EXPECT_EQ(rig.clock().sleeps(), idle + 1);

  ASSERT_TRUE(rig.post(Mute(0)));
  rig.runPasses(1);
  EXPECT_EQ(rig.clock().sleeps(), idle + 1) << "a pass that took a command does not sleep";

  rig.setEngineRunning(true);
  const int64_t running = rig.clock().sleeps();
  rig.runPasses(1);
  // With the engine running, even a pass without commands adds no sleep of this kind.
  EXPECT_EQ(rig.clock().sleeps(), running);
}

// Stands in for a handler slower than a block: the device takes one block while it runs, and
// the test keeps the lowest depth the ring fell to.
AudioServer* g_drainedServer = nullptr;
// Reset by the test to the full lead, since the handler only ever lowers it.
uint64_t g_lowestDepth = 0;
uint64_t g_emptyTakes = 0;
CoreDispatchResult TakeOneBlockMeanwhile(CoreDispatchContext&, CoreCommand&) {
  AudioServer& audio = *g_drainedServer;
  // The depth is read before the block is taken, so the recorded minimum is what the loop had
  // ready when the handler started.
  const uint64_t depth = audio.outputRingDepth();
  if (depth == 0) {
    // On an empty ring the read index stays put; moving it would carry it past the write index and
    // spoil the depth.
    ++g_emptyTakes;
  } else {
    audio.outputReadIndex.fetch_add(1);
  }
  g_lowestDepth = std::min(g_lowestDepth, depth);
  return CoreDispatchResult::kDone;
}

TEST_F(CoreLoopTest, LongBatchRendersBetweenCommandsSoTheRingNeverRunsDry) {
  ScopedHandler mute(kCoreCommandAlternative<cmd::TrackMute>, &TakeOneBlockMeanwhile);
  rig.audio().init(48000, 64, 2, 2);
  // Silent blocks keep the ring's indices moving as a real render would, without rendering the
  // song.
  rig.core().renderPacer_.setBlockRendererForTesting(&test::PushSilentOutputBlock);
  rig.setEngineRunning(true, 48000.0, 64);
  settle();
  // The pass in settle() has already filled the ring to this depth, which is the starting point
  // the batch must hold.
  const uint64_t lead = rig.core().renderPacer_.targetLead();
  ASSERT_GT(lead, 1u);
  ASSERT_EQ(rig.audio().outputRingDepth(), lead);

  g_drainedServer = &rig.audio();
  g_lowestDepth = lead;
  g_emptyTakes = 0;
  // Mutes are not merged, so the handler runs 256 times and takes up to 256 blocks, far more than
  // the lead could cover without rendering in between.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(rig.post(Mute(0)));
  rig.runPasses(1);
  g_drainedServer = nullptr;
  EXPECT_EQ(rig.loop().lastBatchSize(), 256u);
  EXPECT_EQ(g_emptyTakes, 0u);
  // The loop may run one block behind its lead. With a lead of 4, a loop that did not render
  // between commands would show depths 4, 3, 2, and the third would fail here.
  EXPECT_GE(g_lowestDepth, lead - 1);
}

TEST_F(CoreLoopTest, PluginLoadOutsideARestoreBumpsTheRevisionAndClearsRedo) {
  settle();
  // An empty redo entry is enough: the test looks only at whether the stack survives.
  rig.loop().history().redoStack().emplace_back();
  const uint64_t revision = rig.song().editRevision.load();
  cmd::TrackLoadPlugin restore;
  // Marks the load as part of a project restore, which is not an edit by the user: the revision
  // and the redo stack must stay as they were.
  restore.projectRestore = 1;
  ASSERT_TRUE(rig.post(CoreCommand(restore)));
  rig.runPasses(1);
  EXPECT_EQ(rig.song().editRevision.load(), revision);
  EXPECT_EQ(rig.loop().history().redoStack().size(), 1u);

  // The same command with the flag left at its default counts as an edit.
  ASSERT_TRUE(rig.post(CoreCommand(cmd::TrackLoadPlugin{})));
  rig.runPasses(1);
  EXPECT_GT(rig.song().editRevision.load(), revision);
  EXPECT_TRUE(rig.loop().history().redoStack().empty());
}

TEST_F(CoreLoopTest, RestoreAudioResumeWaitsForDeferredPluginRestores) {
  settle();
  CoreThread& core = rig.core();
  core.setPendingProjectRestorePrepared();
  PendingPluginLoad load;
  load.trackId = 0;
  load.slot = 0;
  load.path = "native:gain";
  load.projectRestore = true;
  // Queued directly on the core, so that the test can hold the load back and remove it by hand.
  core.pendingPluginLoads.push_back(load);
  // Not started yet: the queue holds it back.
  core.pluginLoadNotBefore = rig.clock().nowNs() + 60'000'000'000;
  // The load may not start for another 60 s on the rig's clock, so these passes find it still
  // queued and must leave the resume flag set.
  rig.runPasses(2);
  EXPECT_TRUE(core.pendingProjectRestorePrepared.load()) << "a deferred plug-in restore is still queued";
  core.pendingPluginLoads.clear();
  rig.runPasses(1);
  EXPECT_FALSE(core.pendingProjectRestorePrepared.load());
}

TEST_F(CoreLoopTest, TempoIsAppliedOnlyOnceItHasSettledFor150Ms) {
  CoreThread& core = rig.core();
  rig.runPasses(1);
  EXPECT_EQ(core.lastAppliedTempo, 120.0) << "the first tempo seen is taken as applied";
  // A change well beyond 0.01 BPM; the next pass notices it and the wait starts there.
  rig.song().set_bpm(130.0);
  rig.runPasses(1);
  rig.clock().advanceMs(100);
  rig.runPasses(1);
  EXPECT_EQ(core.lastAppliedTempo, 120.0) << "still moving";
  // Only 0.005 BPM away from the tempo being waited on, so the 100 ms already passed still count:
  // with the next 60 ms the wait reaches 160 ms, over the 150 needed. A restarted wait would stand
  // at 60 ms and leave 120 applied.
  rig.song().set_bpm(130.005);
  rig.clock().advanceMs(60);
  rig.runPasses(1);
  EXPECT_NEAR(core.lastAppliedTempo, 130.0, 0.01) << "a change within 0.01 BPM does not restart the wait";
}

// The tracks and cells a pass published, in order.
struct Published {
  // Tracks and cells are kept apart, so a comparison checks the order within each list but not how
  // the two were interleaved.
  std::vector<int32_t> tracks;
  std::vector<std::pair<int32_t, int32_t>> cells;
  bool operator==(const Published&) const = default;
};

Published PublishedBy(const std::vector<UiEvent>& events) {
  Published p;
  for (const UiEvent& e : events) {
    if (const auto* state = e.getIf<TrackState>()) p.tracks.push_back(state->trackId);
    if (const auto* cell = e.getIf<SceneLayersChanged>()) p.cells.push_back({cell->trackId, cell->sceneId});
  }
  return p;
}

// A live stream of 64-frame blocks, whose render the test stands in for with silence.
void RunSmallBuffers(CoreLoopRig& rig) {
  rig.audio().init(48000, 64, 2, 2);
  // The renderer is replaced before the engine is set running, so no pass can reach the real
  // render.
  rig.core().renderPacer_.setBlockRendererForTesting(&test::PushSilentOutputBlock);
  rig.setEngineRunning(true, 48000.0, 64);
}

TEST_F(CoreLoopTest, DirtyListsPublishEachTrackAndCellOnceInMarkOrderTwoAPassWithSmallBuffers) {
  RunSmallBuffers(rig);
  settle();
  CoreThread& core = rig.core();
  // The second mark of track 1 neither adds an entry nor moves the first one, so the order stays
  // 1, 0.
  for (int32_t id : {1, 0, 1}) core.markTrackStateDirty_(id);
  for (const auto& [track, scene] : std::vector<std::pair<int32_t, int32_t>>{{0, 3}, {1, 2}, {0, 3}, {1, 0}, {0, 1}}) {
    core.markSceneLayersDirty_(track, scene);
  }
  // Five marks leave four distinct cells, published two a pass in the order of their first mark.
  // The two tracks go out in the first pass beside two cells, so the limit counts for each list on
  // its own. The third pass has nothing left.
  const Published want[] = {{{1, 0}, {{0, 3}, {1, 2}}}, {{}, {{1, 0}, {0, 1}}}, {{}, {}}};
  for (const Published& pass : want) {
    rig.runPasses(1);
    EXPECT_EQ(PublishedBy(rig.takeEvents()), pass);
  }
  EXPECT_TRUE(core.pendingTrackStateDirty.empty());
  EXPECT_TRUE(core.pendingSceneLayersDirty.empty());
}

// The flush posts a notice for each track and cell it publishes, whose record the UI thread
// builds: the pass builds and allocates nothing for them, however long the names and lists the
// records would carry.
TEST_F(CoreLoopTest, TheFlushPostsNoticesForTheTracksAndCellsAndAllocatesNothing) {
  Song& song = rig.song();
  AudioClip* clip = song.create_AudioClip(std::vector<float>(4800, 0.25f), 1, 4800, 48000, -1);
  // Longer than a std::string keeps inline, so copying it into a record would show up as an
  // allocation.
  clip->name = "A clip whose name no short string holds";
  Layer* layer = song.get_scene(1, 2)->add_layer_from_pool(clip->id);
  ASSERT_NE(layer, nullptr);
  layer->name = "A layer whose name no short string holds";
  song.get_track_by_id(0)->set_name("A track whose name no short string holds");
  // The first pass builds the full snapshot and may allocate, so it has to be over before counting
  // starts.
  settle();
  CoreThread& core = rig.core();
  core.markTrackStateDirty_(0);
  core.markTrackStateDirty_(1);
  core.markSceneLayersDirty_(1, 2);
  const int allocations = gCountedAllocations.load();
  const int frees = gCountedFrees.load();
  tCountAllocations = true;
  // A probe inside the counted window. The expected total is therefore one and not zero, which
  // also rules out a counter that never moved.
  delete new int(1);
  rig.loop().runPass();
  tCountAllocations = false;
  EXPECT_EQ(gCountedAllocations.load() - allocations, 1) << "only the probe's: the counter is live";
  EXPECT_EQ(gCountedFrees.load() - frees, 1) << "only the probe's: the counter is live";

  std::vector<int32_t> tracks;
  std::vector<std::pair<int32_t, int32_t>> cells;
  // Reads the bus itself, because takeEvents() hands the tests finished records and would hide
  // whether the core had posted a notice or a record.
  UiEventBusRef bus = AcquireUiEventBus();
  UiEvent event;
  while (bus->tryPop(event)) {
    EXPECT_FALSE(event.holds<TrackState>() || event.holds<SceneLayersChanged>()) << "a record built on the core";
    if (const auto* notice = event.getIf<TrackStateNotice>()) tracks.push_back(notice->trackId);
    if (const auto* notice = event.getIf<SceneLayersNotice>()) {
      cells.push_back({notice->trackId, notice->sceneId});
      EXPECT_TRUE(notice->waitForPlayback) << "the flush's cells wait for their playback";
    }
    // Each event popped here belongs to the test, including those it does not look at, and is
    // released by it.
    ReleaseUiEvent(event);
  }
  EXPECT_EQ(tracks, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(cells, (std::vector<std::pair<int32_t, int32_t>>{{1, 2}}));
}

// What the core asks of itself within a pass (its block render ending and starting takes, its
// commands) goes to its dirty lists, not through the command bus: the next pass publishes each
// track and cell once. The page's thread still posts the request.
TEST_F(CoreLoopTest, RefreshesAskedWithinAPassPostNoCommandAndPublishEachTrackAndCellOnce) {
  settle();
  {
    // While this object lives, the refresh calls below behave as they do inside a pass and mark
    // the dirty lists; its end restores the way over the bus.
    const CoreLoop::RefreshScope pass(rig.loop());
    for (int32_t id : {1, 0, 1}) EXPECT_TRUE(PostTrackStateRefreshById(&id));
    for (const auto& [track, scene] : std::vector<std::pair<int32_t, int32_t>>{{1, 2}, {0, 3}, {1, 2}}) {
      PostSceneLayersRefreshCommand(PackSceneLayersRefresh(track, scene));
    }
    // Six refreshes were asked for and none went onto the bus.
    EXPECT_EQ(rig.queuedCommands(), 0u);
  }
  rig.runPasses(1);
  EXPECT_EQ(PublishedBy(rig.takeEvents()), (Published{{1, 0}, {{1, 2}, {0, 3}}}));

  // The same two calls outside the scope: now each posts a command, and the following pass takes
  // both and publishes what they ask for.
  const int32_t id = 1;
  EXPECT_TRUE(PostTrackStateRefreshById(&id));
  PostSceneLayersRefreshCommand(PackSceneLayersRefresh(0, 3));
  EXPECT_EQ(rig.queuedCommands(), 2u);
  rig.runPasses(1);
  EXPECT_EQ(PublishedBy(rig.takeEvents()), (Published{{1}, {{0, 3}}}));
}

TEST_F(CoreLoopTest, ACellWhosePlaybackIsNotCurrentYetWaitsAtTheBackUntilItIs) {
  RunSmallBuffers(rig);
  Song& song = rig.song();
  Track* track = song.get_track_by_id(0);
  // With the engine active on the track, a cell with a layer has to wait for a snapshot of that
  // layer's playback.
  track->engineActive.store(true);
  AudioClip* clip = song.create_AudioClip(std::vector<float>(4800, 0.25f), 1, 4800, 48000, -1);
  Layer* layer = song.get_scene(0, 0)->add_layer_from_pool(clip->id);
  ASSERT_NE(layer, nullptr);
  settle();
  CoreThread& core = rig.core();
  core.markSceneLayersDirty_(0, 0);
  // Marked second, but its cell has no layer to wait for, so it goes out ahead of the cell marked
  // first.
  core.markSceneLayersDirty_(0, 1);
  rig.runPasses(1);
  EXPECT_EQ(PublishedBy(rig.takeEvents()).cells, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}}));
  ASSERT_EQ(core.pendingSceneLayersDirty.size(), 1u);
  // The waiting cell was put back and not dropped; it is the only key left.
  EXPECT_EQ(core.pendingSceneLayersDirty.at(0), SceneLayersDirtyKey(0, 0));
  rig.runPasses(1);
  EXPECT_TRUE(PublishedBy(rig.takeEvents()).cells.empty()) << "still no snapshot of the layer's playback";

  // The render's snapshot of the layer as it stands now.
  layer->publish_audio_playback_snapshot(0.0, 0.0, 4.0, 0.0, 1.0, -1.0, -1.0, false, 0, 0.0,
                                         song.transportResetSerial.load(), layer->get_phase_revision());
  // The snapshot just published carries the song's present reset serial and the layer's present
  // phase revision, so the waiting cell can go out and leave the list.
  rig.runPasses(1);
  EXPECT_EQ(PublishedBy(rig.takeEvents()).cells, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));
  EXPECT_TRUE(core.pendingSceneLayersDirty.empty());
}

// A mark that finds its list full is not lost: the page's full refresh (built on the UI thread)
// is asked for, which brings every track and cell up to date; what the list holds stays.
TEST_F(CoreLoopTest, MarksBeyondTheListsRoomAskForThePagesFullRefreshAndDropNothingQueued) {
  CoreThread& core = rig.core();
  struct Case {
    const char* list;
    size_t room;
    // Turns a running index into a distinct key, so the same loop can fill either list. For cells,
    // index 1025 becomes track 1, scene 1.
    std::function<void(int32_t)> mark;
    // Refers to the core's live list, so its size and front can be read after the marks.
    DirtyKeyQueue& queue;
    uint64_t firstKey;
  } cases[] = {
      {"pendingSceneLayersDirty", CoreThread::kDirtyCellRoom,
       [&](int32_t i) { core.markSceneLayersDirty_(i / 1024, i % 1024); }, core.pendingSceneLayersDirty,
       SceneLayersDirtyKey(0, 0)},
      {"pendingTrackStateDirty", CoreThread::kDirtyTrackRoom, [&](int32_t i) { core.markTrackStateDirty_(i); },
       core.pendingTrackStateDirty, TrackStateDirtyKey(0)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.list);
    // The flag is global and the first case leaves it at 1, so it is cleared before the second.
    CoarseFullRefreshPending.store(0);
    test::LogCapture log;
    for (size_t i = 0; i < c.room; ++i) c.mark(static_cast<int32_t>(i));
    EXPECT_EQ(CoarseFullRefreshPending.load(), 0) << "a list with room asks for nothing";
    c.mark(0);
    EXPECT_EQ(CoarseFullRefreshPending.load(), 0) << "a key already queued is no news";
    // Three new keys against a full list: all are refused, yet they end in one pending refresh and
    // one log line.
    for (size_t i = c.room; i < c.room + 3; ++i) c.mark(static_cast<int32_t>(i));
    EXPECT_EQ(CoarseFullRefreshPending.load(), 1);
    EXPECT_EQ(c.queue.size(), c.room);
    // The oldest key is still in front, so nothing was pushed out to make room.
    EXPECT_EQ(c.queue.at(0), c.firstKey);
    const std::string text = log.Finish();
    const std::string line =
        std::string("[DIAG] PendingUiSnapshotFull list=") + c.list + " fallback=coarse-full-refresh";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "one line for the run of refused marks";
    // Empties the lists, so this case's keys do not linger in the core while the next one runs.
    core.clearPendingUiSnapshotDirtyForStructureChange_("test");
  }
  // Cleared once more, so that later tests in the same binary do not start with a refresh pending.
  CoarseFullRefreshPending.store(0);
}

}  // namespace
}  // namespace tw
