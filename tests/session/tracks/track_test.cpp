/*
 * Tests one Track in three settings: on its own, inside a Song, and attached to a fake audio
 * device. The plain tests build a Track from an id, a number of scene rows and a quantize mode,
 * then read its fields directly. TrackInSongTest covers what depends on sibling tracks or on the
 * song's lock, such as solo groups and publishing state. TrackRoutingTest points the track at the
 * fake device, and its tests change the device's channel or frame counts before the call that has
 * to react to them.
 */
#include "session/tracks/track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "runtime/log.h"
#include "runtime/preferences.h"
#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "support/fake_audio_config.h"
#include "session/session_test_util.h"

namespace tw {
namespace {

TEST(TrackTest, NewTrackDefaults) {
  Track t(7, 1, 0);
  EXPECT_EQ(t.get_name(), "Track 7");
  EXPECT_EQ(t.get_output_target(), "master");
  EXPECT_EQ(t.outChannels, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(t.inChannels, (std::vector<int32_t>{0}));
  EXPECT_FLOAT_EQ(t.volume.load(), 1.0f);
  EXPECT_FLOAT_EQ(t.gain.load(), 1.0f);
  EXPECT_FLOAT_EQ(t.pan, 0.5f);
  EXPECT_FLOAT_EQ(t.mon.load(), 0.5f);
  EXPECT_FLOAT_EQ(t.feedback, 1.0f);
  EXPECT_EQ(t.fadeIn, 100);
  EXPECT_EQ(t.fadeOut, 100);
  EXPECT_EQ(t.rmMaxRecordSeconds, 120);
  EXPECT_EQ(t.monitorStyle.load(), 2);
  EXPECT_EQ(t.monitorAutoBehavior, -1);
  EXPECT_TRUE(t.engineActive.load());
  EXPECT_TRUE(t.isStopped);
  EXPECT_EQ(t.samplers.size(), 8u);
  ASSERT_EQ(t.scenes.size(), 1u);
  EXPECT_EQ(t.scenes[0]->name, "Scene 0");
  EXPECT_EQ(t.scenes[0]->samplers, t.samplers);
  Track second(8, 0, 0);
  // The serial goes up by one with each Track built, so no other Track may be constructed between
  // t and second.
  EXPECT_EQ(second.instanceSerial, t.instanceSerial + 1);
}

// For a new cell, layers.size() is the capacity of its pool, not a number of layers in use. Modes
// 1 and 2 give 128 slots with reverse sync on; modes 0 and 3 give 256 and 512 with it off.
TEST(TrackTest, PoolSizeAndReverseSyncFollowTheQuantizeMode) {
  struct Case {
    int mode;
    size_t slots;
    int reverseSync;
  };
  for (const Case& c : {Case{0, 256, 0}, Case{1, 128, 1}, Case{2, 128, 1}, Case{3, 512, 0}}) {
    Track t(0, 1, c.mode);
    EXPECT_EQ(t.scenes[0]->layers.size(), c.slots) << c.mode;
    EXPECT_EQ(t.reverseSyncMode, c.reverseSync) << c.mode;
  }
  // An unknown mode gets the cell's own table: 512.
  Track odd(0, 0, 9);
  // This track has no rows, so there is no cell to measure and the size is read from the track
  // itself.
  EXPECT_EQ(odd.layerPoolSize, 512u);
}

TEST(TrackTest, SettersClampAndGuard) {
  Track t(0, 0, 0);
  // The limit is held to 1 through 3600 seconds: 0 becomes 1 and 5000 becomes 3600.
  t.set_rm_max_record_seconds(0);
  EXPECT_EQ(t.rmMaxRecordSeconds, 1);
  t.set_rm_max_record_seconds(5000);
  EXPECT_EQ(t.rmMaxRecordSeconds, 3600);
  t.set_monitor_auto_behavior(7);
  EXPECT_EQ(t.monitorAutoBehavior, 1);
  EXPECT_FALSE(t.is_monitor_auto_independent_of_arm());
  t.set_monitor_auto_behavior(0);
  EXPECT_TRUE(t.is_monitor_auto_independent_of_arm());
  // Unlike the 7 above, the 5 is not pulled to the nearest legal value: the mode ends at 0, which
  // is also where quantize mode 0 started it.
  t.set_reverse_sync_mode(5);
  EXPECT_EQ(t.reverseSyncMode, 0);
  // The sends are written straight into the field, so the guard under test is the one on reading:
  // 1.7 becomes 1, infinity and -1 become 0, and index 4, past the end, reads as 0.
  t.fx = {1.7f, INFINITY, -1.0f, 0.25f};
  EXPECT_FLOAT_EQ(t.get_fx_send(0), 1.0f);
  EXPECT_FLOAT_EQ(t.get_fx_send(1), 0.0f);
  EXPECT_FLOAT_EQ(t.get_fx_send(2), 0.0f);
  EXPECT_FLOAT_EQ(t.get_fx_send(3), 0.25f);
  EXPECT_FLOAT_EQ(t.get_fx_send(4), 0.0f);
  t.set_armed(true);
  EXPECT_TRUE(t.is_armed());
  // A track of type 3 cannot be armed, even though this one was armed a moment before.
  t.set_type(3);
  t.set_armed(true);
  EXPECT_FALSE(t.is_armed());
  // With no rows and no audio configuration the getters answer null and 0.
  EXPECT_EQ(t.get_current_scene(), nullptr);
  EXPECT_EQ(t.get_sample_rate(), 0);
  t.rmCaptureIssueMask.store(5);
  t.rmCaptureDroppedFrames.store(9);
  t.clear_rm_capture_issue();
  EXPECT_EQ(t.rmCaptureIssueMask.load(), 0u);
  EXPECT_EQ(t.rmCaptureDroppedFrames.load(), 0u);
  t.peakL.store(0.5f);
  t.reset_meters();
  EXPECT_FLOAT_EQ(t.get_peak_l(), 0.0f);
}

TEST(TrackTest, MoveSceneSlotRenumbersDefaultNames) {
  Track t(0, 3, 1);
  Scene* a = t.scenes[0];
  t.scenes[2]->name = "Verse";
  // The cell leaves row 0 and goes in at row 2 while the others move up: a, b, Verse becomes b,
  // Verse, a.
  t.move_scene_slot(0, 2);
  EXPECT_EQ(t.scenes[2], a);
  EXPECT_EQ(a->id, 2);
  EXPECT_EQ(a->name, "Scene 3");
  EXPECT_EQ(t.scenes[0]->name, "Scene 1");  // was "Scene 1" for its old id 1 (old id + 1 rule)
  EXPECT_EQ(t.scenes[1]->name, "Verse");
  // Row 9 does not exist and the move is ignored, not clamped: a clamp to row 2 would have put a
  // in row 1.
  t.move_scene_slot(0, 9);
  EXPECT_EQ(t.scenes[2], a);
  // Only the names a row is given by default follow it: not one that merely looks like them.
  t.scenes[0]->name = "Scene 01";
  t.scenes[1]->name = "Scene 1 ";
  t.move_scene_slot(2, 0);
  EXPECT_EQ(t.scenes[0]->name, "Scene 1");
  EXPECT_EQ(t.scenes[1]->name, "Scene 01");
  EXPECT_EQ(t.scenes[2]->name, "Scene 1 ");
}

TEST(TrackTest, StoppingTheCaptureWriterJoinsItAndDeletesTheTake) {
  test::SessionTestFolder folder;
  Track t(0, 0, 2);
  t.rmTakePath = folder.file("take.wav");
  test::WriteBytes(t.rmTakePath, {1, 2, 3});
  t.rmWriterRunning.store(true);
  t.rmWriterThread = std::thread([&t] {
    while (!t.rmWriterStopRequested.load()) std::this_thread::yield();
  });
  t.stop_rm_capture_writer(true);
  EXPECT_FALSE(t.rmWriterThread.joinable());
  EXPECT_FALSE(t.rmWriterRunning.load());
  EXPECT_FALSE(std::filesystem::exists(t.rmTakePath));
}

// Ordinary tracks sit at positions 0 to 2 and a return track (type 3, id 1000) at position 3. at()
// takes the position, not the id.
class TrackInSongTest : public testing::Test {
 protected:
  void SetUp() override {
    song = std::make_unique<Song>();
    song->set_scene_count(1);
    for (int i = 0; i < 3; ++i) song->add_track(i, 0, 0, false);
    Track* ret = song->create_track(1000, 0, false);
    ret->set_type(3);
    song->insert_track(ret, -1, false);
  }
  Track* at(int i) { return song->tracks[static_cast<size_t>(i)]; }
  // Declared before song, so the folder is destroyed after it.
  test::SessionTestFolder folder;
  std::unique_ptr<Song> song;
};

TEST_F(TrackInSongTest, SoloRemembersMutesPerGroup) {
  // Track 0 is muted before its solo, which unmutes it; the earlier mute has to be remembered
  // until the last solo of the group ends.
  at(0)->set_muted(true);
  at(0)->set_is_solo(true);
  at(1)->set_is_solo(true);
  EXPECT_FALSE(at(0)->muted.load());
  EXPECT_FALSE(at(1)->muted.load());
  EXPECT_TRUE(at(2)->muted.load());
  EXPECT_FALSE(at(3)->muted.load());  // the return track's group is untouched
  EXPECT_TRUE(at(0)->get_muted_before_solo());
  at(0)->set_is_solo(false);
  EXPECT_TRUE(at(0)->muted.load());  // not soloed while another solo is on
  // The last solo ends here, so the remembered mutes return: track 0 is muted again, tracks 1 and
  // 2 are not.
  at(1)->set_is_solo(false);
  EXPECT_TRUE(at(0)->muted.load());
  EXPECT_FALSE(at(1)->muted.load());
  EXPECT_FALSE(at(2)->muted.load());
  at(3)->set_is_solo(true);
  EXPECT_FALSE(at(1)->muted.load());
  at(3)->set_is_solo(false);
  // A track without a song has no group to mute, and its solo is refused.
  Track orphan(0, 0, 0);
  orphan.set_is_solo(true);
  EXPECT_FALSE(orphan.solo);
}

TEST_F(TrackInSongTest, RecordMonitorSwitchAndStateRecord) {
  Track* t = at(1);
  // Type, quantize mode and scene index get values that the switch must change, so that its resets
  // show: 1 to 2, 2 to 0 and 3 to 0.
  t->set_type(1);
  t->quantizeMode = 2;
  t->currentSceneIndex = 3;
  t->set_is_record_monitor(true);
  EXPECT_TRUE(t->is_record_monitor());
  EXPECT_EQ(t->type.load(), 2);
  EXPECT_TRUE(t->is_armed());
  EXPECT_EQ(t->quantizeMode, 0);
  EXPECT_EQ(t->currentSceneIndex, 0);

  t->scenes[0]->add_layer();
  t->scenes[0]->add_layer();
  // Source kind 2 is reported as track id -2, and the pfl bus as channels -2, -2 with outToMaster
  // false.
  t->internalInputSourceKind = 2;
  t->set_output_bus_name("pfl");
  TrackState s = t->make_state();
  EXPECT_EQ(s.trackId, 1);
  EXPECT_EQ(s.name, "Track 1");
  EXPECT_EQ(s.outChannels, (std::vector<int32_t>{-2, -2}));
  EXPECT_FALSE(s.outToMaster);
  EXPECT_TRUE(s.isRecordMonitor);
  EXPECT_EQ(s.numLayers, 2);
  EXPECT_EQ(s.currentLayerId, 1);
  EXPECT_EQ(s.internalInputSourceTrackId, -2);
  EXPECT_TRUE(s.canUndoLayer);
  EXPECT_FALSE(s.canRedoLayer);
}

TEST_F(TrackInSongTest, PublishStateNeverWaitsForABusySong) {
  std::atomic<bool> done{false};
  {
    // The mutex stays held until the join returns, so a publish_state that waited for it would
    // hang the test.
    std::lock_guard held(song->structureMutex);
    std::thread other([&] {
      at(0)->publish_state();  // the lock is busy: a refresh request instead of a wait
      done.store(true);
    });
    other.join();
  }
  EXPECT_TRUE(done.load());
  at(0)->publish_state();
}

// The engine is declared before the track, so it outlives the track that points at it.
class TrackRoutingTest : public testing::Test {
 protected:
  void SetUp() override { track.audioCfg_ = &engine; }
  test::FakeAudioConfig engine;
  Track track{0, 0, 0};
};

TEST_F(TrackRoutingTest, InputChannelsAreMappedToTheDevice) {
  engine.inputs = 2;
  // With two inputs, channel 5 does not exist and becomes 0, while 1 is kept.
  track.set_inChs({5, 1});
  EXPECT_EQ(track.inChannels, (std::vector<int32_t>{0, 1}));
  ASSERT_EQ(track.inputBuffer.size(), 2u);
  EXPECT_EQ(track.inputBuffer[0].size(), 256u);
  track.set_inChs({});
  EXPECT_EQ(track.inChannels, (std::vector<int32_t>{0}));
  EXPECT_TRUE(track.engineActive.load());
  // An empty list stays empty on a type 3 track, where the ordinary track above falls back to
  // channel 0.
  Track ret(1000, 0, 0);
  ret.set_type(3);
  ret.set_inChs({0, 1});
  EXPECT_EQ(ret.inChannels, (std::vector<int32_t>{0}));
  ret.set_inChs({});
  EXPECT_TRUE(ret.inChannels.empty());
}

TEST_F(TrackRoutingTest, OutputChannelsAndBuses) {
  engine.outputs = 8;
  track.set_outChs({6, 7});
  EXPECT_EQ(track.outChannels, (std::vector<int32_t>{6, 7}));
  EXPECT_EQ(track.get_output_target(), "");
  EXPECT_EQ(track.processBuffer.size(), 2u);
  // A marker value: it is still there after the next call only if the buffers were left alone.
  track.processBuffer[0][0] = 9.0f;
  track.set_outChs({6, 7});  // identical: nothing rebuilt
  EXPECT_FLOAT_EQ(track.processBuffer[0][0], 9.0f);
  track.set_outChs({3});
  EXPECT_EQ(track.processBuffer.size(), 2u);  // still two channels
  EXPECT_EQ(track.outputBuffer.size(), 2u);

  // On a device with one output the bus keeps its name but has only channel 0 to use.
  engine.outputs = 1;
  track.set_output_bus("pfl");
  EXPECT_EQ(track.outChannels, (std::vector<int32_t>{0}));
  EXPECT_EQ(track.get_output_target(), "pfl");
  engine.outputs = 4;
  track.set_output_bus("master");
  EXPECT_EQ(track.outChannels, (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(track.is_routed_to_master());
  track.set_output_bus("aux");
  EXPECT_EQ(track.get_output_target(), "master");
}

TEST_F(TrackRoutingTest, RebuildsWaitForAFrameCountAndLogTheDeferral) {
  test::SessionTestFolder folder;
  ExchangeDiagnosticLoggingEnabled(true);
  SetDiagnosticLogLevel(3);
  ASSERT_TRUE(StartLogWriter());
  engine.framesPerBuffer = 0;
  track.resetInputBuffer();
  track.resetOutputBuffer();
  track.resetProcessBuffer();
  track.resizeBuffers(2, 0);
  // The writer is stopped before the file is read, so that the lines logged above are in it.
  StopLogWriter();
  ExchangeDiagnosticLoggingEnabled(false);
  EXPECT_TRUE(track.inputBuffer.empty());
  EXPECT_TRUE(track.processBuffer.empty());
  std::vector<uint8_t> log = test::ReadBytes(GetLogFilePath());
  std::string text(log.begin(), log.end());
  EXPECT_NE(text.find("[TRACK] resetInputBuffer deferred: FPB=0 or no audioCfg"), std::string::npos);
  EXPECT_NE(text.find("[TRACK] resetOutputBuffer deferred: FPB=0"), std::string::npos);
  EXPECT_NE(text.find("[TRACK] resetProcessBuffer deferred: FPB=0"), std::string::npos);
  EXPECT_NE(text.find("[TRACK] resizeBuffers deferred: FPB=0"), std::string::npos);
}

TEST_F(TrackRoutingTest, PreFaderReadIsSilentDuringARenderPass) {
  track.resizeBuffers(2, 4);
  track.outputBuffer[0] = {1, 2, 3, 4};
  track.outputBuffer[1] = {-1, -2, -3, -4};
  float out[8];
  track.read_pre_fader_stereo(out, 4);
  EXPECT_EQ(std::vector<float>(out, out + 8), (std::vector<float>{1, -1, 2, -2, 3, -3, 4, -4}));
  // Count 1 reads as a pass in progress and gives silence; at 2 the signal is back.
  track.renderPassCounter.store(1);
  track.read_pre_fader_stereo(out, 4);
  EXPECT_EQ(std::vector<float>(out, out + 8), std::vector<float>(8, 0.0f));
  track.renderPassCounter.store(2);
  // A single channel is copied to both sides.
  track.outputBuffer.resize(1);
  track.read_pre_fader_stereo(out, 4);
  EXPECT_EQ(std::vector<float>(out, out + 8), (std::vector<float>{1, 1, 2, 2, 3, 3, 4, 4}));
  float longer[12];
  track.read_pre_fader_stereo(longer, 6);  // channel shorter than asked: its samples, then zeros
  EXPECT_EQ(std::vector<float>(longer, longer + 12), (std::vector<float>{1, 1, 2, 2, 3, 3, 4, 4, 0, 0, 0, 0}));
  {
    // The read must give up on a busy track, since waiting would hang the join. The buffer still
    // holds samples from the earlier read, so the zeros show that it was overwritten.
    std::lock_guard busy(track.trackMutex);
    std::thread reader([&] { track.read_pre_fader_stereo(out, 4); });
    reader.join();
  }
  EXPECT_EQ(std::vector<float>(out, out + 8), std::vector<float>(8, 0.0f));
}

}  // namespace
}  // namespace tw
