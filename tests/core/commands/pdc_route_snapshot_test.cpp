/*
 * Checks how the core hands a snapshot of track routing and plugin latency to another reader, and
 * what it puts in it. A take on an empty state only places a request, a core pass fills it, and
 * the next take copies it out and requests another. pdcSnapshotState carries this exchange: 1
 * means requested and 2 means filled. The last test calls the latency sum directly, without a core
 * loop.
 */
#include "core/commands/pdc_route_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "plugins/plugin_factory.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/stub_plugin.h"

namespace tw {
namespace {

using test::CoreLoopRig;

// Reports a fixed latency at a chosen sample rate, including a negative one, so the table below
// can produce latencies that do not count as known.
class LatencyPlugin : public test::StubPlugin {
 public:
  LatencyPlugin(PluginFactory* owner, double rate, int64_t latency)
      : StubPlugin(owner, rate, 256, "Latency", "/p/latency.vst3"), latency_(latency) {}
  int64_t getLatencySamples() override { return latency_; }

 private:
  int64_t latency_;
};

// Requests a snapshot, runs one pass and takes it.
PdcRouteSnapshot Take(CoreLoopRig& rig) {
  PdcRouteSnapshot out;
  // The result is ignored because this first take on a new rig only places the request; the pass
  // then fills it for the second take.
  rig.core().takePdcRouteSnapshot(out);
  rig.runPasses(1);
  EXPECT_TRUE(rig.core().takePdcRouteSnapshot(out));
  return out;
}

TEST(PdcRouteSnapshotHandOff, PumpRequestsCoreFillsPumpTakesAndTheCoreRefillsOnlyAfterATake) {
  CoreLoopRig rig;
  CoreThread& core = rig.core();
  PdcRouteSnapshot out;
  EXPECT_FALSE(core.takePdcRouteSnapshot(out)) << "the first take only asks";
  EXPECT_EQ(core.pdcSnapshotState.load(), 1);
  EXPECT_FALSE(core.takePdcRouteSnapshot(out)) << "nothing filled yet";
  rig.runPasses(1);
  EXPECT_EQ(core.pdcSnapshotState.load(), 2);
  // The generation changes after the fill, so a second pass that refilled the waiting snapshot
  // would show up as 77 in the next take. The 77 may appear only once that take has asked again.
  rig.song().projectSessionGeneration.store(77);
  rig.runPasses(1);
  ASSERT_TRUE(core.takePdcRouteSnapshot(out));
  EXPECT_NE(out.projectSessionGeneration, 77u) << "a filled snapshot waits for its take";
  EXPECT_EQ(core.pdcSnapshotState.load(), 1);
  rig.runPasses(1);
  ASSERT_TRUE(core.takePdcRouteSnapshot(out));
  EXPECT_EQ(out.projectSessionGeneration, 77u);
}

TEST(PdcRouteSnapshotFill, HeaderAndTrackEntriesFollowTheSession) {
  CoreLoopRig rig(3, 2);
  Song& song = rig.song();
  Track* master = song.tracks[0];
  Track* pfl = song.tracks[1];
  Track* direct = song.tracks[2];
  pfl->set_output_bus_name("pfl");
  pfl->pfl = true;
  direct->set_output_bus_name("out 3-4");
  direct->outChannels = {2, 3};
  // Of the four sends only 0.5 lies above the threshold. It is at index 1, so the mask is 0b0010;
  // 1e-7 is too small, and NaN fails any greater-than comparison.
  direct->fx = {0.0f, 0.5f, 1e-7f, std::numeric_limits<float>::quiet_NaN()};
  direct->internalInputSourceKind = 1;
  direct->internalInputSourceTrackId = 0;
  Track* ret = song.add_track(1002, 0, 0, false);
  ret->type.store(3);
  song.master->returnLevels[0].store(0.0f);
  song.master->returnLevels[1].store(0.5f);
  rig.audio().streamOutputChannels.store(4);
  rig.audio().engineOutputChannels.store(2);
  // The stream has four channels but the engine two, so 1 and 0 are kept, while 5 points past the
  // engine's channels and must come out as -1.
  rig.audio().outputChannelMap = {1, 0, 5, -1};
  rig.audio().sampleRate.store(48000.0);

  const PdcRouteSnapshot s = Take(rig);
  EXPECT_EQ(s.sampleRate, 48000u);
  EXPECT_EQ(s.trackCount, 4u);
  EXPECT_EQ(s.complete, 1);
  EXPECT_EQ(s.outputChannelCount, 4u);
  EXPECT_EQ(s.outputChannelMap[0], 1);
  EXPECT_EQ(s.outputChannelMap[1], 0);
  EXPECT_EQ(s.outputChannelMap[2], -1) << "an engine channel the engine does not have";
  EXPECT_EQ(s.outputChannelMap[3], -1);
  EXPECT_EQ(s.masterReady, 1);
  EXPECT_EQ(s.metronomePresent, 1);
  EXPECT_EQ(s.returnActive[0], 0);
  EXPECT_EQ(s.returnActive[1], 1);

  EXPECT_EQ(s.tracks[0].trackId, master->id);
  EXPECT_EQ(s.tracks[0].routedToMaster, 1);
  EXPECT_EQ(s.tracks[0].routedToPfl, 0);
  EXPECT_EQ(s.tracks[0].returnIndex, -1);
  EXPECT_EQ(s.tracks[1].routedToPfl, 1);
  EXPECT_EQ(s.tracks[1].pflEnabled, 1);
  EXPECT_EQ(s.tracks[2].routedToMaster, 0) << "an explicit channel route is not the master";
  EXPECT_EQ(s.tracks[2].sendMask, 0b0010) << "only a level above 1e-6 counts, NaN never";
  EXPECT_EQ(s.tracks[2].internalInputFromTrack, 1);
  EXPECT_EQ(s.tracks[2].internalInputSourceTrackId, 0);
  EXPECT_EQ(s.tracks[2].outputChannels[0], 2);
  EXPECT_EQ(s.tracks[2].outputChannels[1], 3);
  EXPECT_EQ(s.tracks[3].returnIndex, 2);
  EXPECT_EQ(s.tracks[4].trackId, -1) << "unused entries keep their defaults";
  EXPECT_EQ(s.tracks[4].pluginLatency.latencyKnown, 1);
}

TEST(PdcRouteSnapshotFill, SeventyTracksFillSixtyNineAndMarkTheSnapshotIncomplete) {
  // One track more than the snapshot has room for: entries 0 to 68 are filled, and complete drops
  // to 0 to tell the reader that a track is left out.
  CoreLoopRig rig(70, 1);
  const PdcRouteSnapshot s = Take(rig);
  EXPECT_EQ(s.trackCount, 69u);
  EXPECT_EQ(s.complete, 0);
  EXPECT_EQ(s.tracks[68].trackId, 68);
}

TEST(PdcRouteSnapshotFill, BusySongIsFilledAPassLater) {
  CoreLoopRig rig;
  PdcRouteSnapshot out;
  rig.core().takePdcRouteSnapshot(out);
  std::promise<void> locked;
  std::promise<void> release;
  // A second thread holds the song's mutex while the fill is called here. The first promise makes
  // sure the lock is really held before that call, the second lets go of it afterwards.
  std::thread holder([&] {
    std::lock_guard lock(rig.song().structureMutex);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // Called directly rather than through a pass. If it blocked on the mutex the test would hang,
  // because the release comes after it; instead the request stays at 1 and the next call serves
  // it.
  rig.core().fillPdcRouteSnapshot_();
  EXPECT_EQ(rig.core().pdcSnapshotState.load(), 1) << "the fill never waits for the song";
  release.set_value();
  holder.join();
  rig.core().fillPdcRouteSnapshot_();
  EXPECT_EQ(rig.core().pdcSnapshotState.load(), 2);
}

TEST(PdcSlotLatency, SumsLoadedUnbypassedPluginsAtTheEngineRate) {
  struct Slot {
    double rate;
    int64_t latency;
    bool bypassed;
  };
  struct Case {
    const char* name;
    std::vector<Slot> slots;
    uint64_t samples;
    uint8_t known;
  } cases[] = {
      {"two at the engine rate", {{48000.0, 64, false}, {48000.0, 128, false}}, 192, 1},
      {"a bypassed one is left out", {{48000.0, 64, false}, {44100.0, -1, true}}, 64, 1},
      {"another rate makes it unknown", {{48000.0, 64, false}, {44100.0, 32, false}}, 64, 0},
      {"a negative latency makes it unknown", {{48000.0, -1, false}}, 0, 0},
      {"empty slots", {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The holders own the factories and must live through the call below, as the slot array has
    // only raw pointers. Slots past the case's list stay null and count as empty.
    std::vector<std::unique_ptr<PluginFactory>> holders;
    std::array<PluginFactory*, 32> slots{};
    for (size_t i = 0; i < c.slots.size(); ++i) {
      holders.push_back(std::make_unique<PluginFactory>());
      PluginFactory* h = holders.back().get();
      h->adoptPlugin(std::make_shared<LatencyPlugin>(h, c.slots[i].rate, c.slots[i].latency));
      h->setBypassed(c.slots[i].bypassed);
      slots[i] = h;
    }
    const PdcLatencySummary summary = SummarizeSlotLatency(slots, 48000);
    EXPECT_EQ(summary.latencySamples, c.samples);
    EXPECT_EQ(summary.latencyKnown, c.known);
    EXPECT_EQ(summary.refreshPending, 0);
  }
}

}  // namespace
}  // namespace tw
