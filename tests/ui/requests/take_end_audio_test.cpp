// Takes ended while a loop plays, heard end to end (the rig of session_edit_hold_rig.h): a
// ten-minute take stopped from the page, and takes of quantize mode 3 that end at their length
// limit one after another under continuous overdub. Ending a take must not keep the core thread
// from its blocks for longer than the output's lead: the listener hears no gap, and stopping the
// long take costs the core thread less CPU time than the lead lasts (a measure that a busy
// machine, which only keeps the thread off the CPU, does not inflate).
//
// The ten-minute take is not recorded in ten minutes: with the core thread parked, the test fills
// the take's chunks up to ten minutes the way the block render fills them, then lets the core run
// on. The park's own silence lies before the windows that are judged.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/loop/render_pacer.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "session/layers/take_space.h"
#include "support/take_supply.h"
#include "ui/requests/session_edit_hold_rig.h"

namespace tw {
namespace {

class TakeEndTest : public test::SessionEditHoldRig {
 protected:
  double LeadMs() const {
    LeadInputs quiet;
    quiet.framesPerBuffer = kBlock;
    quiet.playing = true;
    return static_cast<double>(ComputeTargetLead(quiet)) * kBlock * 1000.0 / rate_;
  }

  Layer* RecordingLayer() { return PlayingSessionRig::RecordingLayer(kTakeTrack, 0); }

  // Brings the take's capture up to `frames` frames of a quiet constant, as the block render
  // would have: a quarter of the take's ring at a time, which the take's worker drains into the
  // take's space before the next. Only while the core thread is parked.
  static void FillTake(Layer& take, uint64_t frames) {
    TakeSpace* space = take.takeSpace;
    ASSERT_NE(space, nullptr);
    const int c = take.recordChannels;
    const uint64_t step = TakeSpace::kRingFloats / 4 / static_cast<uint64_t>(c);
    // With the loop's +-0.1 this never sums to an exact zero.
    const std::vector<float> quiet(step, 0.01f);
    const std::vector<const float*> inputs(static_cast<size_t>(c), quiet.data());
    std::vector<int> map(static_cast<size_t>(c));
    for (int k = 0; k < c; ++k) map[static_cast<size_t>(k)] = k;
    while (take.capturedFrames.load() < frames) {
      const uint64_t n = space->write(inputs.data(), map.data(), c, c, step);
      ASSERT_GT(n, 0u) << "the ring is full at " << take.capturedFrames.load();
      take.capturedFrames.fetch_add(n);
      test::ServiceTakeAndCatchUp(take);
    }
  }

  void Print(const char* name, const Heard& heard, const char* excuse) {
    std::printf("[ TAKE END ] %-22s %8.1f %7.1f %6zu %7zu %9llu%s\n", name, heard.windowMs, heard.coreCpuMs,
                heard.zeros.count, heard.zeros.longest, static_cast<unsigned long long>(heard.underruns), excuse);
  }
  void PrintHeader() {
    std::printf("[ TAKE END ] lead %.2f ms at %d Hz, %d-frame blocks\n", LeadMs(), rate_, kBlock);
    std::printf("[ TAKE END ] %-22s %8s %7s %6s %7s %9s\n", "window", "ms", "core ms", "zeros", "longest",
                "underruns");
  }
  // A window is judged on its sound unless the JACK server ran late in it or the callback ran
  // dry (the core thread was off the CPU: a busy machine does that now and then).
  static const char* Excuse(const Heard& heard) {
    if (heard.serverLate) return "  (server late: sound not judged)";
    if (heard.underruns > 0) return "  (underrun: sound not judged)";
    return "";
  }
};

TEST_F(TakeEndTest, ATenMinuteTakeStoppedWhileALoopPlaysLeavesNoGap) {
  Idle(500);
  Send({{"type", "recordCell"}, {"trackId", kTakeTrack}, {"sceneId", "sc1"}});
  ASSERT_TRUE(IdleUntil([&] { return RecordingLayer() != nullptr; })) << "the take did not start";
  Idle(300);
  Layer* take = RecordingLayer();
  ASSERT_NE(take, nullptr);
  ASSERT_TRUE(take->is_recording_audio());
  const uint64_t tenMinutes = 600ull * static_cast<uint64_t>(rate_);
  ASSERT_TRUE(core_->waitForSuspended());
  FillTake(*take, tenMinutes);
  core_->clearSuspendRequest();
  ASSERT_FALSE(HasFatalFailure());
  Idle(2000);

  // The core thread's own rendering, measured over a window without a request.
  const Heard quiet = Listen({"quiet", [] {}});
  const Heard stop = Listen({"stopTrack", [&] { Send({{"type", "stopTrack"}, {"trackId", kTakeTrack}}); },
                             [&] {
                               int recording = 0;
                               return UsedLayers(kTakeTrack, 0, &recording) == 1 && recording == 0;
                             }});
  const double rendering = quiet.windowMs > 0.0 ? quiet.coreCpuMs * stop.windowMs / quiet.windowMs : 0.0;
  const double stopCpuMs = stop.coreCpuMs - rendering;
  PrintHeader();
  Print("quiet", quiet, Excuse(quiet));
  Print("stopTrack (10 min)", stop, Excuse(stop));
  std::printf("[ TAKE END ] the stop cost the core thread %.2f ms beyond its rendering\n", stopCpuMs);

  ASSERT_TRUE(stop.done) << "the take did not end";
  {
    std::lock_guard lock(song_->structureMutex);
    ASSERT_NE(take->clip, nullptr);
    EXPECT_GE(static_cast<uint64_t>(take->clip->frames), tenMinutes);
    EXPECT_TRUE(take->playing);
  }
  EXPECT_GT(quiet.coreCpuMs, 0.0) << "the core thread's CPU clock was not read";
  EXPECT_LT(stopCpuMs, LeadMs()) << "ending the take kept the core thread busy longer than the output's lead";
  if (*Excuse(stop) == '\0') {
    EXPECT_EQ(stop.zeros.count, 0u) << "the stop left a gap";
  }
}

TEST_F(TakeEndTest, TakesEndingAtTheirLengthLimitUnderContinuousOverdubLeaveNoGap) {
  Idle(300);
  Send({{"type", "setTrackQuantizeMode"}, {"trackId", kTakeTrack}, {"qMode", QuantizeMode::kRandomLength}});
  ASSERT_TRUE(IdleUntil([&] {
    std::lock_guard lock(song_->structureMutex);
    const Track* t = song_->get_track_by_id(kTakeTrack);
    return t && t->quantizeMode == QuantizeMode::kRandomLength;
  })) << "the quantize mode did not change";
  Send({{"type", "toggleTrackContinuousOverdub"}, {"trackId", kTakeTrack}});
  ASSERT_TRUE(IdleUntil([&] {
    std::lock_guard lock(song_->structureMutex);
    const Track* t = song_->get_track_by_id(kTakeTrack);
    return t && t->continuousOverdub.load();
  })) << "continuous overdub did not come on";
  Idle(300);
  Send({{"type", "recordCell"}, {"trackId", kTakeTrack}, {"sceneId", "sc1"}});
  ASSERT_TRUE(IdleUntil([&] { return RecordingLayer() != nullptr; })) << "the first take did not start";

  // Takes last 0.5 to 3 s; each window waits for the next one to end.
  PrintHeader();
  auto finished = [&] {
    int recording = 0;
    return UsedLayers(kTakeTrack, 0, &recording) - recording;
  };
  for (int window = 0; window < 4; ++window) {
    const int before = finished();
    const Heard heard = Listen({"limit", [] {}, [&] { return finished() > before; }});
    const char* excuse = Excuse(heard);
    Print(("take ends " + std::to_string(window + 1)).c_str(), heard, excuse);
    if (*excuse == '\0') {
      EXPECT_EQ(heard.zeros.count, 0u) << "window " << window << " had a gap";
    }
  }
  EXPECT_GE(finished(), 3) << "the takes did not keep ending at their limit";
  EXPECT_NE(RecordingLayer(), nullptr) << "continuous overdub stopped recording";
}

}  // namespace
}  // namespace tw
