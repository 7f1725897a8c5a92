/*
 * Checks how the master lines up tracks of different latency: when it refuses to, how it fades
 * into the delay, and how sends and return buses take part. Most tests set up fake tracks, render
 * a block and unpack the 64-bit status word, which carries a code, the latency, the mode and a
 * failing track. Two tests call the planning or send steps directly, and there the order matters:
 * the routed tracks are rebuilt first, then the block is prepared, then sends are mixed and the
 * return banks advanced. Output samples are compared with input ramps or constants, so a delay
 * shows up as a shift in value or position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/master.h"
#include "engine/master_test_rig.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

using test::MasterRig;
using test::FakeEngineTrack;

// The status word holds the code in bits 0 to 7, the latency in frames in bits 8 to 23, the mode
// in bits 24 to 31 and a track in the upper half.
uint64_t Code(uint64_t status) { return status & 0xFF; }
uint64_t Latency(uint64_t status) { return (status >> 8) & 0xFFFF; }
uint64_t Mode(uint64_t status) { return (status >> 24) & 0xFF; }
// The upper half stores the track id plus one, so that 0 can mean no track: 3 unpacks to track 2,
// and 0 to -1.
int64_t FailingTrack(uint64_t status) { return static_cast<int64_t>(status >> 32) - 1; }

TEST(MasterPdcModeTest, RequestHoldsOnlyForItsOwnSession) {
  struct Case {
    const char* name;
    uint64_t requestGeneration;
    unsigned mode;
    uint64_t songGeneration;
    int expected;
  };
  // Matching generations are not enough: 0 and 2^62 are refused although request and song agree. A
  // refused request reads back as mode 0, the same as off.
  const Case cases[] = {
      {"live", 5, 1, 5, 1},
      {"full", 5, 2, 5, 2},
      {"earlier session", 4, 2, 5, 0},
      {"unknown mode", 5, 3, 5, 0},
      {"off", 5, 0, 5, 0},
      {"generation 0", 0, 1, 0, 0},
      {"generation too large", uint64_t{1} << 62, 1, uint64_t{1} << 62, 0},
  };
  for (const Case& c : cases) {
    test::MasterRig rig;
    rig.song.sessionGeneration = c.songGeneration;
    Master master(&rig.song);
    master.set_pdc_mode(c.requestGeneration, c.mode);
    EXPECT_EQ(master.get_pdc_mode(), c.expected) << c.name;
    EXPECT_EQ(master.is_pdc_active(), c.expected != 0) << c.name;
  }
}

// Starts in full mode with the soft limiter off, so that samples at the master output can be
// compared directly with what the tracks played.
class MasterPdcTest : public testing::Test {
 protected:
  MasterPdcTest() {
    rig.config.rate = 48000;
    rig.config.framesPerBuffer = 256;
    master.set_pdc_mode(rig.song.sessionGeneration, 2);
    master.set_soft_limiter_enabled(false);
  }
  // Fills a whole block of silence because buffers shorter than the block are reported as an
  // unknown latency. Tests keep the returned reference while adding more tracks, so the rig must
  // not move existing ones.
  FakeEngineTrack& Track(int id, int64_t latency) {
    FakeEngineTrack& t = rig.add(id);
    t.chainLatency = latency;
    test::Fill(t, 256, 0.0f, 0.0f);
    return t;
  }
  // Renders first because the status is worked out as part of a block; a setting changed since the
  // last block shows only after this.
  uint64_t Status() {
    test::RenderMasterBlock(master, rig);
    return master.pdc_status();
  }

  // Declared before the master, which is built on the rig's song and must be destroyed before it.
  test::MasterRig rig;
  Master master{&rig.song};
};

// Each case breaks one condition of a setup that starts in full mode with two tracks at 0 and 256
// frames. The expected track is the id of the one at fault, or -1 where the cause is not a single
// track.
TEST_F(MasterPdcTest, FailingChecksResetWithTheirCodeAndTrack) {
  struct Case {
    const char* name;
    // Runs after both tracks are added, so tracks[0] is id 1 and tracks[1] is id 2.
    std::function<void(MasterRig&, Master&)> setUp;
    uint64_t code;
    int64_t track;
  };
  const Case cases[] = {
      {"transport stopped", [](MasterRig& s, Master&) { s.song.playing = false; }, kPdcNotRunning, -1},
      {"mode off", [](MasterRig& s, Master& m) { m.set_pdc_mode(s.song.sessionGeneration, 0); }, kPdcOff, -1},
      {"MIDI track", [](MasterRig& s, Master&) { s.tracks[1]->type = 1; }, kPdcMidiOrMonitorTrack, 2},
      {"record-monitor track", [](MasterRig& s, Master&) { s.tracks[0]->type = 2; }, kPdcMidiOrMonitorTrack, 1},
      {"PFL on", [](MasterRig& s, Master&) { s.tracks[1]->pfl = true; }, kPdcPflTrack, 2},
      {"internal input", [](MasterRig& s, Master&) { s.tracks[1]->internalInputMode = 1; },
       kPdcInternalInputTrack, 2},
      {"routed elsewhere", [](MasterRig& s, Master&) { s.tracks[0]->route = EngineOutputRoute::kOther; },
       kPdcNotRouted, 1},
      {"unknown latency", [](MasterRig& s, Master&) { s.tracks[1]->chainLatency = -1; }, kPdcUnknownLatency, 2},
      {"short buffers", [](MasterRig& s, Master&) { test::Fill(*s.tracks[1], 100, 0, 0); }, kPdcUnknownLatency, 2},
      {"latency beyond the window", [](MasterRig& s, Master&) { s.tracks[1]->chainLatency = 8193; },
       kPdcLatencyTooLarge, 2},
      {"track recording", [](MasterRig& s, Master&) { s.tracks[0]->recording = true; }, kPdcRecording, 1},
      {"return id 1004", [](MasterRig& s, Master&) { test::Fill(s.add(1004, 3), 256, 0, 0); },
       kPdcInvalidReturnTrack, 1004},
      {"two returns on one bus",
       [](MasterRig& s, Master&) {
         test::Fill(s.add(1001, 3), 256, 0, 0);
         test::Fill(s.add(1001, 3), 256, 0, 0);
       },
       kPdcInvalidReturnTrack, 1001},
      {"mono return", [](MasterRig& s, Master&) { s.add(1002, 3).post = {std::vector<float>(256)}; },
       kPdcSendBufferMismatch, 1002},
      {"send from short pre-fader buffers",
       [](MasterRig& s, Master&) {
         // Mask bit 0 makes bus 0 take its send from the pre-fader buffers, here one channel of 10
         // frames instead of two of 256. The sender, track 1, is blamed rather than the return.
         test::Fill(s.add(1000, 3), 256, 0, 0);
         s.tracks[0]->sends[0] = 1.0f;
         s.tracks[0]->preFaderMask = 1;
         s.tracks[0]->pre = {std::vector<float>(10)};
       },
       kPdcSendBufferMismatch, 1},
      {"live mode with live audio but no live track",
       [](MasterRig& s, Master& m) { m.set_pdc_mode(s.song.sessionGeneration, 1); }, kPdcNoLiveInputTrack, -1},
  };
  for (const Case& c : cases) {
    MasterRig s;
    s.config.rate = 48000;
    s.config.framesPerBuffer = 256;
    Master m(&s.song);
    m.set_pdc_mode(s.song.sessionGeneration, 2);
    test::Fill(s.add(1), 256, 0, 0);
    test::Fill(s.add(2), 256, 0, 0);
    s.tracks[1]->chainLatency = 256;
    c.setUp(s, m);
    const EngineTrackList tracks = s.list();
    m.rebuild_routed_tracks(tracks);
    // The true argument says that live audio is present, which the last case depends on: live mode
    // then needs a live input track and finds none.
    m.prepare_pdc_block(tracks, 256, 0, true);
    m.rebuild_pfl_routed_tracks(tracks);
    m.plan_pdc_master_bank(tracks, 256, 0);
    EXPECT_EQ(Code(m.pdc_status()), c.code) << c.name;
    EXPECT_EQ(FailingTrack(m.pdc_status()), c.track) << c.name;
    EXPECT_FALSE(m.pdcSwitch.load()) << c.name;
  }
}

TEST_F(MasterPdcTest, MasterRecordingTurnsCompensationOff) {
  Track(1, 0);
  test::ScopedTempDir dir;
  master.start_recording((dir.path() / "r.wav").string(), 48000);
  EXPECT_EQ(Code(Status()), kPdcRecording);
  master.stop_recording();
  // Only the recording reason has to be gone; which code follows it is left open.
  EXPECT_NE(Code(Status()), kPdcRecording);
}

// Track 1 (no latency) plays a counting signal, track 2 (256 frames late) silence; the master
// output shows track 1 undelayed for 256 frames, fading over 240 frames to 256 frames late.
TEST_F(MasterPdcTest, EarlierTrackIsDelayedToTheLatestAfterAFade) {
  FakeEngineTrack& early = Track(1, 0);
  Track(2, 256);
  std::vector<float> out;
  uint64_t status = 0;
  for (int block = 0; block < 4; ++block) {
    for (size_t f = 0; f < 256; ++f) {
      // The ramp runs on across blocks, so a sample's value names the input frame it came from:
      // 0.03 is frame 300. The right channel is negated to expose swapped channels.
      const float v = static_cast<float>(block * 256 + static_cast<int>(f)) * 1e-4f;
      early.post[0][f] = v;
      early.post[1][f] = -v;
    }
    const test::RenderedBlock b = test::RenderMasterBlock(master, rig, static_cast<uint64_t>(block));
    out.insert(out.end(), b.left.begin(), b.left.end());
    if (block == 0) status = master.pdc_status();
    EXPECT_FLOAT_EQ(b.right[7], -b.left[7]);
  }
  EXPECT_EQ(Code(status), kPdcSettling);
  EXPECT_EQ(Latency(status), 256u);
  EXPECT_EQ(Mode(status), 2u);
  EXPECT_EQ(FailingTrack(status), -1);
  for (size_t n = 0; n < out.size(); ++n) {
    const double x = static_cast<double>(n);
    double expected = x;
    if (n >= 496) {
      expected = x - 256.0;
    } else if (n >= 256) {
      // The fade mixes x and x - 256 with a gain g = (n - 256) / 239, which comes to x - 256g.
      // Frame 256 gives 256, frame 376 about 247.5, and frame 495 reaches the full delay at 239.
      expected = x - 256.0 * static_cast<double>(n - 256) / 239.0;
    }
    // The tolerance is a fiftieth of the step between neighbouring frames, so a delay wrong by one
    // frame fails.
    ASSERT_NEAR(out[n], expected * 1e-4, 2e-6) << "frame " << n;
  }
  EXPECT_EQ(Code(master.pdc_status()), kPdcSettled);
}

TEST_F(MasterPdcTest, LatencyBeyondTheWindowLeavesEverySourceUndelayed) {
  FakeEngineTrack& early = Track(1, 0);
  Track(2, 8193);
  for (size_t f = 0; f < 256; ++f) early.post[0][f] = static_cast<float>(f) * 1e-4f;
  const test::RenderedBlock b = test::RenderMasterBlock(master, rig);
  EXPECT_EQ(Code(master.pdc_status()), kPdcLatencyTooLarge);
  EXPECT_EQ(FailingTrack(master.pdc_status()), 2);
  for (size_t f = 0; f < 256; ++f) ASSERT_FLOAT_EQ(b.left[f], static_cast<float>(f) * 1e-4f);
}

// The rest is aligned to its latest track, max(128, 64) = 128 frames, and a separate code tells
// this from settling with no track left out.
TEST_F(MasterPdcTest, LiveInputTrackIsExcludedInLiveMode) {
  master.set_pdc_mode(rig.song.sessionGeneration, 1);
  Track(1, 0).liveInput = true;
  Track(2, 128);
  Track(3, 64);
  const uint64_t status = Status();
  EXPECT_EQ(Code(status), kPdcSettlingLiveExcluded);
  EXPECT_EQ(Latency(status), 128u);
  EXPECT_EQ(Mode(status), 1u);
}

TEST_F(MasterPdcTest, ReturnTrackThatCarriedSoundIsDelayedByItsBusLatency) {
  FakeEngineTrack& a = Track(1, 0);
  Track(2, 100);
  a.sends[0] = 1.0f;
  FakeEngineTrack& ret = rig.add(1000, 3);
  test::Fill(ret, 256, 0.0f, 0.0f);
  ret.chainLatency = 20;
  Status();
  EXPECT_EQ(Latency(master.pdc_status()), 100u) << "a silent bus is not delayed";
  test::Fill(ret, 256, 0.1f, 0.1f);
  Status();
  // Bus latency is the largest sending latency (0 here) plus the return's own 20 frames.
  EXPECT_EQ(Latency(master.pdc_status()), 100u);
  rig.tracks[1]->sends[0] = 1.0f;  // the 100-frame track now sends too
  Status();
  // The bus now carries 100 frames from track 2 plus 20 of its own. That 120 exceeds the latest
  // direct track's 100 and becomes the new target.
  EXPECT_EQ(Latency(master.pdc_status()), 120u);
}

// Sends into a return bus: track 0 (no latency) and track 1 (200 frames) both feed bus 0, so
// the send of track 0 is delayed by 200 frames; when its level falls to 0 the line drains what
// it still holds, and after that the send adds nothing.
TEST_F(MasterPdcTest, CompensatedSendIsDelayedAndDrainsAfterItsLevelFalls) {
  FakeEngineTrack& a = Track(1, 0);
  FakeEngineTrack& b = Track(2, 200);
  a.sends[0] = 1.0f;
  b.sends[0] = 1.0f;
  test::Fill(rig.add(1000, 3), 256, 0.0f, 0.0f);
  const EngineTrackList tracks = rig.list();
  std::vector<float> busL(256);
  std::vector<float> busR(256);
  const std::vector<float> ones(256, 1.0f);
  const std::vector<float> zeros(256, 0.0f);
  // One block of sends at a given level for track 0. The buses are cleared because sends add to
  // them, and the banks advance only once both sends are mixed, so that both work on the same
  // frames.
  auto block = [&](float level) {
    master.rebuild_routed_tracks(tracks);
    master.prepare_pdc_block(tracks, 256, 0, false);
    std::fill(busL.begin(), busL.end(), 0.0f);
    std::fill(busR.begin(), busR.end(), 0.0f);
    master.mix_send(0, 0, level, ones, ones, 256, busL, busR);
    // Track 1 sends silence, so whatever appears on the bus comes from track 0, while its 200
    // frames still set the delay.
    master.mix_send(1, 0, 1.0f, zeros, zeros, 256, busL, busR);
    master.advance_return_banks(256);
  };
  block(1.0f);
  ASSERT_TRUE(master.pdcSwitch.load());
  // The first block starts undelayed; a delay applied at once would give 0 here. The constant
  // signal hides the later fade, as old and new position both read 1.
  EXPECT_FLOAT_EQ(busL[0], 1.0f);
  EXPECT_FLOAT_EQ(busR[255], 1.0f);
  block(1.0f);  // past the fade
  block(0.0f);
  // This block covers frames 512 to 767. At a delay of 200, index 0 reads frame 312 and index 199
  // reads frame 511, the last one sent at level 1; index 200 reads frame 512, sent at level 0.
  EXPECT_FLOAT_EQ(busL[0], 1.0f);
  EXPECT_FLOAT_EQ(busL[199], 1.0f);
  EXPECT_FLOAT_EQ(busR[199], 1.0f);
  EXPECT_FLOAT_EQ(busL[200], 0.0f);
  EXPECT_FLOAT_EQ(busL[255], 0.0f);
  block(0.0f);
  EXPECT_FLOAT_EQ(busL[0], 0.0f);
}

TEST_F(MasterPdcTest, UncompensatedSendLevelIsClampedAndNonFiniteSendsNothing) {
  master.set_pdc_mode(rig.song.sessionGeneration, 0);
  struct Case {
    float level;
    float expected;
  };
  // With the signal at 0.5, level 1.5 is clamped to 1 and gives 0.5. A level of 1e-7 is treated as
  // no send at all, not as a very quiet one.
  const Case cases[] = {{0.5f, 0.25f}, {1.5f, 0.5f}, {NAN, 0.0f}, {-1.0f, 0.0f}, {1e-7f, 0.0f}};
  const std::vector<float> half(256, 0.5f);
  for (const Case& c : cases) {
    std::vector<float> busL(256, 0.0f);
    std::vector<float> busR(256, 0.0f);
    master.mix_send(0, 2, c.level, half, half, 256, busL, busR);
    EXPECT_FLOAT_EQ(busL[10], c.expected) << c.level;
    EXPECT_FLOAT_EQ(busR[255], c.expected) << c.level;
  }
}

}  // namespace
}  // namespace tw
