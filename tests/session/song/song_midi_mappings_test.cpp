// The Song's mapping list, its edits, MIDI learn and the block render's mapping work, driven with
// remote messages and an explicit block clock. Actions are counted through callbacks that the
// tests attach themselves (the action binding lives above the session).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_button_index.h"
#include "session/song/midi_mapping_change.h"
#include "runtime/preferences.h"
#include "session/song/port_midi_device_lookup.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/session_test_util.h"
#include "support/time_units.h"

namespace tw {
namespace {

using test::kMs;

// Each test gets a fresh song with one scene and track 0. Scope -1 stands for a global mapping,
// and a scope of 0 or more for the track of that index. Callbacks append to `fired` in the order
// they run, so a comparison with it checks order and repeats as well as names.
class MidiMappingsTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetPreferencesForTesting();
    song = std::make_unique<Song>();
    song->set_scene_count(1);
    song->add_track(0, 0, 0, false);
  }
  // Gives "scope:name" in list order, so that comparisons also catch a mapping that moved.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (MidiMapping* m : song->midiMappings) out.push_back(std::to_string(m->ParentTrack) + ":" + m->Name);
    return out;
  }
  MidiMapping* find(int scope, const std::string& name) { return song->find_midi_mapping(scope, name); }
  // Adds a mapping on a controller (or note) with a gesture and counts its trigger in `fired`.
  MidiMapping* add(const std::string& name, const std::string& kind, int note, const std::string& gesture,
                   const std::string& ctrl = "momentary") {
    EXPECT_TRUE(song->add_midi_mapping(-1, name, ctrl, kind, note, 0));
    MidiMapping* m = find(-1, name);
    // add_midi_mapping leaves the status at 0, so the helper fills it in: 0xB0 for "cc", 0x90 for
    // "note", and 0xE0 for whatever else is passed, including a misspelt kind.
    m->status = kind == "cc" ? 0xB0 : kind == "note" ? 0x90 : 0xE0;
    m->setGesture(gesture);
    m->setTriggerCallback([this, name] { fired.push_back(name); });
    // The lines above write to the mapping directly, behind the song's back, so the song has to be
    // told before the next block runs.
    song->midi_mappings_changed();
    return m;
  }
  // One block at `ms` milliseconds with these messages on port 0.
  void block(int64_t ms, std::vector<MidiRemoteMessage> messages = {}) {
    // Messages are stamped in microseconds and the block clock runs in kMs units; both come from
    // the same `ms`, so a message never lies before or after its block.
    for (MidiRemoteMessage& m : messages) m.timeMicros = static_cast<uint64_t>(ms) * 1000;
    song->process_remote_midi_block(messages.data(), static_cast<uint32_t>(messages.size()), ms * kMs);
  }
  static MidiRemoteMessage msg(uint8_t status, uint8_t data1, uint8_t data2) {
    MidiRemoteMessage m;
    m.port = 0;
    m.status = status;
    m.data1 = data1;
    m.data2 = data2;
    return m;
  }
  test::SessionTestFolder folder;
  std::unique_ptr<Song> song;
  std::vector<std::string> fired;
};

TEST_F(MidiMappingsTest, AddRefusesBadInputAndDuplicatesAndCountsTheGeneration) {
  const uint64_t g0 = song->midiMappingGeneration.load();
  EXPECT_TRUE(song->add_midi_mapping(-1, "PLAY", "toggle", "cc", 10, 0));
  EXPECT_TRUE(song->add_midi_mapping(0, "PLAY", "toggle", "cc", 11, 0));  // another scope
  // In order: a name already used in its scope, an empty name, a negative number and a channel of
  // -2. The generation check below expects the two accepted adds to count and these four refusals
  // to leave it alone.
  struct Case {
    int scope;
    const char* name;
    int number;
    int channel;
  } refused[] = {{-1, "PLAY", 12, 0}, {-1, "", 1, 0}, {-1, "STOP", -1, 0}, {-1, "STOP", 1, -2}};
  for (const Case& c : refused) EXPECT_FALSE(song->add_midi_mapping(c.scope, c.name, "toggle", "cc", c.number, c.channel));
  EXPECT_EQ(names(), (std::vector<std::string>{"-1:PLAY", "0:PLAY"}));
  EXPECT_EQ(song->midiMappingGeneration.load(), g0 + 2);
  EXPECT_EQ(find(0, "PLAY")->Note, 11);
  EXPECT_EQ(find(0, "PLAY")->status, 0u);  // the requests set the status byte afterwards
  EXPECT_EQ(find(0, ""), nullptr);
}

TEST_F(MidiMappingsTest, ClearingGlobalMappingsKeepsTrackScopedOnesInOrder) {
  song->add_midi_mapping(0, "A", "toggle", "cc", 1, 0);
  song->add_midi_mapping(-1, "B", "toggle", "cc", 2, 0);
  song->add_midi_mapping(0, "C", "toggle", "cc", 3, 0);
  song->add_midi_mapping(-1, "D", "toggle", "cc", 4, 0);
  // With true, the call removes the scope -1 mappings, B and D, and returns how many went. A and C
  // stay in their old order.
  EXPECT_EQ(song->clear_midi_mappings(true), 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"0:A", "0:C"}));
  EXPECT_TRUE(song->delete_midi_mapping(0, "A"));
  EXPECT_FALSE(song->delete_midi_mapping(0, "A"));
  EXPECT_EQ(song->clear_midi_mappings(false), 1);
  // Clearing an empty list is no change, so the generation must stand still.
  const uint64_t g = song->midiMappingGeneration.load();
  EXPECT_EQ(song->clear_midi_mappings(false), 0);
  EXPECT_EQ(song->midiMappingGeneration.load(), g);
}

TEST_F(MidiMappingsTest, ReplaceKeepsTrackScopedFirstAndTakesTheIncomingOver) {
  song->add_midi_mapping(0, "A", "toggle", "cc", 1, 0);
  song->add_midi_mapping(-1, "B", "toggle", "cc", 2, 0);
  std::vector<MidiMapping*> incoming = {new MidiMapping(), new MidiMapping()};
  incoming[0]->Name = "X";
  incoming[1]->Name = "Y";
  // Set by hand to look like a calibration in progress, which the replacement has to end.
  song->ccLearnState.store(2);
  // The result counts the mappings dropped, here B, not the two taken in. The song now owns the
  // incoming objects and nulls the caller's pointers, so the caller must not delete them.
  EXPECT_EQ(song->replace_midi_mappings(incoming, true), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"0:A", "-1:X", "-1:Y"}));
  EXPECT_EQ(incoming, (std::vector<MidiMapping*>{nullptr, nullptr}));
  EXPECT_EQ(song->ccLearnState.load(), 0);
}

TEST_F(MidiMappingsTest, CcButtonCalibrationWaitsForADifferentReleaseValue) {
  add("PLAY", "cc", 20, "single");
  add("STOP", "cc", 20, "double");
  add("OLD", "cc", 20, "legacy");
  EXPECT_FALSE(song->finalize_cc_calibration_capture());  // nothing captured
  ASSERT_TRUE(song->begin_cc_value_learn(-1, "PLAY"));
  EXPECT_FALSE(song->begin_cc_value_learn(-1, "PLAY"));  // already running
  // Controller 21 is not the one being learned. The first 100 on controller 20 gives the press
  // value; the second 100 equals it and cannot be the release, so the state stays at 2 until the 3
  // arrives in the next block.
  block(0, {msg(0xB0, 21, 100), msg(0xB0, 20, 100), msg(0xB0, 20, 100)});
  EXPECT_EQ(song->ccLearnState.load(), 2);
  block(1, {msg(0xB0, 20, 3)});
  EXPECT_EQ(song->ccLearnState.load(), 3);
  // The legacy road still sees the learned controller; only its gesture road is closed.
  EXPECT_EQ(fired, (std::vector<std::string>{"OLD", "OLD", "OLD"}));
  ASSERT_TRUE(song->finalize_cc_calibration_capture());
  // Learning named PLAY, but STOP sits on the same controller with an explicit gesture, so it
  // receives the same pair of 100 and 3.
  EXPECT_EQ(find(-1, "STOP")->CcPressValue, 100);
  EXPECT_EQ(find(-1, "STOP")->CcReleaseValue, 3);
  EXPECT_EQ(find(-1, "OLD")->CcPressValue, 127);  // a legacy mapping keeps its pair
  // Finalising ended the calibration, so there is nothing left to cancel.
  EXPECT_FALSE(song->cancel_cc_calibration());
}

TEST_F(MidiMappingsTest, CalibrationOfADeletedMappingFailsAtFinalisation) {
  add("PLAY", "cc", 20, "single");
  ASSERT_TRUE(song->begin_cc_value_learn(-1, "PLAY"));
  // Feeds the capture directly, without a block: controller 20, channel 0, press 90 and then
  // release 10. The pair is complete, so the failure below comes from the mapping being gone.
  song->capture_cc_learn_value(20, 0, 90);
  song->capture_cc_learn_value(20, 0, 10);
  ASSERT_TRUE(song->delete_midi_mapping(-1, "PLAY"));
  EXPECT_FALSE(song->finalize_cc_calibration_capture());
  // A failed finalisation still returns the state to 0, so it does not block the next calibration.
  EXPECT_EQ(song->ccLearnState.load(), 0);
}

TEST_F(MidiMappingsTest, LearnCapturesTheControlMovedAndIgnoresClockAndActiveSensing) {
  // The captured status keeps its channel bits, and the channel is the low four bits: 0xB3 gives
  // 3. A program change reports -1 instead. For pitch bend the number is the side of the centre, 1
  // for up and 0 for down; bytes 0 and 64 make 64 * 128 = 8192, the centre itself, which selects
  // neither side.
  struct Case {
    const char* what;
    std::vector<MidiRemoteMessage> messages;
    int status, number, channel;  // status 0: still listening
  } cases[] = {
      {"clock, sensing, start and stop keep listening", {msg(0xF8, 0, 0), msg(0xFE, 0, 0), msg(0xFA, 0, 0)}, 0, 0, 0},
      {"a controller after the clock", {msg(0xF8, 0, 0), msg(0xFE, 0, 0), msg(0xB3, 20, 64)}, 0xB3, 20, 3},
      {"a note-off first", {msg(0x85, 60, 0)}, 0x85, 60, 5},
      {"a program change", {msg(0xC1, 7, 0)}, 0xC1, 7, -1},
      {"the bend's centre keeps listening", {msg(0xE2, 0, 64)}, 0, 0, 0},
      {"a bend up", {msg(0xE2, 0x7F, 0x7F)}, 0xE2, 1, 2},
      {"a bend down", {msg(0xE2, 0, 0)}, 0xE2, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    song->start_midi_learn(-1, "PLAY_SONG", 5, "momentary", "legacy");
    block(0, c.messages);
    if (c.status == 0) {
      EXPECT_TRUE(song->learnActive.load());
      EXPECT_FALSE(song->learnCapturePending.load());
    } else {
      EXPECT_FALSE(song->learnActive.load());
      EXPECT_TRUE(song->learnCapturePending.load());
      EXPECT_EQ(song->learnCapturedStatus.load(), c.status);
      EXPECT_EQ(song->learnCapturedNumber.load(), c.number);
      EXPECT_EQ(song->learnCapturedChannel.load(), c.channel);
    }
    // Cancelling before the flush must discard a capture that is still pending, so learnCapture
    // stays null. It also clears the way for the next case.
    song->cancel_midi_learn();
    song->flush_pending_midi_learn_capture();
    EXPECT_EQ(song->learnCapture, nullptr);
  }
}

TEST_F(MidiMappingsTest, TheBlockWaitsForAnEditAndServesItsMessagesInOrderAfterwards) {
  MidiMapping* vol = add("VOLUME", "cc", 7, "legacy", "expression");
  std::vector<double> values;
  vol->setValueCallback([&values](double v) { values.push_back(v); });
  {
    MidiMappingLock edit(*song);  // an edit in progress on another thread's behalf
    // The block runs on a second thread because this one holds the mapping lock. join() returns
    // while the lock is still held, which shows that the render puts its messages aside instead of
    // blocking; a render that waited for the lock would hang the test here.
    std::thread render([&] { block(0, {msg(0xB0, 7, 10), msg(0xB0, 7, 20)}); });
    render.join();
  }
  EXPECT_EQ(song->midiMappingPassesSkipped.load(), 1u);
  EXPECT_TRUE(values.empty());
  block(1, {msg(0xB0, 7, 30)});
  // The two messages put aside come before the new one, so the order of arrival survives the
  // skipped pass. A controller value v reaches the callback as v / 128.
  EXPECT_EQ(values, (std::vector<double>{10 / 128.0, 20 / 128.0, 30 / 128.0}));
  EXPECT_EQ(song->deferredRemoteMidiCount, 0u);
}

TEST_F(MidiMappingsTest, AFullWaitingListCountsWhatItCannotKeep) {
  MidiMappingLock edit(*song);
  std::vector<MidiRemoteMessage> many(300, msg(0xB0, 7, 1));
  std::thread render([&] { block(0, many); });
  render.join();
  // The list has room for 256 messages, so 300 - 256 = 44 are lost and counted.
  EXPECT_EQ(song->deferredRemoteMidiCount, 256u);
  EXPECT_EQ(song->deferredRemoteMidiOverflow.load(), 44u);
}

TEST_F(MidiMappingsTest, PitchBendMappingIsPressedWhileTheWheelIsOnItsSide) {
  add("UP", "pitchbend", 1, "legacy");
  add("DOWN", "pitchbend", 0, "legacy");
  // The wheel's value is msb * 128 + lsb with its centre at 8192: 0x7F, 0x7F is 16383, and 0x41,
  // 0x41 is 65 * 128 + 65 = 8385. The steps build on each other, since the pressed state carries
  // over from one to the next. The last one jumps from 8385 to 0 with no centre message between,
  // and DOWN must still fire.
  struct Step {
    uint8_t lsb, msb;
    std::vector<std::string> fired;
  } steps[] = {
      {0x7F, 0x7F, {"UP"}},  // pushed up: pressed
      {0x7F, 0x7F, {}},      // still up: nothing new
      {0x00, 0x40, {}},      // the centre releases
      {0x41, 0x41, {"UP"}},  // 8385 presses again
      {0x00, 0x00, {"DOWN"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(int(s.msb) * 128 + s.lsb);
    // Clears the log but not the mappings' state, so each step is compared with its own triggers
    // alone.
    fired.clear();
    block(0, {msg(0xE0, s.lsb, s.msb)});
    EXPECT_EQ(fired, s.fired);
  }
}

TEST_F(MidiMappingsTest, LegacyRoadRunsOnlyTheFirstMatchAndOnlyLegacyBesideAnInvalidSet) {
  add("FIRST", "note", 60, "legacy");
  add("SECOND", "note", 60, "legacy");
  add("SINGLE", "note", 61, "single");
  add("LEGACY61", "note", 61, "legacy");  // legacy beside an explicit gesture: the set is not valid
  // Both mappings on note 60 match, and the one earlier in the list takes the press. The note-off
  // fires nothing.
  block(0, {msg(0x90, 60, 100), msg(0x80, 60, 0), msg(0x90, 61, 100)});
  EXPECT_EQ(fired, (std::vector<std::string>{"FIRST", "LEGACY61"}));
}

TEST_F(MidiMappingsTest, RingOverflowReleasesEveryHoldAndStartsGestureTrackingAgain) {
  MidiMapping* timer = add("INC_BPM", "cc", 9, "long", "momentary_timer");
  // The flags are set by hand to imitate a hold whose timer is running, with a repeat about to
  // fire. The hold carries the current generation, so a changed list is no reason for its release.
  timer->held = true;
  timer->timerActive = true;
  timer->pendingFire = true;
  timer->heldGeneration = song->midiMappingGeneration.load();
  MidiControlMessage n;
  // Pushes 257 notifications with no block to drain them; the assertion below makes sure that at
  // least one was dropped before the test goes on.
  for (int i = 0; i <= 256; ++i) song->push_engine_notification(n);
  ASSERT_GT(song->midiControlRing.dropped(), 0u);
  // A block without messages is enough to notice the loss and clean up.
  block(0);
  EXPECT_FALSE(timer->held);
  EXPECT_FALSE(timer->timerActive);
  MidiControlMessage left;
  EXPECT_FALSE(song->midiControlRing.tryPop(left));  // the ring was emptied unhandled
}

TEST_F(MidiMappingsTest, EditsOfOneMappingKeepTheRunTimeStateConsistent) {
  MidiMapping* single = add("PLAY_SONG", "cc", 20, "single");
  add("STOP_SONG", "cc", 20, "double");
  add("OLD", "cc", 20, "legacy");
  // Refused because press and release would be the same value, which could not tell one from the
  // other. The next call is refused because OLD is a legacy mapping.
  EXPECT_FALSE(song->update_midi_control_cc_values(-1, "PLAY_SONG", 64, 64));
  EXPECT_FALSE(song->update_midi_control_cc_values(-1, "OLD", 100, 0));
  // The edit names STOP_SONG, yet PLAY_SONG shares controller 20 and takes the new pair too; the
  // legacy mapping beside them keeps its 127.
  ASSERT_TRUE(song->update_midi_control_cc_values(-1, "STOP_SONG", 100, 0));
  EXPECT_EQ(single->CcPressValue, 100);
  EXPECT_EQ(find(-1, "OLD")->CcPressValue, 127);

  // The call succeeds, but "Double" with a capital is not stored as given: the mapping ends up as
  // legacy.
  EXPECT_TRUE(song->update_midi_control_gesture(-1, "PLAY_SONG", "Double"));
  EXPECT_EQ(single->Gesture, "legacy");

  int64_t note = 0;
  int64_t channel = 0;
  // A note of -1 keeps the present number, 20, while the channel becomes 5. The two pointers
  // receive the values now in force.
  ASSERT_TRUE(song->update_midi_control_note(-1, "PLAY_SONG", -1, 5, &note, &channel));
  EXPECT_EQ(note, 20);
  EXPECT_EQ(channel, 5);

  song->add_track(1, 0, 0, false);
  ASSERT_TRUE(song->add_midi_mapping(0, "MUTE", "momentary", "std", 1, 0));
  ASSERT_TRUE(song->add_midi_mapping(1, "MUTE", "momentary", "std", 2, 0));
  // Moving MUTE from track 0 to track 1 is refused because track 1 already has a mapping of that
  // name. Moving it to its own track succeeds, so a mapping does not count as its own duplicate.
  EXPECT_FALSE(song->update_midi_control_track(0, 1, "MUTE"));
  EXPECT_TRUE(song->update_midi_control_track(0, 0, "MUTE"));

  MidiMapping* timer = add("INC_BPM", "cc", 30, "press_hold", "momentary_timer");
  timer->timerActive = true;
  timer->held = true;
  ASSERT_TRUE(song->update_midi_control_gesture(-1, "INC_BPM", "single"));
  EXPECT_FALSE(timer->timerActive);  // the repeats stop at once
  EXPECT_FALSE(timer->held);
}

// A change made ready while blocks render shows nowhere until it is committed; the commit counts
// one generation and leaves the button index as a rebuild of the new list would; a change made
// ready before the mappings or the tracks changed is refused at the commit and changes nothing.
TEST_F(MidiMappingsTest, APreparedChangeShowsOnlyOnceCommittedAndNeverOverAnotherChange) {
  // Every mapping as the page and the render see it, and the button each one is found on.
  auto state = [this] {
    // A snapshot as text, so that the comparisons cover order, scope and each edited field. It
    // takes the mapping lock itself, so call it without holding that lock.
    std::vector<std::string> out;
    MidiMappingLock lock(*song);
    for (const MidiMapping* m : song->midiMappings) {
      out.push_back(std::to_string(m->ParentTrack) + ":" + m->Name + " status=" + std::to_string(m->status) +
                    " note=" + std::to_string(m->Note) + "/" + std::to_string(m->Channel) + " " + m->Gesture + " " +
                    m->CtrlType + " cc=" + std::to_string(m->CcPressValue) + "/" + std::to_string(m->CcReleaseValue));
    }
    return out;
  };
  auto indexMatchesList = [this] {
    MidiMappingLock lock(*song);
    const uint64_t generation = song->midiMappingGeneration.load();
    // An index built for another generation fails at once, before its buckets are compared.
    if (!song->midiMappingIndex.current(generation)) return false;
    MidiMappingButtonIndex fresh;
    fresh.rebuild(song->midiMappings, generation);
    // Compares each bucket for 128 notes and the channels -1 to 15, element by element, so a wrong
    // order inside a bucket fails as well.
    for (int note = 0; note < 128; ++note) {
      for (int channel = -1; channel < 16; ++channel) {
        const auto a = song->midiMappingIndex.bucket(note, channel);
        const auto b = fresh.bucket(note, channel);
        if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) return false;
      }
    }
    return true;
  };
  // Kept outside the prepared change because the owner depends on the outcome: a commit hands the
  // object to the song, a refusal leaves it to the test.
  MidiMapping* incoming = nullptr;
  struct Case {
    const char* name;
    std::function<bool(PreparedMidiMappingChange&)> prepare;
  };
  // Each entry prepares one kind of edit against the list that the loop builds: PLAY and DROP
  // global, STOP on track 0. Clear and replace return a count instead of a bool, and the 2 they
  // must give is the two global mappings that would go.
  const Case cases[] = {
      {"add", [&](auto& c) { return song->prepare_midi_mapping_add(-1, "NEW", "momentary", "std", 40, 0, c); }},
      {"delete", [&](auto& c) { return song->prepare_midi_mapping_delete(-1, "DROP", c); }},
      {"clear global", [&](auto& c) { return song->prepare_midi_mappings_clear(true, c) == 2; }},
      {"replace", [&](auto& c) {
         incoming = new MidiMapping();
         incoming->Name = "IN";
         incoming->Note = 50;
         return song->prepare_midi_mappings_replace({incoming}, true, c) == 2;
       }},
      {"cc values", [&](auto& c) { return song->prepare_midi_control_cc_values(-1, "PLAY", 100, 0, c); }},
      {"gesture", [&](auto& c) { return song->prepare_midi_control_gesture(-1, "PLAY", "double", c); }},
      {"input", [&](auto& c) { return song->prepare_midi_control_input(0, "STOP", "toggle", "cc", c); }},
      {"note", [&](auto& c) { return song->prepare_midi_control_note(-1, "DROP", 31, 2, c); }},
      {"track", [&](auto& c) { return song->prepare_midi_control_track(0, 1, "STOP", c); }},
  };
  // The "track" case moves STOP to track 1, which has to exist first.
  song->add_track(1, 0, 0, false);
  for (const Case& c : cases) {
    for (const char* interference : {"", "a mapping added", "the tracks changed"}) {
      SCOPED_TRACE(std::string(c.name) + (*interference ? ", then " : "") + interference);
      // Starts each of the 27 runs from the same list, since a commit or an interfering add has
      // changed the one before.
      song->clear_midi_mappings(false);
      add("PLAY", "cc", 10, "single");
      ASSERT_TRUE(song->add_midi_mapping(0, "STOP", "momentary", "std", 20, 0));
      find(0, "STOP")->status = 0x90;
      add("DROP", "note", 30, "legacy");
      // Null again, so that the delete at the end does nothing except in the replace case.
      incoming = nullptr;
      const std::vector<std::string> before = state();
      const uint64_t generation = song->midiMappingGeneration.load();

      PreparedMidiMappingChange change;
      ASSERT_TRUE(c.prepare(change));
      EXPECT_TRUE(change.changes());
      EXPECT_EQ(state(), before) << "a prepared change showed before its commit";
      EXPECT_EQ(song->midiMappingGeneration.load(), generation);

      if (*interference == '\0') {
        ASSERT_TRUE(song->commit_midi_mapping_change(change));
        EXPECT_NE(state(), before);
        // One commit is one generation, even when it removes two mappings as the clear does.
        EXPECT_EQ(song->midiMappingGeneration.load(), generation + 1);
        EXPECT_TRUE(indexMatchesList());
        continue;
      }
      if (std::string(interference) == "a mapping added") {
        ASSERT_TRUE(song->add_midi_mapping(-1, "OTHER", "momentary", "std", 70, 0));
      } else {
        // No track is added or removed here: publishing a new snapshot is enough to make the
        // prepared change out of date.
        std::lock_guard lock(song->structureMutex);
        song->publish_track_snapshot();
      }
      // Taken after the interference, because the added mapping rightly changes the list; the
      // refused commit must leave that newer state untouched.
      const std::vector<std::string> between = state();
      EXPECT_FALSE(song->commit_midi_mapping_change(change));
      EXPECT_EQ(state(), between);
      EXPECT_TRUE(indexMatchesList());
      delete incoming;  // never the song's
    }
  }
}

// An empty name must give no device, whichever value the flag has.
TEST(PortMidiDeviceLookup, EmptyNameFindsNothingWithoutStartingPortMidi) {
  EXPECT_FALSE(FindPortMidiDeviceByName("", true).has_value());
  EXPECT_FALSE(FindPortMidiDeviceByName("", false).has_value());
}

}  // namespace
}  // namespace tw
