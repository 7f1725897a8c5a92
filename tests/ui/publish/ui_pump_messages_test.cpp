// The messages the pump polls on its own cadences: meters, engine load, MIDI pedal events,
// capture status and the session recording state.
#include <gtest/gtest.h>

#include "runtime/preferences.h"
#include "session/tracks/track.h"
#include "ui/publish/ui_capture_status_source.h"
#include "ui/publish/ui_meter_rules.h"
#include "ui/ui_publish_rig.h"

namespace tw {
namespace {

using test::UiPublishRig;

// The position is an index into the song's track list, not a track id, and at() throws if the rig
// holds fewer tracks.
Track* TrackAt(UiPublishRig& rig, size_t position) { return rig.song().tracks.at(position); }

// Finds one entry of a trackMeters message by its "trackId" and returns a copy of it. A key with
// no entry gives JSON null, so callers can test a track's absence with is_null().
nlohmann::json LevelsOf(const nlohmann::json& meters, const std::string& key) {
  for (const auto& level : meters["levels"])
    if (level["trackId"] == key) return level;
  return nullptr;
}

// The threshold lies between the first two cases: a step of 0.0008 is not a change, a step of
// 0.0011 is. A fall from 0.3 to silence counts, while a rise from silence to 0.0005 does not. A
// NaN previous value reports no change even when the current value is zero, and leaving infinity
// does report one.
TEST(UiMeterRulesTest, LevelChangesCountAboveAThousandthAndEveryFallToZero) {
  struct Case {
    float previous;
    float current;
    bool changed;
  };
  const Case cases[] = {
      {0.5f, 0.5008f, false}, {0.5f, 0.5011f, true},      {0.3f, 0.0f, true},
      {0.0f, 0.0005f, false}, {std::nanf(""), 0.0f, false}, {INFINITY, 0.002f, true},
  };
  for (const Case& c : cases) EXPECT_EQ(MeterValueChanged(c.previous, c.current), c.changed) << c.current;
}

// The checks build on each other, since each one changes a single input and keeps the rest. Under
// style 0 the track is idle at first, then playing, arming, or behaviour 0 without arming each
// makes it live. The preference is published explicitly because it bears on the automatic style,
// and it is reset at the end because it is shared with other tests.
TEST(UiMeterRulesTest, TrackLivenessFollowsPlayRecordAndMonitoring) {
  UiPublishRig rig({0});
  Track* track = TrackAt(rig, 0);
  track->monitorStyle.store(0);
  track->monitorAutoBehavior = -1;
  track->mon.store(0.5f);
  SongSettings prefs;
  prefs.monitorAutoIndependentOfArm = false;
  PublishPreferences(prefs);
  EXPECT_FALSE(IsTrackMeterLive(track));
  track->isPlaying.store(true);
  EXPECT_TRUE(IsTrackMeterLive(track));
  track->isPlaying.store(false);
  track->set_armed(true);
  EXPECT_TRUE(IsTrackMeterLive(track));
  track->set_armed(false);
  track->monitorAutoBehavior = 0;
  EXPECT_TRUE(IsTrackMeterLive(track));
  // Behaviour 0 is still set here, so this shows that style 2 overrides what had just made the
  // track live.
  track->monitorStyle.store(2);
  EXPECT_FALSE(IsTrackMeterLive(track));
  track->monitorStyle.store(1);
  // Style 1 does not depend on arm or playback, yet a track whose engine is inactive still has no
  // live meter.
  track->engineActive.store(false);
  EXPECT_FALSE(IsTrackMeterLive(track));
  track->engineActive.store(true);
  ResetPreferencesForTesting();
}

// A return's liveness is derived from the tracks that send to it. Style 1 keeps the source live
// throughout, so the send level alone decides the result.
TEST(UiMeterRulesTest, ReturnTrackIsLiveOnlyWhileALiveTrackSendsToIt) {
  UiPublishRig rig({0, 1002});
  Track* source = TrackAt(rig, 0);
  Track* ret = TrackAt(rig, 1);
  ret->set_type(3);
  source->monitorStyle.store(1);
  source->set_fx_send(2, 0.5f);
  EXPECT_TRUE(IsReturnTrackMeterLive(rig.song(), ret));
  // The level is not exactly zero, but 0.0000005 is small enough to count as no send at all.
  source->set_fx_send(2, 0.0000005f);
  EXPECT_FALSE(IsReturnTrackMeterLive(rig.song(), ret));
}

// Each step moves the clock, sets one peak and pumps once, and sentAfter is the running total of
// messages. With the clock starting at 0, sends happen at 0, 32, 248 and 264 ms.
TEST(UiPumpMessagesTest, SilentMetersRepeatEvery200MsAndSmallMovesWait) {
  UiPublishRig rig({0, 1});
  Track* track = TrackAt(rig, 0);
  track->monitorStyle.store(1);
  struct Step {
    int64_t advanceMs;
    float peak;
    size_t sentAfter;
  };
  // Moves are measured from the last value sent, not the last one polled. 0.5008 is held back,
  // then 0.5011 goes out because it is 0.0011 above the sent 0.5, though only 0.0003 above the
  // previous poll. The fourth step changes nothing, the fifth is a repeat 216 ms after the last
  // send, and the fall to zero goes out 16 ms later.
  const Step steps[] = {{0, 0.5f, 1}, {16, 0.5008f, 1}, {16, 0.5011f, 2}, {16, 0.5011f, 2},
                        {200, 0.5011f, 3}, {16, 0.0f, 4}};
  for (const Step& step : steps) {
    rig.host.now += step.advanceMs;
    track->peakL.store(step.peak);
    rig.pump();
    EXPECT_EQ(rig.sent("trackMeters").size(), step.sentAfter) << step.peak;
  }
  const nlohmann::json last = rig.sent("trackMeters").back();
  EXPECT_EQ(LevelsOf(last, "t1")["peakL"], 0.0);
  EXPECT_EQ(last["levels"].size(), 4u);  // two tracks, master, PFL
  EXPECT_FALSE(LevelsOf(last, "master").contains("recordPeakL"));
}

// A null place is passed over without shifting the others, so the third track keeps its key "t3".
// The removed pointer is kept and put back, and the swap is undone, so the rig ends with the
// tracks it was built with.
TEST(UiPumpMessagesTest, MetersSkipEmptyPlacesAndFollowAMovedTrack) {
  UiPublishRig rig({0, 1, 2});
  Track* second = rig.song().tracks[1];
  rig.song().tracks[1] = nullptr;
  rig.pump();
  const nlohmann::json first = rig.sent("trackMeters").at(0);
  EXPECT_FALSE(LevelsOf(first, "t1").is_null());
  EXPECT_TRUE(LevelsOf(first, "t2").is_null());
  EXPECT_FALSE(LevelsOf(first, "t3").is_null());
  rig.song().tracks[1] = second;

  std::swap(rig.song().tracks[0], rig.song().tracks[2]);
  // 16 ms is far short of the 200 ms repeat and no level was touched, so the second message comes
  // from the change in the track places.
  rig.host.now += 16;
  rig.pump();
  EXPECT_EQ(rig.sent("trackMeters").size(), 2u);
  std::swap(rig.song().tracks[0], rig.song().tracks[2]);
}

// 100 queued events leave as 64 and then 36. The data2 byte carries the event's index, so finding
// 64 first in the second batch proves that order is kept and nothing is lost at the boundary.
// Without a subscriber the ring is still emptied but no message goes out.
TEST(UiPumpMessagesTest, PedalEventsLeave64PerRunAndOnlyWhenSubscribed) {
  UiPublishRig rig;
  for (bool subscribed : {true, false}) {
    MidiPedalSubscribed.store(subscribed ? 1 : 0);
    for (int i = 0; i < 100; ++i) {
      MidiPedalEvent e{0xB0, 64, static_cast<uint8_t>(i)};
      ASSERT_TRUE(rig.song().midiPedalRing.tryPush(e));
    }
    rig.view.Clear();
    rig.pump();
    rig.pump();
    const auto sent = rig.sent("midiPedalEvents");
    if (subscribed) {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0]["events"].size(), 64u);
      EXPECT_EQ(sent[1]["events"].size(), 36u);
      EXPECT_EQ(sent[1]["events"][0]["data2"], 64);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(rig.song().midiPedalSubscribed.load(), subscribed ? 1 : 0);
  }
  MidiPedalEvent left;
  EXPECT_FALSE(rig.song().midiPedalRing.tryPop(left));
}

// The process-wide engine's rate and block length for a test's scope, put back afterwards.
class ScopedEngineFormat {
 public:
  // The current values are read in the initializer list, before the body overwrites them, so the
  // destructor has the former format to restore.
  ScopedEngineFormat(double rate, uint64_t frames)
      : server_(*AudioServer::instance()), rate_(server_.sampleRate.load()), frames_(server_.framesPerBuffer.load()) {
    server_.sampleRate.store(rate);
    server_.framesPerBuffer.store(frames);
  }
  ~ScopedEngineFormat() {
    server_.sampleRate.store(rate_);
    server_.framesPerBuffer.store(frames_);
  }
  // A copy would write the saved format back a second time, at the end of its own scope.
  ScopedEngineFormat(const ScopedEngineFormat&) = delete;
  ScopedEngineFormat& operator=(const ScopedEngineFormat&) = delete;

 private:
  // Must stay declared ahead of the two saved values, because members are initialized in
  // declaration order and both are read through this reference.
  AudioServer& server_;
  const double rate_;
  const uint64_t frames_;
};

// 480 frames at 48000 Hz last 10000 microseconds, so a stage of 9500 is a load of 95 percent.
// 200000 would be 2000 percent and is capped at 999, while engineUs still reports the uncapped
// time.
TEST(UiPumpMessagesTest, EngineLoadIsAShareOfTheBufferPeriod) {
  UiPublishRig rig;
  AudioServer& server = *AudioServer::instance();
  const ScopedEngineFormat format(48000.0, 480);
  struct Case {
    int32_t stageMicros;
    double cpuLoad;
    bool peak;
  };
  const Case cases[] = {{9500, 95.0, true}, {200000, 999.0, true}, {1000, 10.0, false}};
  for (const Case& c : cases) {
    server.blockSetupMicros.store(c.stageMicros);
    rig.host.now += 120;
    rig.pump();
    const nlohmann::json perf = rig.sent("enginePerf").back();
    EXPECT_EQ(perf["bufferDurationUs"], 10000.0);
    EXPECT_EQ(perf["engineUs"], static_cast<double>(c.stageMicros));
    EXPECT_EQ(perf["cpuLoad"], c.cpuLoad);
    EXPECT_EQ(perf["cpuPeak"], c.peak);
  }
  const size_t sent = rig.sent("enginePerf").size();
  // One millisecond short of the 120 ms that each case above advanced, so no new message may
  // appear.
  rig.host.now += 119;
  rig.pump();
  EXPECT_EQ(rig.sent("enginePerf").size(), sent);
  server.blockSetupMicros.store(0);
}

// The clock never moves here, so only the readings can cause a message. While recording, one goes
// out when the whole second changes: 400 ms adds none, 1000 does, 1900 does not, 2000 does. A new
// state goes out even within the same second, and repeating the last reading adds nothing.
TEST(UiPumpMessagesTest, CaptureStatusGoesOutOnEachStateAndEachRecordedSecond) {
  UiPublishRig rig;
  struct Reading {
    uint8_t state;
    uint64_t version;
    uint64_t elapsedMs;
  };
  const Reading readings[] = {{1, 1, 0},    {2, 2, 0},    {2, 2, 400},  {2, 2, 1000}, {2, 2, 1900},
                              {2, 2, 2000}, {2, 2, 2500}, {3, 3, 2500}, {4, 4, 2500}, {4, 4, 2500}};
  for (const Reading& r : readings) {
    SetCaptureStatusSourceForTesting([r] {
      VideoCaptureStatus s;
      s.state = r.state;
      s.stateVersion = r.version;
      s.elapsedMs = r.elapsedMs;
      return s;
    });
    rig.pump();
  }
  // The scripted source is process-wide and must not answer for later tests.
  SetCaptureStatusSourceForTesting(nullptr);
  std::vector<std::string> phases;
  for (const auto& m : rig.sent("videoCaptureState")) phases.push_back(m["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"starting", "recording", "recording", "recording", "stopping",
                                              "saved"}));
}

// Input lost while a take recorded is told the page once a second at most, with what was lost
// since it was last told, in the interface language.
TEST(UiPumpMessagesTest, InputLostWhileRecordingIsToldThePageAtMostOnceASecond) {
  UiPublishRig rig;
  const ScopedEngineFormat format(48000.0, 480);
  std::atomic<uint64_t>& lost = AudioServer::instance()->recordInputLostBlocks;
  const uint64_t before = lost.load();
  // Returns the total number of messages so far, not those of this run, so an unchanged number
  // means that nothing was told.
  auto run = [&](uint64_t add, int64_t afterMs) {
    lost.fetch_add(add);
    rig.host.now += afterMs;
    rig.pump();
    return rig.sent("infoMessage").size();
  };
  run(0, 16);  // the first run notes the count
  // Three blocks of 480 frames at 48000 Hz make the 30 ms named in the text.
  EXPECT_EQ(run(3, 16), 1u);
  EXPECT_EQ(rig.sent("infoMessage").back()["code"], 1004);
  EXPECT_EQ(rig.sent("infoMessage").back()["text"], "Input was lost while recording: 3 blocks (30 ms) did not reach the takes.");
  EXPECT_EQ(run(2, 500), 1u);   // within the second: held back
  EXPECT_EQ(run(0, 600), 2u);   // then told, with both
  EXPECT_EQ(rig.sent("infoMessage").back()["text"], "Input was lost while recording: 2 blocks (20 ms) did not reach the takes.");
  EXPECT_EQ(run(0, 2000), 2u);  // nothing new, nothing told
  SongSettings spanish;
  spanish.uiLanguage = "ES";
  PublishPreferences(spanish);
  EXPECT_EQ(run(1, 1000), 3u);
  EXPECT_EQ(rig.sent("infoMessage").back()["text"],
            "Se perdió entrada durante la grabación: 1 bloques (10 ms) no llegaron a las tomas.");
  ResetPreferencesForTesting();
  lost.store(before);
}

// Each phase runs in whole 16 ms ticks, rounding up: 3000 ms takes 188 ticks, or 3008 ms. If the
// paused 2000 ms were counted, the last message would show about six seconds instead of four.
TEST(UiPumpMessagesTest, SessionRecordingCountsOnlyUnpausedTime) {
  UiPublishRig rig;
  MasterStateChanged master;
  auto run = [&](bool recording, bool paused, int64_t forMs) {
    master.isRecording = recording;
    master.isPaused = paused;
    StoreCachedMasterState(master);
    for (int64_t t = 0; t < forMs; t += 16) {
      rig.host.now += 16;
      rig.pump();
    }
  };
  run(true, false, 3000);
  run(true, true, 2000);
  run(true, false, 1000);
  const auto states = rig.sent("sessionRecordState");
  // The last message may be up to one 200 ms repeat old, plus one pump period.
  EXPECT_NEAR(states.back()["elapsedSeconds"].get<double>(), 4.0, 0.216);
  EXPECT_LE(states.back()["elapsedSeconds"].get<double>(), 4.0);
  EXPECT_TRUE(states.back()["recording"].get<bool>());
  // One message on each pause and resume besides the 200 ms repeats.
  size_t pausedEdges = 0;
  // Each comparison adds 0 or 1, so the sum counts how often the paused flag differs between
  // neighbouring messages.
  for (size_t i = 1; i < states.size(); ++i) pausedEdges += states[i]["paused"] != states[i - 1]["paused"];
  EXPECT_EQ(pausedEdges, 2u);
  // About 6000 ms pass in all, so the 200 ms repeats must go on through the pause to reach 30
  // messages.
  EXPECT_GE(states.size(), 6000u / 200u);
}

}  // namespace
}  // namespace tw
