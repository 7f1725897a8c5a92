#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/preferences.h"
#include "midimap_model/midi_mapping.h"
#include "session/song/port_midi_device_lookup.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/session_test_util.h"

namespace tw {
namespace {

using test::NowMicros;

class MidiMappingsTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetPreferencesForTesting();
    song = std::make_unique<Song>();
    song->set_scene_count(1);
    song->add_track(0, 0, 0, false);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (MidiMapping* m : song->midiMappings) out.push_back(std::to_string(m->ParentTrack) + ":" + m->Name);
    return out;
  }
  MidiMapping* find(int scope, const std::string& name) {
    std::lock_guard<std::mutex> lock(song->midiMappingMutex);
    return song->find_midi_mapping(scope, name);
  }
  EngineNotification cc(int number, int value, bool release = false) {
    EngineNotification n;
    n.eventMicros = NowMicros();
    n.mappingRevision = song->midiMappingRevision.load();
    n.deviceIndex = 0;
    n.channel = 0;
    n.status = 0xB0;
    n.number = static_cast<uint8_t>(number);
    n.value = static_cast<uint8_t>(value);
    n.release = release ? 1 : 0;
    return n;
  }
  test::SessionTestFolder folder;
  std::unique_ptr<Song> song;
};

TEST_F(MidiMappingsTest, AddRefusesBadInputAndDuplicatesAndBumpsTheRevision) {
  const uint64_t r0 = song->midiMappingRevision.load();
  EXPECT_TRUE(song->add_midi_mapping(-1, "PLAY", "toggle", "cc", 10, 0));
  EXPECT_TRUE(song->add_midi_mapping(0, "PLAY", "toggle", "cc", 11, 0));  // another scope
  struct Case {
    int scope;
    const char* name;
    int number;
    int channel;
  } refused[] = {{-1, "PLAY", 12, 0}, {-1, "", 1, 0}, {-1, "STOP", -1, 0}, {-1, "STOP", 1, -2}};
  for (const Case& c : refused) EXPECT_FALSE(song->add_midi_mapping(c.scope, c.name, "toggle", "cc", c.number, c.channel));
  EXPECT_EQ(names(), (std::vector<std::string>{"-1:PLAY", "0:PLAY"}));
  EXPECT_EQ(song->midiMappingRevision.load(), r0 + 2);
  EXPECT_EQ(find(0, "PLAY")->number, 11);
  EXPECT_EQ(find(0, ""), nullptr);
}

TEST_F(MidiMappingsTest, ClearingGlobalMappingsKeepsTrackScopedOnesInOrder) {
  song->add_midi_mapping(0, "A", "toggle", "cc", 1, 0);
  song->add_midi_mapping(-1, "B", "toggle", "cc", 2, 0);
  song->add_midi_mapping(0, "C", "toggle", "cc", 3, 0);
  song->add_midi_mapping(-1, "D", "toggle", "cc", 4, 0);
  EXPECT_EQ(song->clear_midi_mappings(true), 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"0:A", "0:C"}));
  EXPECT_TRUE(song->delete_midi_mapping(0, "A"));
  EXPECT_FALSE(song->delete_midi_mapping(0, "A"));
  EXPECT_EQ(song->clear_midi_mappings(false), 1);
  const uint64_t r = song->midiMappingRevision.load();
  EXPECT_EQ(song->clear_midi_mappings(false), 0);
  EXPECT_EQ(song->midiMappingRevision.load(), r);
}

TEST_F(MidiMappingsTest, ReplaceKeepsTrackScopedFirstAndTakesTheIncomingOver) {
  song->add_midi_mapping(0, "A", "toggle", "cc", 1, 0);
  song->add_midi_mapping(-1, "B", "toggle", "cc", 2, 0);
  std::vector<MidiMapping*> incoming = {new MidiMapping(), new MidiMapping()};
  incoming[0]->Name = "X";
  incoming[1]->Name = "Y";
  song->ccLearnState.store(2);
  EXPECT_EQ(song->replace_midi_mappings(incoming, true), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"0:A", "-1:X", "-1:Y"}));
  EXPECT_EQ(incoming, (std::vector<MidiMapping*>{nullptr, nullptr}));
  EXPECT_EQ(song->ccLearnState.load(), 0);
}

TEST_F(MidiMappingsTest, CcButtonCalibrationWaitsForADifferentReleaseValue) {
  ASSERT_TRUE(song->add_midi_mapping(-1, "PLAY", "toggle", "cc", 20, 0));
  ASSERT_TRUE(song->add_midi_mapping(-1, "STOP", "toggle", "cc", 20, 0));
  find(-1, "PLAY")->setGesture("single");
  find(-1, "STOP")->setGesture("double");
  EXPECT_FALSE(song->finalize_cc_calibration_capture());  // nothing captured
  ASSERT_TRUE(song->begin_cc_value_learn(-1, "PLAY"));
  EXPECT_FALSE(song->begin_cc_value_learn(-1, "PLAY"));  // already running
  song->capture_cc_learn_value(21, 0, 100);              // another control
  song->capture_cc_learn_value(20, 0, 127);
  song->capture_cc_learn_value(20, 0, 127);
  EXPECT_EQ(song->ccLearnState.load(), 2);
  song->capture_cc_learn_value(20, 0, 0);
  EXPECT_EQ(song->ccLearnState.load(), 3);
  ASSERT_TRUE(song->finalize_cc_calibration_capture());
  EXPECT_EQ(find(-1, "STOP")->CcPressValue, 127);
  EXPECT_EQ(find(-1, "STOP")->CcReleaseValue, 0);
  EXPECT_FALSE(song->cancel_cc_calibration());
}

TEST_F(MidiMappingsTest, CalibrationOfADeletedMappingFailsAtFinalisation) {
  ASSERT_TRUE(song->add_midi_mapping(-1, "PLAY", "momentary", "cc", 20, 0));
  find(-1, "PLAY")->setGesture("single");
  ASSERT_TRUE(song->begin_cc_value_learn(-1, "PLAY"));
  song->capture_cc_learn_value(20, 0, 90);
  song->capture_cc_learn_value(20, 0, 10);
  ASSERT_TRUE(song->delete_midi_mapping(-1, "PLAY"));
  EXPECT_FALSE(song->finalize_cc_calibration_capture());
  EXPECT_EQ(song->ccLearnState.load(), 0);
}

TEST_F(MidiMappingsTest, LegacyMappingsRunDirectlyAndGestureMappingsWaitForTheRecogniser) {
  ASSERT_TRUE(song->add_midi_mapping(-1, "VOL", "expression", "cc", 7, 0));
  ASSERT_TRUE(song->add_midi_mapping(-1, "PLAY", "toggle", "cc", 8, 0));
  find(-1, "PLAY")->setGesture("single");
  song->process_direct_midi_mappings(cc(7, 99));
  song->process_direct_midi_mappings(cc(8, 127));
  EXPECT_EQ(find(-1, "VOL")->value, 99);
  EXPECT_EQ(find(-1, "VOL")->executions, 1u);
  EXPECT_EQ(find(-1, "PLAY")->executions, 0u);
}

TEST_F(MidiMappingsTest, SinglePressIsDispatchedAfterTheMultiPressGap) {
  ASSERT_TRUE(song->add_midi_mapping(-1, "PLAY", "toggle", "cc", 8, 0));
  find(-1, "PLAY")->setGesture("single");
  song->midiGestureRecognizer.multiPressGapMicros = 0;  // decide at once
  EngineNotification press = cc(8, 127);
  EngineNotification release = cc(8, 0, true);
  ASSERT_TRUE(song->push_engine_notification(press));
  ASSERT_TRUE(song->push_engine_notification(release));
  song->process_midi_control_input();
  EXPECT_EQ(find(-1, "PLAY")->executions, 1u);
  EXPECT_EQ(song->processedNotifications.load(), 2u);
}

TEST_F(MidiMappingsTest, RecordsOfAnOlderRevisionAreSkipped) {
  ASSERT_TRUE(song->add_midi_mapping(-1, "PLAY", "toggle", "cc", 8, 0));
  find(-1, "PLAY")->setGesture("single");
  song->midiGestureRecognizer.multiPressGapMicros = 0;
  EngineNotification stale = cc(8, 127);
  stale.mappingRevision -= 1;
  ASSERT_TRUE(song->push_engine_notification(stale));
  song->process_midi_control_input();
  EXPECT_EQ(find(-1, "PLAY")->executions, 0u);
}

TEST_F(MidiMappingsTest, RingOverflowStopsEveryRunningTimedGesture) {
  ASSERT_TRUE(song->add_midi_mapping(-1, "INC_BPM", "momentary_timer", "cc", 9, 0));
  MidiMapping* timer = find(-1, "INC_BPM");
  timer->timedGestureRunning = true;
  timer->timerActive = true;
  EngineNotification n = cc(9, 127);
  for (uint64_t i = 0; i <= song->engineNotifications.capacity(); ++i) song->push_engine_notification(n);
  ASSERT_GT(song->engineNotifications.dropped(), 0u);
  song->process_midi_control_input();
  EXPECT_FALSE(timer->timedGestureRunning);
  EXPECT_FALSE(timer->timerActive);
  EXPECT_EQ(timer->value, 0);
  EngineNotification left;
  EXPECT_FALSE(song->engineNotifications.tryPop(left));  // the ring was emptied unhandled
}

TEST_F(MidiMappingsTest, LearnCaptureAndCancel) {
  {
    std::lock_guard<std::mutex> lock(song->midiMappingMutex);
    song->learnCapture = new MidiMapping();
  }
  song->learnActive.store(true);
  song->record_learn_capture(0xB0, 12, 3);
  EXPECT_FALSE(song->learnActive.load());
  EXPECT_TRUE(song->learnCapturePending.load());
  EXPECT_EQ(song->learnCapturedNumber.load(), 12);
  song->cancel_midi_learn();
  EXPECT_FALSE(song->learnCapturePending.load());
  EXPECT_TRUE(song->learnCaptureDiscard.load());
  EXPECT_EQ(song->learnCapturedChannel.load(), -1);
}

TEST_F(MidiMappingsTest, PassesSkipTheBlockWhileAnEditHoldsTheList) {
  ASSERT_TRUE(song->add_midi_mapping(-1, "VOL", "expression", "cc", 7, 0));
  {
    std::lock_guard<std::mutex> lock(song->midiMappingMutex);
    song->process_direct_midi_mappings(cc(7, 50));
    song->process_midi_control_input();
    song->tick_midi_mapping_timers(NowMicros());
  }
  EXPECT_EQ(song->midiMappingPassesSkipped.load(), 3u);
  EXPECT_EQ(find(-1, "VOL")->executions, 0u);
}

TEST_F(MidiMappingsTest, ControlCensusGivesTheButtonsValuesAndStepsAsideDuringAnEdit) {
  ASSERT_TRUE(song->add_midi_mapping(-1, "PLAY", "toggle", "cc", 20, 3));
  find(-1, "PLAY")->setGesture("single");
  find(-1, "PLAY")->CcPressValue = 90;
  find(-1, "PLAY")->CcReleaseValue = 10;
  EngineControlGestures g = song->collect_mapped_gestures_for_control(20, 3, 0xB0);
  EXPECT_EQ(g.mask, 1);
  EXPECT_FALSE(g.anyConflict());
  EXPECT_EQ(g.pressValue, 90);
  EXPECT_EQ(g.releaseValue, 10);
  g = song->collect_mapped_gestures_for_control(21, 3, 0xB0);  // an unmapped control
  EXPECT_EQ(g.mask, 0);
  EXPECT_EQ(g.pressValue, 127);
  EXPECT_EQ(g.releaseValue, 0);

  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread editor([&] {
    std::lock_guard<std::mutex> lock(song->midiMappingMutex);
    held.store(true);
    while (!release.load()) std::this_thread::yield();
  });
  while (!held.load()) std::this_thread::yield();
  g = song->collect_mapped_gestures_for_control(20, 3, 0xB0);  // never waits for the edit
  release.store(true);
  editor.join();
  EXPECT_TRUE(g.unusable);
  EXPECT_EQ(g.mask, 0);
}

TEST_F(MidiMappingsTest, CcLearnTargetIsArmedUntilBothValuesAreTaken) {
  ASSERT_TRUE(song->add_midi_mapping(-1, "PLAY", "toggle", "cc", 20, 2));
  find(-1, "PLAY")->setGesture("single");
  int number = -1;
  int channel = -1;
  EXPECT_FALSE(song->engine_cc_learn_target(number, channel));
  ASSERT_TRUE(song->begin_cc_value_learn(-1, "PLAY"));
  for (int value : {100, 5}) {
    ASSERT_TRUE(song->engine_cc_learn_target(number, channel));
    EXPECT_EQ(number, 20);
    EXPECT_EQ(channel, 2);
    song->capture_cc_learn_value(number, channel, value);
  }
  EXPECT_FALSE(song->engine_cc_learn_target(number, channel));  // complete: waits for finalising
}

TEST_F(MidiMappingsTest, PitchBendMappingIsPressedWhileTheWheelIsOnItsSide) {
  ASSERT_TRUE(song->add_midi_mapping(-1, "VOL", "momentary", "pitchbend", 1, 0));
  MidiMapping* up = find(-1, "VOL");
  struct Step {
    int direction;
    uint64_t executions;
    int value;
  } steps[] = {{1, 1, 1}, {1, 1, 1}, {2, 2, 0}, {0, 2, 0}, {1, 3, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.direction);
    EngineMappingInput input;
    input.status = 0xE0;
    input.number = step.direction;
    input.value = 64;
    input.channel = 0;
    song->process_pitchbend_mappings(input);
    EXPECT_EQ(up->executions, step.executions);
    EXPECT_EQ(up->value, step.value);
  }
}

TEST(PortMidiDeviceLookup, EmptyNameFindsNothingWithoutStartingPortMidi) {
  EXPECT_FALSE(FindPortMidiDeviceByName("", true).has_value());
  EXPECT_FALSE(FindPortMidiDeviceByName("", false).has_value());
}

}  // namespace
}  // namespace tw
