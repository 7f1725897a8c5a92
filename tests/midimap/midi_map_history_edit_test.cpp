// The undo and redo of each kind of MIDI-map edit, as the core thread applies them: the mappings
// come back as they were before the edit (undo) and after it (redo); the pass frees nothing on
// the core thread and allocates as much among 256 mappings as among 16, since the entry's undo
// swaps in mappings made ahead with the edit and keeps those it replaced for the redo. When the
// track list changed since, the mappings are made again for it and still come back right.
#include "midimap/midi_map_history_edit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "core/loop/core_loop.h"
#include "midimap/midi_map_actions.h"
#include "midimap/midimap_test_song.h"
#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_rules.h"
#include "queue/off_core_reclaimer.h"
#include "runtime/preferences.h"
#include "session/song/midi_mapping_labels.h"
#include "session/song/song.h"
#include "support/allocation_count.h"
#include "support/core_loop_rig.h"

namespace tw {
namespace {

struct Counted {
  int allocations = 0;
  int frees = 0;
  bool operator==(const Counted&) const = default;
};

std::vector<MidiMappingSnapshot> Snapshot(Song& song) {
  std::vector<MidiMappingSnapshot> table;
  EXPECT_TRUE(CaptureMidiMappingSnapshot(&song, table));
  return table;
}

MidiMapping* Made(Song& song, int parent, const std::string& name, const char* kind, int64_t note, int64_t channel,
                  const char* gesture, const char* ctrl) {
  return test::MakeMapping(song, parent, name, kind, note, channel, gesture, ctrl).release();
}

struct EditCase {
  const char* name;
  std::function<void(Song&)> edit;
};

const EditCase kEdits[] = {
    {"add", [](Song& s) { EXPECT_TRUE(s.add_midi_mapping(-1, "STOP_SONG", "momentary", "std", 70, 0)); }},
    {"delete", [](Song& s) { EXPECT_TRUE(s.delete_midi_mapping(0, "MUTE")); }},
    {"note", [](Song& s) { EXPECT_TRUE(s.update_midi_control_note(0, "MUTE", 6, 1)); }},
    {"gesture", [](Song& s) { EXPECT_TRUE(s.update_midi_control_gesture(-1, "PLAY_SONG", "double")); }},
    {"cc values", [](Song& s) { EXPECT_TRUE(s.update_midi_control_cc_values(-1, "PLAY_SONG", 100, 10)); }},
    {"input", [](Song& s) { EXPECT_TRUE(s.update_midi_control_input(0, "MUTE", "toggle", "cc")); }},
    {"track", [](Song& s) { EXPECT_TRUE(s.update_midi_control_track(0, 2, "MUTE")); }},
    {"clear global", [](Song& s) { EXPECT_GT(s.clear_midi_mappings(true), 0); }},
    {"clear all", [](Song& s) { EXPECT_GT(s.clear_midi_mappings(false), 0); }},
    {"replace", [](Song& s) {
       std::vector<MidiMapping*> incoming = {Made(s, -1, "PAUSE_SONG", "note", 90, 2, "legacy", "momentary"),
                                             Made(s, -1, "UNDO", "cc", 91, 2, "single", "momentary")};
       EXPECT_GT(s.replace_midi_mappings(incoming, true), 0);
     }},
};

class MidiMapHistoryEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPreferencesForTesting();
    InstallMidiMapActions();
  }

  // The rig's song with `count` mappings: track and global note mappings of their own names, a
  // track 0 "MUTE" and a global controller "PLAY_SONG" with an explicit gesture.
  static void AddMappings(Song& song, int count) {
    MidiMappingLock lock(song);
    song.midiMappings.push_back(Made(song, 0, "MUTE", "note", 5, 0, "legacy", "momentary"));
    song.midiMappings.push_back(Made(song, -1, "PLAY_SONG", "cc", 60, 0, "single", "momentary"));
    for (int i = 2; i < count; ++i) {
      song.midiMappings.push_back(Made(song, i % 3 == 0 ? -1 : i % 4, "SCENE_FIRE_" + std::to_string(i), "note",
                                       i % 128, 1 + (i / 128) % 15, "legacy", "momentary"));
    }
    song.midi_mappings_changed();
  }

  // One pass of the loop with the core thread's allocations and frees counted; then what it let
  // go of is reclaimed and what it published taken, uncounted, as the other threads would.
  static Counted CountedPass(test::CoreLoopRig& rig) {
    const int allocations = gCountedAllocations.load();
    const int frees = gCountedFrees.load();
    tCountAllocations = true;
    rig.loop().runPass();
    tCountAllocations = false;
    Counted counted{gCountedAllocations.load() - allocations, gCountedFrees.load() - frees};
    ReclaimRetiredObjects();
    rig.takeEvents();
    return counted;
  }

  // A mapping taken out of the list and brought back holds no button and runs no timer.
  static void HoldEveryButton(Song& song) {
    MidiMappingLock lock(song);
    for (MidiMapping* m : song.midiMappings) {
      m->held = true;
      m->timerActive = true;
    }
  }
  static void ExpectNothingHeld(Song& song) {
    MidiMappingLock lock(song);
    for (const MidiMapping* m : song.midiMappings) {
      EXPECT_FALSE(m->held) << m->Name;
      EXPECT_FALSE(m->timerActive) << m->Name;
    }
  }
};

TEST_F(MidiMapHistoryEditTest, UndoAndRedoOfEachEditRestoreTheMappingsAndFreeNothingOnTheCoreThread) {
  {
    const Counted before{gCountedAllocations.load(), gCountedFrees.load()};
    tCountAllocations = true;
    delete new int(1);
    tCountAllocations = false;
    ASSERT_EQ(gCountedAllocations.load() - before.allocations, 1) << "the allocation counter is not installed";
    ASSERT_EQ(gCountedFrees.load() - before.frees, 1);
  }
  // Per edit: the counts of its undo, redo, undo and redo among 16 mappings.
  std::map<std::string, std::vector<Counted>> small;
  for (const int mappings : {16, 256}) {
    for (const EditCase& c : kEdits) {
      SCOPED_TRACE(std::string(c.name) + " among " + std::to_string(mappings) + " mappings");
      test::CoreLoopRig rig(4, 2);
      Song& song = rig.song();
      AddMappings(song, mappings);
      rig.runPasses(1);
      rig.takeEvents();
      const std::vector<MidiMappingSnapshot> before = Snapshot(song);
      {
        ScopedMidiMappingHistoryEdit history(&song, "Edit MIDI Mapping");
        c.edit(song);
      }
      rig.runPasses(1);
      rig.takeEvents();
      const std::vector<MidiMappingSnapshot> after = Snapshot(song);
      ASSERT_NE(after, before) << "the edit changed nothing";
      ASSERT_EQ(rig.loop().history().undoStack().size(), 1u);

      std::vector<Counted> counts;
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        HoldEveryButton(song);
        ASSERT_TRUE(rig.post(CoreCommand(cmd::SessionUndo{})));
        counts.push_back(CountedPass(rig));
        EXPECT_EQ(Snapshot(song), before) << "undo";
        ExpectNothingHeld(song);
        EXPECT_EQ(rig.loop().history().redoStack().size(), 1u);
        HoldEveryButton(song);
        ASSERT_TRUE(rig.post(CoreCommand(cmd::SessionRedo{})));
        counts.push_back(CountedPass(rig));
        EXPECT_EQ(Snapshot(song), after) << "redo";
        ExpectNothingHeld(song);
        EXPECT_EQ(rig.loop().history().undoStack().size(), 1u);
      }
      std::printf("[ COUNT    ] %-12s %3d mappings: undo %d/%d, redo %d/%d, undo %d/%d, redo %d/%d (allocations/frees)\n",
                  c.name, mappings, counts[0].allocations, counts[0].frees, counts[1].allocations, counts[1].frees,
                  counts[2].allocations, counts[2].frees, counts[3].allocations, counts[3].frees);
      for (const Counted& counted : counts) EXPECT_EQ(counted.frees, 0);
      if (mappings == 16) {
        small[c.name] = counts;
      } else {
        EXPECT_EQ(counts, small[c.name]) << "the allocations grew with the number of mappings";
      }
    }
  }
}

// The mappings made ahead are bound to the track positions of their time; after a track came in
// between, undo and redo make them again for the tracks as they are, and the mappings still come
// back on their own tracks.
TEST_F(MidiMapHistoryEditTest, UndoAndRedoAfterTheTracksChangedMakeTheMappingsAgainForThem) {
  test::CoreLoopRig rig(4, 2);
  Song& song = rig.song();
  AddMappings(song, 16);
  rig.runPasses(1);
  rig.takeEvents();
  const std::vector<MidiMappingSnapshot> before = Snapshot(song);
  {
    ScopedMidiMappingHistoryEdit history(&song, "Edit MIDI Mapping");
    EXPECT_TRUE(song.update_midi_control_track(0, 2, "MUTE"));
  }
  rig.runPasses(1);
  const std::vector<MidiMappingSnapshot> after = Snapshot(song);
  Track* muted = nullptr;
  {
    std::lock_guard lock(song.structureMutex);
    muted = song.tracks[0];
  }
  // A track in front of every other: each mapping's track moves one place on.
  {
    std::lock_guard lock(song.structureMutex);
    song.insert_track(song.create_track(4, 0, false), 0, false);
  }
  ASSERT_TRUE(rig.post(CoreCommand(cmd::SessionUndo{})));
  rig.runPasses(1);
  EXPECT_EQ(Snapshot(song), before);
  {
    MidiMappingLock lock(song);
    const MidiMapping* m = song.find_midi_mapping(1, "MUTE");
    ASSERT_NE(m, nullptr) << "the mapping is back on its track, one place on";
    EXPECT_EQ(song.tracks[1], muted);
  }
  ASSERT_TRUE(rig.post(CoreCommand(cmd::SessionRedo{})));
  rig.runPasses(1);
  EXPECT_EQ(Snapshot(song), after);
  ASSERT_TRUE(rig.post(CoreCommand(cmd::SessionUndo{})));
  rig.runPasses(1);
  EXPECT_EQ(Snapshot(song), before);
}

}  // namespace
}  // namespace tw
