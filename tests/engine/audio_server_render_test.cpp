// The engine block render over fake tracks and the real ring storage (no stream): render order
// with internal input routing, send buses and return tracks, the direct hardware mix, the
// input hand-off, the ring-full path and the engine hold.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "runtime/preferences.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "support/fake_engine_session.h"
#include "support/fake_metro_host.h"
#include "support/log_capture.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

using test::FakeEngineSong;
using test::FakeEngineTrack;

// Drives the block render by hand: a test sets levels, routing or monitor fields on fake tracks,
// hands them to a fake song and calls updateBuffers on its own thread. It then checks what the
// tracks were fed, the order they logged, the published slot and the server's counters. Table
// tests run their cases on one server, so the ring indices carry over from case to case. No stream
// plays the ring, so the read index stays put unless a test moves it, and the blocks of a whole
// table must fit into the free slots.
constexpr uint64_t kFrames = 64;

// Owns the tracks and gives the song raw pointers to them. After tracks.clear() the song was last
// given the old pointers, so no block may run until add() has published a new list.
class RenderTest : public ::testing::Test {
 protected:
  // Both resets run before init, so the server does not start on stream state or preferences left
  // by an earlier test.
  RenderTest() {
    test::ResetAudioStreamStateForTest();
    ResetPreferencesForTesting();
    server.init(44100, kFrames, 2, 2);
    song = std::make_shared<FakeEngineSong>();
    server.setSong(song);
    // clear() keeps this capacity between cases, so up to 64 logged ids fit without an allocation
    // inside a block.
    log.reserve(64);
  }
  // Members are destroyed in reverse order: log, tracks, song, then server. Dropping the song here
  // keeps the server from holding one whose tracks are already gone.
  ~RenderTest() override { server.setSong(nullptr); }

  // Publishes at once, so callers set the track's fields afterwards through the reference, before
  // they render. Adding more tracks keeps the reference valid, because the vector moves only the
  // owning pointers; tracks.clear() ends it.
  FakeEngineTrack& add(int id, int channels = 2) {
    tracks.push_back(std::make_unique<FakeEngineTrack>(id, channels, kFrames));
    FakeEngineTrack& t = *tracks.back();
    t.processLog = &log;
    publish();
    return t;
  }
  // The list follows the order of tracks, which makes that order the snapshot order the
  // render-order cases rely on.
  void publish() {
    std::vector<FakeEngineTrack*> list;
    for (auto& t : tracks) list.push_back(t.get());
    song->setTracks(list);
  }
  // Renders one block and returns the slot it published.
  float** render() {
    const uint64_t before = server.outputWriteIndex.load();
    server.updateBuffers();
    EXPECT_EQ(server.outputWriteIndex.load(), before + 1);
    // The index from before the publish is the number of the new block, wrapped onto the ring:
    // block 0 lies in slot 0, and block kRingSize lies there again.
    return server.outputSlots[before % AudioServer::kRingSize];
  }

  AudioServer server;
  std::shared_ptr<FakeEngineSong> song;
  std::vector<std::unique_ptr<FakeEngineTrack>> tracks;
  std::vector<int> log;
};

// ---------------------------------------------------------------- render order

struct OrderCase {
  const char* what;
  struct Spec {
    int id;
    // The cases use 0 for no internal input, 1 for the track named by source and 2 for the master;
    // source is -1 where no track is named.
    int mode;    // internal input mode
    int source;  // source track id
    int tap;     // 0 pre-fader, else post-fader
  };
  std::vector<Spec> tracks;
  std::vector<int> order;
  // Per track (snapshot order): the left input it was fed, or NAN for no feed.
  std::vector<float> fed;
};

// Track id k plays post-fader level k / 10 and pre-fader level k / 20.
float PostLevel(int id) { return static_cast<float>(id) / 10.0f; }
float PreLevel(int id) { return static_cast<float>(id) / 20.0f; }

// A source's post-fader output includes what it was fed: in the backwards chain track 1 plays 0.1,
// track 2 adds its own 0.2, and track 3 is fed 0.3. Tracks in a cycle wait until the others are
// done, then render in snapshot order without a feed, which is why track 3 precedes the pair that
// feed each other.
TEST_F(RenderTest, InternalInputSourcesRenderFirstAndCyclesRenderUnfedInSnapshotOrder) {
  const float none = NAN;
  const std::vector<OrderCase> cases = {
      {"source later in the snapshot", {{1, 1, 2, 1}, {2, 0, -1, 1}}, {2, 1}, {PostLevel(2), none}},
      {"a chain listed backwards", {{3, 1, 2, 1}, {2, 1, 1, 1}, {1, 0, -1, 1}}, {1, 2, 3},
       {PostLevel(2) + PostLevel(1), PostLevel(1), none}},
      {"pre-fader tap", {{1, 1, 2, 0}, {2, 0, -1, 1}}, {2, 1}, {PreLevel(2), none}},
      {"two tracks feeding each other", {{1, 1, 2, 1}, {2, 1, 1, 1}, {3, 0, -1, 1}}, {3, 1, 2}, {none, none, none}},
      {"a track feeding itself", {{1, 1, 1, 1}, {2, 0, -1, 1}}, {2, 1}, {none, none}},
      {"a source that is not there", {{1, 1, 9, 1}, {2, 0, -1, 1}}, {1, 2}, {none, none}},
      {"a source fed from the master renders after it", {{1, 1, 2, 1}, {2, 2, -1, 1}}, {1, 2}, {none, 0.0f}},
  };
  for (const OrderCase& c : cases) {
    tracks.clear();
    log.clear();
    for (const OrderCase::Spec& s : c.tracks) {
      FakeEngineTrack& t = add(s.id);
      t.internalInputMode = s.mode;
      t.internalInputSource = s.source;
      t.internalInputTap = s.tap;
      t.preLevel = {PreLevel(s.id), PreLevel(s.id)};
      t.postLevel = {PostLevel(s.id), PostLevel(s.id)};
    }
    render();
    EXPECT_EQ(log, c.order) << c.what;
    for (size_t i = 0; i < c.fed.size(); ++i) {
      const FakeEngineTrack& t = *tracks[i];
      // NAN does not compare equal to itself, hence isnan. It is kept apart from an expected 0.0,
      // which means the track was fed once, with silence.
      if (std::isnan(c.fed[i])) {
        EXPECT_EQ(t.internalFeeds, 0) << c.what << " track " << t.id;
      } else {
        EXPECT_EQ(t.internalFeeds, 1) << c.what << " track " << t.id;
        EXPECT_FLOAT_EQ(t.fedLeft, c.fed[i]) << c.what << " track " << t.id;
      }
    }
  }
}

TEST_F(RenderTest, EveryTrackGetsTheBlockLengthTempoAndBarPhase) {
  Metro metro(nullptr, 90.0f, false);
  metro.barPhase.store(0.25);
  song->metro = &metro;
  song->bpm = 90.0;
  FakeEngineTrack& a = add(1);
  FakeEngineTrack& idle = add(2);
  // An inactive track stays in the snapshot but is not processed, so only id 1 reaches the log.
  idle.active = false;
  render();
  EXPECT_EQ(log, (std::vector<int>{1}));
  EXPECT_EQ(a.lastFrames, kFrames);
  EXPECT_DOUBLE_EQ(a.tempo, 90.0);
  EXPECT_DOUBLE_EQ(a.phase, 0.25);
  // The Metro is a local and dies before the fixture does, so the song must let go of it first.
  song->metro = nullptr;
}

// ---------------------------------------------------------------- sends and return tracks

TEST_F(RenderTest, ReturnTracksTakeTheirBusAndOtherIdsNeverRender) {
  FakeEngineTrack& source = add(1);
  source.postLevel = {0.5f, 0.25f};
  // Each bus gets its own level, 0.1 to 0.4, so a return reading the wrong bus fails. Return 1002
  // takes bus 2 at 0.3 and is fed 0.5 * 0.3 = 0.15 on the left and 0.075 on the right.
  for (int bus = 0; bus < 4; ++bus) source.sends[bus] = 0.1f * static_cast<float>(bus + 1);
  for (int id : {1000, 1001, 1002, 1003, 1004}) add(id).type = 3;
  render();
  for (size_t i = 1; i <= 4; ++i) {
    const FakeEngineTrack& ret = *tracks[i];
    const float level = 0.1f * static_cast<float>(i);
    EXPECT_EQ(ret.returnFeeds, 1) << ret.id;
    EXPECT_EQ(ret.processCalls, 1) << ret.id;
    EXPECT_FLOAT_EQ(ret.fedLeft, 0.5f * level) << ret.id;
    EXPECT_FLOAT_EQ(ret.fedRight, 0.25f * level) << ret.id;
  }
  // Id 1004 has the return type too, but with four buses the ids end at 1003, so it is neither fed
  // nor processed.
  EXPECT_EQ(tracks[5]->processCalls, 0);
  EXPECT_EQ(tracks[5]->returnFeeds, 0);
  // Returns render after every main track.
  EXPECT_EQ(log, (std::vector<int>{1, 1000, 1001, 1002, 1003}));
}

struct SendCase {
  const char* what;
  float level;
  // Bit n stands for bus n, so 0b10 makes the tested send, on bus 1, pre-fader.
  uint32_t preMask;
  bool hasPreFader;
  float expectedLeft;  // bus 1's left input: post-fader 0.8, pre-fader 0.4
};

TEST_F(RenderTest, SendLevelsAreClampedAndPreFaderSendsFallBackToPostFader) {
  const std::vector<SendCase> cases = {
      {"level 1.5 sends at 1", 1.5f, 0, true, 0.8f},
      {"half level", 0.5f, 0, true, 0.4f},
      {"NaN sends nothing", NAN, 0, true, 0.0f},
      {"infinity sends nothing", INFINITY, 0, true, 0.0f},
      {"negative sends nothing", -0.5f, 0, true, 0.0f},
      {"below the floor sends nothing", 0.0000001f, 0, true, 0.0f},
      {"pre-fader send", 1.0f, 0b10, true, 0.4f},
      {"pre-fader mask of another bus", 1.0f, 0b01, true, 0.8f},
      {"pre-fader send without pre-fader buffers", 1.0f, 0b10, false, 0.8f},
  };
  // The send results must be the same with and without a master, so the whole table runs twice.
  for (Master* master : {static_cast<Master*>(nullptr), new Master(nullptr)}) {
    song->master = master;
    for (const SendCase& c : cases) {
      tracks.clear();
      FakeEngineTrack& source = add(1);
      source.setLevels({0.8f, 0.8f}, 0.5f);
      source.sends[1] = c.level;
      source.preFaderMask = c.preMask;
      // With no pre-fader buffers to read, the send has to take the post-fader 0.8 although its
      // mask bit is set.
      if (!c.hasPreFader) source.pre.clear();
      FakeEngineTrack& ret = add(1001);
      ret.type = 3;
      render();
      EXPECT_FLOAT_EQ(ret.fedLeft, c.expectedLeft) << c.what << (master ? " with a master" : "");
    }
    // The song drops its raw pointer before the delete, so it does not keep a dangling master.
    song->master = nullptr;
    delete master;
  }
}

TEST_F(RenderTest, SendBusesStartEveryBlockAtSilence) {
  FakeEngineTrack& source = add(1);
  source.setLevels({0.3f, 0.3f});
  source.sends[0] = 1.0f;
  FakeEngineTrack& ret = add(1000);
  ret.type = 3;
  render();
  // The second block is the one that counts: a bus that kept the first block's 0.3 would feed 0.6.
  render();
  EXPECT_FLOAT_EQ(ret.fedLeft, 0.3f);
}

// ---------------------------------------------------------------- direct hardware mix

struct HardwareCase {
  const char* what;
  EngineOutputRoute route;
  // Entry j is the device channel for post-fader buffer j. The list may be longer than the number
  // of buffers, and it may name channels the device lacks.
  std::vector<int> channels;
  int postChannels;
  int mode;
  float expected[2];  // device channels 0 and 1; post-fader channel j plays j + 1
};

// Buffers are added into their channels, not copied. With {1, 0}, buffer 0 (level 1) lands in
// channel 1 and buffer 1 (level 2) in channel 0, giving {2, 1}; with {1, 1} both land in channel 1
// and give 3. An entry without a matching channel or buffer is skipped, and the rest still play.
TEST_F(RenderTest, OnlyTracksRoutedElsewherePlayStraightIntoTheirDeviceChannels) {
  using R = EngineOutputRoute;
  const std::vector<HardwareCase> cases = {
      {"routed to the master", R::kMaster, {0, 1}, 2, 0, {0.0f, 0.0f}},
      {"routed to the PFL bus", R::kPfl, {0, 1}, 2, 0, {0.0f, 0.0f}},
      {"channels 4 and 5 on a 2-channel device", R::kOther, {4, 5}, 2, 0, {0.0f, 0.0f}},
      {"swapped channels", R::kOther, {1, 0}, 2, 0, {2.0f, 1.0f}},
      {"a negative channel", R::kOther, {-1, 1}, 2, 0, {0.0f, 2.0f}},
      {"more channels than buffers", R::kOther, {0, 1}, 1, 0, {1.0f, 0.0f}},
      {"both buffers into one channel", R::kOther, {1, 1}, 2, 0, {0.0f, 3.0f}},
      {"fed from the master, after it", R::kOther, {0, 1}, 2, 2, {1.0f, 2.0f}},
  };
  for (Master* master : {static_cast<Master*>(nullptr), new Master(nullptr)}) {
    song->master = master;
    // The buses play on channels this device lacks, so only the direct mix reaches channels 0-1.
    if (master) {
      master->set_outChs({6, 7});
      master->set_pfl_outChs({6, 7});
    }
    for (const HardwareCase& c : cases) {
      tracks.clear();
      FakeEngineTrack& t = add(1, c.postChannels);
      std::vector<float> levels;
      for (int j = 0; j < c.postChannels; ++j) levels.push_back(static_cast<float>(j + 1));
      t.setLevels(levels);
      t.route = c.route;
      t.outputChannels = c.channels;
      t.internalInputMode = c.mode;
      float** out = render();
      for (int d = 0; d < 2; ++d) {
        EXPECT_FLOAT_EQ(out[d][0], c.expected[d]) << c.what << " channel " << d;
        // The last frame is checked as well as the first, so a mix that stops short of the block's
        // end fails.
        EXPECT_FLOAT_EQ(out[d][kFrames - 1], c.expected[d]) << c.what << " channel " << d;
      }
    }
    song->master = nullptr;
    delete master;
  }
}

TEST_F(RenderTest, TheOutputSlotIsClearedBeforeTracksAddIntoIt) {
  ASSERT_TRUE(test::PushOutputBlock(server, 0.75f));
  server.outputReadIndex.store(1);
  // Moves both indices on by kRingSize - 1, from 1 to kRingSize, which wraps to slot 0. The write
  // index goes first in each step, so the read index does not overtake it.
  for (int i = 1; i < AudioServer::kRingSize; ++i) {
    server.outputWriteIndex.fetch_add(1);
    server.outputReadIndex.fetch_add(1);
  }
  // The next block reuses slot 0, which still holds 0.75.
  FakeEngineTrack& t = add(1);
  t.setLevels({0.25f, 0.5f});
  t.route = EngineOutputRoute::kOther;
  float** out = render();
  EXPECT_EQ(out, server.outputSlots[0]);
  // A slot that was not cleared would give 0.75 + 0.25 = 1.0 here.
  EXPECT_FLOAT_EQ(out[0][0], 0.25f);
  EXPECT_FLOAT_EQ(out[1][kFrames - 1], 0.5f);
  EXPECT_EQ(server.lastOutputSlotWritten.load(), 0);
  EXPECT_EQ(server.getCurrentOutputBlock(), server.outputSlots[0]);
}

// ---------------------------------------------------------------- input hand-off

struct InputCase {
  const char* what;
  bool audible;
  uint64_t queued;
  bool engineEnabled;
  uint64_t readAfter;
  int slotDuringBlock;
  uint64_t starvation;
};

// With the read index at 5 and three blocks queued, the write index is 8. A silent track set moves
// the read index to 8 and drops all three; an audible one takes slot 5 and moves it to 6. Without
// a block to take, the tracks see the spare slot.
TEST_F(RenderTest, InputHandOffTakesOneBlockOnlyWhenATrackListensAndStoresTheReadIndexAfterThePublish) {
  const std::vector<InputCase> cases = {
      {"nothing audible drops the queue", false, 3, true, 8, AudioServer::kSpareInputSlot, 0},
      {"nothing audible and nothing queued", false, 0, true, 5, AudioServer::kSpareInputSlot, 0},
      {"audible takes the oldest block", true, 3, true, 6, 5, 0},
      {"audible with nothing queued starves", true, 0, true, 5, AudioServer::kSpareInputSlot, 1},
      {"a paused engine does not count starvation", true, 0, false, 5, AudioServer::kSpareInputSlot, 0},
  };
  for (const InputCase& c : cases) {
    tracks.clear();
    server.inputStarvationCount.store(0);
    server.inputReadIndex.store(5);
    server.inputWriteIndex.store(5 + c.queued);
    // Stamps slot 5 with the sequence number equal to the read index, so a block that takes this
    // slot counts as aligned.
    server.inputTiming[5].inputBlockSequence = 5;
    // The block is still rendered and published with engineEnabled at 0; compared with the row
    // before it, the paused case differs only in the starvation count.
    server.engineEnabled.store(c.engineEnabled ? 1 : 0);
    FakeEngineTrack& t = add(1);
    t.monitorStyle = c.audible ? 1 : 2;
    uint64_t readDuringBlock = 0;
    uint64_t publishedDuringBlock = 0;
    float** inputDuringBlock = nullptr;
    // Runs in the middle of the block, the one point where the indices can be seen before the
    // render publishes and moves them.
    t.onProcess = [&] {
      readDuringBlock = server.inputReadIndex.load();
      publishedDuringBlock = server.outputWriteIndex.load();
      inputDuringBlock = server.getCurrentInputBlock();
    };
    const uint64_t before = server.outputWriteIndex.load();
    render();
    EXPECT_EQ(server.inputReadIndex.load(), c.readAfter) << c.what;
    // The read index must not move while tracks still use the input, since moving it hands the
    // slot back to be overwritten.
    EXPECT_EQ(readDuringBlock, 5u) << c.what;
    EXPECT_EQ(publishedDuringBlock, before) << c.what;
    EXPECT_EQ(inputDuringBlock, server.inputSlots[static_cast<size_t>(c.slotDuringBlock)]) << c.what;
    EXPECT_EQ(server.inputStarvationCount.load(), c.starvation) << c.what;
    EXPECT_EQ(server.blockInputAligned, c.slotDuringBlock == 5 ? 1 : 0) << c.what;
    EXPECT_EQ(server.blockSequence, before) << c.what;
  }
}

struct AudibleCase {
  const char* what;
  int type;
  int mode;
  bool recording;
  // The rows use 0 for auto, 1 for always monitoring and 2 for off; behavior, arm and gain decide
  // the result under auto.
  int style;
  int behavior;
  bool armed;
  float gain;
  bool independentOfArm;
  bool audible;
};

// Recording counts even with monitoring off and gain at 0, but only for a track on live input:
// MIDI, return and internal-input tracks do not qualify. Under auto, behaviour 0 needs no arm, and
// behaviour -1 needs it only when the preference ties monitoring to arming.
TEST(AnyTrackAudibleTest, OnlyTracksThatMonitorOrRecordLiveInputNeedIt) {
  const std::vector<AudibleCase> cases = {
      {"recording audio track", 0, 0, true, 2, -1, false, 0.0f, true, true},
      {"always monitoring", 0, 0, false, 1, -1, false, 0.0f, true, true},
      {"monitoring off", 0, 0, false, 2, 0, true, 1.0f, true, false},
      {"auto, behaviour 0", 0, 0, false, 0, 0, false, 0.5f, false, true},
      {"auto, behaviour -1, independent of arm", 0, 0, false, 0, -1, false, 0.5f, true, true},
      {"auto, behaviour -1, needs arm, unarmed", 0, 0, false, 0, -1, false, 0.5f, false, false},
      {"auto, behaviour -1, needs arm, armed", 0, 0, false, 0, -1, true, 0.5f, false, true},
      {"auto, behaviour 1, unarmed", 0, 0, false, 0, 1, false, 0.5f, true, false},
      {"auto, monitor gain at the floor", 0, 0, false, 0, 0, false, 0.0001f, true, false},
      {"record monitor track, auto", 2, 0, false, 0, 1, false, 0.5f, false, true},
      {"MIDI track recording", 1, 0, true, 1, 0, true, 1.0f, true, false},
      {"return track recording", 3, 0, true, 1, 0, true, 1.0f, true, false},
      {"internal input recording", 0, 1, true, 1, 0, true, 1.0f, true, false},
  };
  AudioServer server;
  for (const AudibleCase& c : cases) {
    SongSettings prefs = GetPreferencesSnapshot();
    prefs.monitorAutoIndependentOfArm = c.independentOfArm;
    ApplyRuntimePreferences(prefs);
    FakeEngineTrack t(1, 2, kFrames);
    t.type = c.type;
    t.internalInputMode = c.mode;
    t.recording = c.recording;
    t.monitorStyle = c.style;
    t.monitorAutoBehavior = c.behavior;
    t.armed = c.armed;
    t.monitorInputGain = c.gain;
    EXPECT_EQ(server.anyTrackAudible({&t}), c.audible) << c.what;
    // Being inactive overrides everything else, so each row that was audible must now turn false.
    t.active = false;
    EXPECT_FALSE(server.anyTrackAudible({&t})) << c.what << " (inactive)";
  }
  // The preferences are shared beyond this test and there is no fixture here to restore them.
  ResetPreferencesForTesting();
}

// ---------------------------------------------------------------- gate and ring full

TEST_F(RenderTest, AFullRingIsCountedAndTheMetronomeDoesNotAdvance) {
  test::FakeMetroHost host;
  Metro metro(&host, 120.0f, true);
  song->metro = &metro;
  add(1);
  // With the read index at 0, this leaves every slot unread, so the render has nowhere to write.
  server.outputWriteIndex.store(AudioServer::kRingSize);
  server.updateBuffers();
  EXPECT_EQ(server.renderRingFullCount.load(), 1u);
  EXPECT_EQ(server.overrunCount.load(), 1u);
  EXPECT_EQ(server.outputWriteIndex.load(), static_cast<uint64_t>(AudioServer::kRingSize));
  EXPECT_TRUE(log.empty());
  EXPECT_FLOAT_EQ(metro.barFraction.load(), 0.0f);

  // One played block frees one slot, enough for the next render to succeed and move the metronome.
  server.outputReadIndex.store(1);
  render();
  EXPECT_EQ(log, (std::vector<int>{1}));
  EXPECT_GT(metro.barFraction.load(), 0.0f);
  song->metro = nullptr;
}

// Takes away one requirement at a time and restores it before the next, so each call is stopped by
// a single cause. Storage goes last because it is not set up again.
TEST_F(RenderTest, NothingRendersWithoutSongDeviceOrStorage) {
  add(1);
  server.hasSelectedDeviceFlag.store(0);
  server.updateBuffers();
  server.hasSelectedDeviceFlag.store(1);
  server.setSong(nullptr);
  server.updateBuffers();
  server.setSong(song);
  server.freeAudioBuffers();
  server.updateBuffers();
  EXPECT_EQ(server.outputWriteIndex.load(), 0u);
  EXPECT_TRUE(log.empty());
}

// ---------------------------------------------------------------- the engine hold

TEST_F(RenderTest, AHeldEngineRendersNoBlockUntilTheHoldEnds) {
  add(1);
  server.engineEnabled.store(1);
  EXPECT_TRUE(server.hold_engine());
  EXPECT_EQ(server.engineEnabled.load(), 0);
  server.updateBuffers();
  EXPECT_EQ(server.outputWriteIndex.load(), 0u);
  EXPECT_TRUE(log.empty());
  // The skipped block must not leave this flag set.
  EXPECT_EQ(server.blockInRender.load(), 0);
  // Passes back what hold_engine returned, and the engine is enabled again as it was before the
  // hold.
  server.release_engine(true);
  EXPECT_EQ(server.engineEnabled.load(), 1);
  render();
  EXPECT_EQ(log, std::vector<int>{1});
}

// A hold asked from inside a block (by something the block runs) cannot wait for its own block
// to end: it goes on at once instead of timing out.
TEST_F(RenderTest, AHoldAskedInsideABlockGoesOnWithoutWaitingForItsOwnBlock) {
  test::ScopedTempDir dir;
  test::ScopedEnv appData("LOCALAPPDATA", dir.path().string());
  test::LogCapture capture;
  FakeEngineTrack& t = add(1);
  // The track calls this from within updateBuffers, so the hold and its release both happen while
  // their own block is still running.
  t.onProcess = [this] { server.release_engine(server.hold_engine()); };
  render();
  // Shows that the hold really took place; without it, the missing warning below would prove
  // nothing.
  EXPECT_EQ(server.engineHoldCount.load(), 1u);
  EXPECT_EQ(server.engineHeld.load(), 0);
  const std::string text = capture.Finish();
  EXPECT_EQ(text.find("[PAUSE][WARN]"), std::string::npos) << text;
}

// ---------------------------------------------------------------- taps and timing

float gTapLeft = 0.0f;
// The tap lambda captures nothing, so it hands its results over through these globals.
size_t gTapFrames = 0;
unsigned gTapRate = 0;

TEST_F(RenderTest, TheMasterAudioTapHearsEveryBlockAndDiagnosticsNameTheSlowestTrack) {
  AudioServer::SetMasterAudioTap([](float* left, float*, size_t frames, unsigned rate) {
    gTapLeft = left[frames - 1];
    gTapFrames = frames;
    gTapRate = rate;
  });
  FakeEngineTrack& fast = add(1);
  fast.processMicros = 10;
  FakeEngineTrack& slow = add(2);
  slow.processMicros = 30;
  slow.pluginMicros = 25;
  slow.pluginSlot = 4;
  // Starts away from the expected 0, so the check fails if the tap never writes.
  gTapLeft = 1.0f;
  render();
  // The tap is set through a static function rather than on this server, so it is removed here
  // before it can reach later tests.
  AudioServer::SetMasterAudioTap(nullptr);
  EXPECT_EQ(gTapFrames, kFrames);
  EXPECT_EQ(gTapRate, 44100u);
  EXPECT_FLOAT_EQ(gTapLeft, 0.0f);  // no master bus: silence
  EXPECT_EQ(server.slowestTrackId, 2);
  EXPECT_EQ(server.slowestTrackMicros, 30);
  EXPECT_EQ(server.heaviestPluginTrackId, 2);
  EXPECT_EQ(server.heaviestPluginSlot, 4);
  EXPECT_EQ(server.blockSessionGeneration, song->sessionGeneration);
  EXPECT_EQ(server.blockTransportEpoch, song->transportEpoch);
}

}  // namespace
}  // namespace tw
