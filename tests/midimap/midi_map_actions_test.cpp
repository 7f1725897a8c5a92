// The mappable actions through the whole render path: remote messages into the Song's block
// work, the mappings firing, and the core commands they post.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "midimap/midi_map_actions.h"
#include "midimap/midimap_test_song.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/time_units.h"

namespace tw {
namespace {

using test::kMs;

// Plays notes and controller moves into a song and checks which commands come out on the core
// command bus, and when. In the fixture, map adds a mapping, block hands messages and a time to
// the song's remote MIDI pass, and Drain turns what was posted into short strings to compare. No
// core runs there, so a posted command changes nothing in the song before the next press. The test
// of repeated presses uses a core loop rig instead and checks the song's state once the core has
// run the commands. The buses must exist before the first block.
class MidiMapActionsTest : public testing::Test {
 protected:
  MidiMapActionsTest() { CreateUiBuses(); }
  ~MidiMapActionsTest() override {
    // Commands a test left unread still go through ReleaseCoreCommand here, before the bus that
    // holds them is destroyed.
    Drain();
    DestroyUiBuses();
  }
  // The commands posted since the last call, by catalogue name and first payload value.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    CoreCommand c;
    // Without a bus the loop body never runs and the result is an empty list.
    while (bus && bus->tryPop(c)) {
      // A flip carries no target state, so "mute 0 flip" stands where a plain set reads "mute 0
      // 1". Tempo, gain and pan are multiplied by 1000 and cut to a whole number: a pan of 0.5
      // reads "pan 500". A command type not named in this chain still leaves an "alternative"
      // entry, so an unexpected post breaks the comparison instead of vanishing.
      if (auto* p = c.getIf<cmd::TrackSetMuted>()) out.push_back("mute " + std::to_string(p->trackId) + (p->flip ? " flip" : " " + std::to_string(p->muted)));
      else if (auto* p = c.getIf<cmd::TrackSelectStep>()) out.push_back("step " + std::to_string(p->next));
      else if (auto* p = c.getIf<cmd::SceneFire>()) out.push_back(p->cursorStep ? "fire scene step " + std::to_string(p->cursorStep) : "fire scene " + std::to_string(p->sceneIndex));
      else if (auto* p = c.getIf<cmd::SceneStop>()) out.push_back("stop scene " + std::to_string(p->sceneIndex));
      else if (auto* p = c.getIf<cmd::TempoSet>()) out.push_back("tempo " + std::to_string(static_cast<int>(p->bpm * 1000)) + (p->continuous ? " c" : "") + (p->relative ? " step" : ""));
      else if (auto* p = c.getIf<cmd::TrackSetGain>()) out.push_back("gain " + std::to_string(static_cast<int>(p->gain * 1000)));
      else if (auto* p = c.getIf<cmd::TrackSetPan>()) out.push_back("pan " + std::to_string(static_cast<int>(p->pan * 1000)));
      else if (auto* p = c.getIf<cmd::TrackSetFxSend>()) out.push_back("send " + std::to_string(p->trackId) + " " + std::to_string(p->send));
      else if (c.getIf<cmd::TransportPlay>()) out.push_back("play");
      else out.push_back("alternative " + std::to_string(c.alternative()));
      ReleaseCoreCommand(c);
    }
    return out;
  }
  MidiMapping* map(int parent, const std::string& name, const std::string& kind, int note,
                   const std::string& gesture = "legacy", const std::string& ctrl = "momentary") {
    s.add(s.make(parent, name, kind, note, 0, gesture, ctrl));
    // The pointer is to the entry in the song's own list, so it must not be used once that mapping
    // has been cleared.
    return s.song->midiMappings.back();
  }
  void block(int64_t ms, std::vector<MidiRemoteMessage> messages = {}) {
    // Message stamps and block time come from the same ms, so an input counts as arriving exactly
    // at its block: 430 gives a stamp of 430000 microseconds. The list is taken by value, so the
    // caller's messages stay unstamped.
    for (MidiRemoteMessage& m : messages) m.timeMicros = static_cast<uint64_t>(ms) * 1000;
    s.song->process_remote_midi_block(messages.data(), static_cast<uint32_t>(messages.size()), ms * kMs);
  }
  static MidiRemoteMessage msg(uint8_t status, uint8_t data1, uint8_t data2) {
    MidiRemoteMessage m;
    m.port = 0;
    m.status = status;
    m.data1 = data1;
    m.data2 = data2;
    return m;
  }
  test::MidiMapSong s;
};

TEST_F(MidiMapActionsTest, GlobalTrackActionsFollowTheSelectedTrack) {
  map(-1, "MUTE", "note", 60);
  s.song->set_selected_track(s.song->tracks[0], true);
  // The press alone posts a command; the release in the same block adds none.
  block(0, {msg(0x90, 60, 100), msg(0x80, 60, 0)});
  EXPECT_EQ(Drain(), (std::vector<std::string>{"mute 0 flip"}));
  // The mapping is not touched between the two presses. The track is looked up when the press
  // comes, so the same note now mutes track 2.
  s.song->set_selected_track(s.song->tracks[2], true);
  block(1, {msg(0x90, 60, 100)});
  EXPECT_EQ(Drain(), (std::vector<std::string>{"mute 2 flip"}));
}

TEST_F(MidiMapActionsTest, ATrackActionBeyondTheListBindsNothingUntilRebound) {
  // The test song has three tracks, indexes 0 to 2, so index 3 names none and the trigger stays
  // empty. A press on such a mapping is ignored.
  MidiMapping* m = map(3, "MUTE", "note", 61);
  EXPECT_FALSE(static_cast<bool>(m->trigger));
  block(0, {msg(0x90, 61, 100)});
  EXPECT_TRUE(Drain().empty());
  s.song->add_track(3, 0, 0, false);
  {
    // An insertion moves track mappings at or after it along; this one names the new slot.
    MidiMappingLock lock(*s.song);
    m->ParentTrack = 3;
    // The name is unchanged; setting it again is what binds the action to the track now found at
    // index 3. Setting ParentTrack alone would leave the old empty trigger in place.
    s.song->update_midi_control_name(m, "MUTE");
    s.song->midi_mappings_changed();
  }
  block(1, {msg(0x90, 61, 100)});
  EXPECT_EQ(Drain(), (std::vector<std::string>{"mute 3 flip"}));
}

TEST_F(MidiMapActionsTest, NavigationBindsOnlyGloballyAndScenesMoveTheCursor) {
  map(0, "TRACK_NEXT", "note", 1);
  map(-1, "NEXT_TRACK", "note", 2);
  map(-1, "SCENE_NEXT", "note", 3);
  map(-1, "SCENE_PREV", "note", 4);
  map(-1, "SCENE_FIRE_2", "note", 5);
  map(-1, "SCENE_FIRE_0", "note", 6);
  map(-1, "SCENE_STOP_CURRENT", "note", 7);
  // The number serves as both the note and the block's time in ms. Of the eleven presses two post
  // nothing: note 1, because TRACK_NEXT sits on a track instead of being global, and note 6,
  // because scene numbers start at 1. No releases are sent, and the repeated notes fire all the
  // same.
  for (int note : {1, 2, 3, 3, 4, 4, 4, 5, 3, 6, 7}) {
    block(note, {msg(0x90, static_cast<uint8_t>(note), 100)});
  }
  // The steps from the cursor are left to the core; a numbered fire moves the cursor at once.
  EXPECT_EQ(Drain(), (std::vector<std::string>{"step 1", "fire scene step 1", "fire scene step 1",
                                               "fire scene step -1", "fire scene step -1", "fire scene step -1",
                                               "fire scene 1", "fire scene step 1", "stop scene 0"}));
  // SCENE_FIRE_2 set the cursor to index 1. The step pressed after it was only posted, and no core
  // runs here to carry it out, so the cursor is still 1.
  EXPECT_EQ(s.song->midiSceneCursor.load(), 1);
  // The number is one-based in the name and zero-based in the result, so 7 gives 6. A leading
  // space and trailing text are tolerated; no digits at all, or a number too large, gives -1.
  EXPECT_EQ(ParseSceneActionNumber("SCENE_FIRE_ 7x", "SCENE_FIRE_"), 6);
  EXPECT_EQ(ParseSceneActionNumber("SCENE_FIRE_", "SCENE_FIRE_"), -1);
  EXPECT_EQ(ParseSceneActionNumber("SCENE_FIRE_99999999999", "SCENE_FIRE_"), -1);
  EXPECT_EQ(ParseSceneActionNumber("SCENE_FIRE_x", "SCENE_FIRE_"), -1);
}

TEST_F(MidiMapActionsTest, ContinuousActionsScaleTheirValues) {
  map(0, "GAIN", "cc", 1, "legacy", "expression");
  map(0, "PAN", "cc", 2, "legacy", "expression");
  map(1, "SEND_B", "cc", 3, "legacy", "expression");  // the return track has no sends
  map(0, "SEND_B", "cc", 4, "legacy", "expression");
  map(-1, "METRO_SPEED", "cc", 5, "legacy", "expression");
  // Six messages give five commands, in message order, because the send on the return track binds
  // nothing. Controller value 0 is a gain of 1.0, not silence, and 127 is about 17.867. Value 64
  // is a pan of exactly 0.5, where a plain 64 / 127 would have read 503. The tempo tops out at 999
  // and is marked continuous.
  block(0, {msg(0xB0, 1, 0), msg(0xB0, 1, 127), msg(0xB0, 2, 64), msg(0xB0, 3, 127), msg(0xB0, 4, 127),
            msg(0xB0, 5, 127)});
  EXPECT_EQ(Drain(), (std::vector<std::string>{"gain 1000", "gain 17867", "pan 500", "send 0 1", "tempo 999000 c"}));
}

// Presses that come before the core has run the earlier ones all count: the switches flip and
// the tempo and scene steps go on from what the presses before them left (the tempo clamped).
TEST(MidiMapPressesTest, EveryPressCountsBeforeTheCoreRuns) {
  // This test uses the rig's song and not the fixture's, so the actions are installed by hand
  // before any mapping is made.
  InstallMidiMapActions();
  test::CoreLoopRig rig(2, 4);
  Song& song = rig.song();
  // Close enough to the upper limit of 999 that three steps up run into it.
  song.set_bpm(997.0);
  // (Solo is left out: it sets the mute of the tracks of its group.)
  const std::pair<int, const char*> actions[] = {{0, "MUTE"},        {0, "REVERSE"}, {0, "PLAY_LOCK"},
                                                 {0, "OVERDUB"},     {0, "AUTO_SPREAD"}, {-1, "INC_BPM"},
                                                 {-1, "SCENE_NEXT"}};
  std::vector<MidiRemoteMessage> presses;
  for (size_t i = 0; i < std::size(actions); ++i) {
    const auto [parent, name] = actions[i];
    // The tempo step is given the timer kind of control; the other actions are plain momentary
    // buttons.
    const std::string ctrl = std::string(name) == "INC_BPM" ? "momentary_timer" : "momentary";
    std::unique_ptr<MidiMapping> m = test::MakeMapping(song, parent, name, "note", static_cast<int64_t>(i + 1), 0,
                                                       "legacy", ctrl);
    {
      MidiMappingLock lock(song);
      // The song's list holds raw pointers, so the mapping is released into it. The push and the
      // change notice happen under one lock, so the pass cannot see the list between the two.
      song.midiMappings.push_back(m.release());
      song.midi_mappings_changed();
    }
    // A note-on and its note-off for notes 1 to 7, fourteen messages in all, replayed as a whole
    // in each block.
    for (uint8_t status : {uint8_t{0x90}, uint8_t{0x80}}) {
      MidiRemoteMessage message;
      message.status = status;
      message.data1 = static_cast<uint8_t>(i + 1);
      message.data2 = status == 0x90 ? 100 : 0;
      presses.push_back(message);
    }
  }
  // Three rounds before the core gets a turn. An odd number of flips leaves a switch opposite to
  // where it began, and three scene steps from 0 end at 3, while steps counted from the core's
  // stale cursor would end at 1.
  for (int64_t block = 0; block < 3; ++block) {
    for (MidiRemoteMessage& m : presses) m.timeMicros = static_cast<uint64_t>(block) * 10000;
    song.process_remote_midi_block(presses.data(), static_cast<uint32_t>(presses.size()), block * 10 * test::kMs);
  }
  rig.runPasses(2);
  // The auto-spread presses come to the event pump, which posts their flips.
  rig.takeEvents();
  // The flips that the event pump posted arrive after the first two passes, so they need a pass of
  // their own.
  rig.runPasses(1);
  const Track& track = *song.get_track_by_id(0);
  EXPECT_TRUE(track.muted.load());
  EXPECT_TRUE(track.reverse.load());
  EXPECT_TRUE(track.playLock.load());
  EXPECT_TRUE(track.continuousOverdub.load());
  EXPECT_TRUE(track.autoSpread.load());
  // The presses would go past the limit from 997, and the result stays at 999.
  EXPECT_DOUBLE_EQ(song.get_bpm(), 999.0);
  EXPECT_EQ(song.midiSceneCursor.load(), 3);
}

// The gesture table through the render: a button's mappings, timed input, the blocks (10 ms) and
// the actions that fired.
TEST_F(MidiMapActionsTest, GesturesOfAButtonFireTheirActionsAtTheirTimes) {
  struct Input {
    int64_t ms;
    uint8_t status, data1, data2;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> mappings;  // gesture, action
    const char* kind;
    std::vector<Input> input;
    // The times follow from the set of gestures on the button. A single with no rival fires at the
    // press, but beside a double it waits: released at 150, it fires at 430. A long fires 600 ms
    // after the press, so a press at 100 gives 700, and the release at 800 adds nothing.
    std::vector<std::pair<int64_t, std::string>> want;  // ms of the block, command
  } cases[] = {
      {"single at the press", {{"single", "PLAY_SONG"}}, "note", {{100, 0x90, 60, 100}, {150, 0x80, 60, 0}},
       {{100, "play"}}},
      {"single and double: single after the gap", {{"single", "PLAY_SONG"}, {"double", "MUTE"}}, "note",
       {{100, 0x90, 60, 100}, {150, 0x80, 60, 0}}, {{430, "play"}}},
      {"single and double: double at the second release", {{"single", "PLAY_SONG"}, {"double", "MUTE"}}, "note",
       {{100, 0x90, 60, 100}, {150, 0x80, 60, 0}, {250, 0x90, 60, 100}, {300, 0x80, 60, 0}}, {{300, "mute 0 flip"}}},
      {"long while held, nothing at the release", {{"single", "PLAY_SONG"}, {"long", "MUTE"}}, "note",
       {{100, 0x90, 60, 100}, {800, 0x80, 60, 0}}, {{700, "mute 0 flip"}}},
      {"controller pair 127/0 ignores 64", {{"single", "PLAY_SONG"}}, "cc",
       {{100, 0xB0, 60, 64}, {200, 0xB0, 60, 127}, {250, 0xB0, 60, 0}}, {{200, "play"}}},
      {"two doubles disable the button's gestures", {{"double", "PLAY_SONG"}, {"double", "MUTE"}}, "note",
       {{100, 0x90, 60, 100}}, {}},
      {"a legacy mapping beside a single runs alone", {{"single", "PLAY_SONG"}, {"legacy", "MUTE"}}, "note",
       {{100, 0x90, 60, 100}, {150, 0x80, 60, 0}}, {{100, "mute 0 flip"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      MidiMappingLock lock(*s.song);
      // The cases share one song, so the previous case's mappings go first; the lock keeps the
      // list from changing under a pass.
      s.song->clear_midi_mappings(false);
    }
    // The mappings are global, so the selected track decides that MUTE reads "mute 0 flip".
    s.song->set_selected_track(s.song->tracks[0], true);
    for (const auto& [gesture, action] : c.mappings) {
      map(-1, action, c.kind, 60, gesture);
    }
    std::vector<std::pair<int64_t, std::string>> seen;
    size_t next = 0;
    // Empties the bus so that nothing posted earlier is counted for this case.
    Drain();
    // Gesture timers only advance when a block runs, so empty blocks must follow the last input
    // until any pending single or long has had its time.
    for (int64_t ms = 0; ms <= 1500; ms += 10) {
      std::vector<MidiRemoteMessage> messages;
      // An input goes into the first block at or after its time. The table uses multiples of 10,
      // so that is the block of the same ms.
      while (next < c.input.size() && c.input[next].ms <= ms) {
        messages.push_back(msg(c.input[next].status, c.input[next].data1, c.input[next].data2));
        ++next;
      }
      block(ms, messages);
      for (const std::string& command : Drain()) seen.push_back({ms, command});
    }
    EXPECT_EQ(seen, c.want);
  }
}

TEST_F(MidiMapActionsTest, AHeldTempoTimerRepeatsAndStopsAtTheRelease) {
  map(-1, "INC_BPM", "note", 60, "long", "momentary_timer");
  int64_t ms = 0;
  std::vector<int64_t> fired;
  auto run = [&](int64_t until, std::vector<MidiRemoteMessage> first) {
    block(ms, first);
    // Adds the block's time once for each command drained, so a block that posts nothing leaves no
    // entry and a double post would show as a repeated time.
    fired.insert(fired.end(), Drain().size(), ms);
    for (ms += 10; ms <= until; ms += 10) {
      block(ms);
      fired.insert(fired.end(), Drain().size(), ms);
    }
  };
  run(1300, {msg(0x90, 60, 100)});
  // The first run leaves ms at 1310, which is when this release arrives. The next repeat would
  // have been due at 1350.
  run(2000, {msg(0x80, 60, 0)});
  // Long fires at 600 ms and starts the 250 ms repeat; the release at 1310 stops it.
  EXPECT_EQ(fired, (std::vector<int64_t>{600, 850, 1100}));
}

TEST_F(MidiMapActionsTest, EditingAMappingMidGestureDropsTheGestureOfTheOldSet) {
  map(-1, "PLAY_SONG", "note", 60, "single");
  map(-1, "MUTE", "note", 60, "double");
  block(100, {msg(0x90, 60, 100)});
  block(150, {msg(0x80, 60, 0)});
  ASSERT_TRUE(s.song->update_midi_control_gesture(-1, "MUTE", "triple"));  // a new generation
  // Left alone, the single would have fired at 430, as in the gesture table. The blocks run well
  // past that, so an empty bus shows that the pending gesture was dropped and not merely delayed.
  for (int64_t ms = 160; ms <= 800; ms += 10) block(ms);
  EXPECT_TRUE(Drain().empty());
}

}  // namespace
}  // namespace tw
