// The conflict rules: the single-candidate check with its texts, and the import's incremental
// pass against the literal check of the whole list on seeded random lists.
#include <gtest/gtest.h>

#include <random>

#include "midimap/midi_map_conflicts.h"
#include "midimap/midi_map_files.h"
#include "midimap/midimap_test_song.h"

namespace tw {
namespace {

// Checks which mappings may share a button, through three entrances that follow the same rules.
// One compares a single candidate with the song's list, one compares a whole list of imported
// mappings, and the incremental pass takes imported mappings one at a time. For the first two an
// empty text means accepted, and otherwise the text names the rule and the mapping in the way. The
// last test goes through the import itself and checks that a refused import leaves the song as it
// was.
TEST(MidiMapConflictsTest, SingleCandidateRulesAndTheirTexts) {
  struct Existing {
    const char* name;
    const char* kind;
    int note;
    const char* gesture;
    const char* ctrl;
    // Becomes CcPressValue. The release value is not in the table and stays as the test song makes
    // it.
    int press;
  };
  struct Case {
    const char* what;
    std::vector<Existing> existing;
    // Some rules look at the candidate alone: press and hold on PLAY_SONG is refused with no other
    // mapping present. For pitch bend the number is the direction, 0 for down and 1 for up, and
    // the two directions count as different inputs. A candidate without a message kind passes even
    // where the numbers match.
    Existing candidate;
    const char* message;
  } cases[] = {
      {"two singles on one note", {{"PLAY_SONG", "note", 60, "single", "momentary", 127}},
       {"STOP_SONG", "note", 60, "single", "momentary", 127},
       "Two actions cannot use the same gesture on one MIDI button: GLOBAL PLAY_SONG (single)"},
      {"single, double, long, triple pass",
       {{"A", "note", 60, "single", "momentary", 127}, {"B", "note", 60, "double", "momentary", 127},
        {"C", "note", 60, "long", "momentary", 127}},
       {"D", "note", 60, "triple", "momentary", 127}, ""},
      {"a legacy mapping alone on its button", {{"A", "note", 61, "single", "momentary", 127}},
       {"B", "note", 60, "legacy", "momentary", 127}, ""},
      {"anything beside a legacy mapping", {{"A", "note", 60, "legacy", "momentary", 127}},
       {"B", "note", 60, "double", "momentary", 127}, "MIDI input already mapped to GLOBAL A"},
      {"two pitch-bend mappings of one direction", {{"A", "pitchbend", 1, "legacy", "momentary", 127}},
       {"B", "pitchbend", 1, "legacy", "momentary", 127}, "MIDI input already mapped to GLOBAL A"},
      {"pitch-bend mappings of the two directions", {{"A", "pitchbend", 1, "legacy", "momentary", 127}},
       {"B", "pitchbend", 0, "legacy", "momentary", 127}, ""},
      {"press and hold alone on a tempo timer", {}, {"INC_BPM", "cc", 5, "press_hold", "momentary_timer", 127}, ""},
      {"press and hold beside a single", {{"PLAY_SONG", "cc", 5, "single", "momentary", 127}},
       {"INC_BPM", "cc", 5, "press_hold", "momentary_timer", 127},
       "Press & Hold cannot share a MIDI button with other gestures: GLOBAL PLAY_SONG (single)"},
      {"press and hold on another action", {}, {"PLAY_SONG", "cc", 5, "press_hold", "momentary", 127},
       "This MIDI button contains an unsupported gesture or control type"},
      {"an expression mapping with a gesture", {}, {"VOLUME", "cc", 5, "single", "expression", 127},
       "This MIDI button contains an unsupported gesture or control type"},
      {"controller pairs that differ", {{"A", "cc", 5, "single", "momentary", 127}},
       {"B", "cc", 5, "double", "momentary", 100}, "CC press/release values differ for this MIDI button: GLOBAL A (single)"},
      {"equal controller pairs", {{"A", "cc", 5, "single", "momentary", 127}},
       {"B", "cc", 5, "double", "momentary", 127}, ""},
      {"no message kind passes unchecked", {{"A", "note", 0, "legacy", "momentary", 127}},
       {"B", "", 0, "legacy", "momentary", 127}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh song for each case, so that no mapping of an earlier case can conflict.
    test::MidiMapSong s;
    for (const Existing& e : c.existing) {
      auto m = s.make(-1, e.name, e.kind, e.note, 0, e.gesture, e.ctrl);
      m->CcPressValue = static_cast<uint8_t>(e.press);
      s.add(std::move(m));
    }
    auto candidate = s.make(-1, c.candidate.name, c.candidate.kind, c.candidate.note, 0, c.candidate.gesture,
                            c.candidate.ctrl);
    candidate->CcPressValue = static_cast<uint8_t>(c.candidate.press);
    // The candidate is never added to the song. With a null second argument no mapping is being
    // edited, so none is left out of the comparison.
    EXPECT_EQ(ValidateMidiMapConflicts(s.song.get(), nullptr, *candidate), c.message);
  }
}

TEST(MidiMapConflictsTest, AnEditedMappingIsCheckedInPlaceOfItself) {
  test::MidiMapSong s;
  s.add(s.make(-1, "A", "note", 60, 0, "legacy"));
  s.add(s.make(-1, "B", "note", 61, 0, "single"));
  MidiMapping* b = s.song->midiMappings[1];
  auto moved = s.make(-1, "B", "note", 60, 0, "single");
  // Passing b leaves only b out of the comparison; A on note 60 still blocks the move.
  EXPECT_EQ(ValidateMidiMapConflicts(s.song.get(), b, *moved), "MIDI input already mapped to GLOBAL A");
  auto same = s.make(-1, "B", "note", 61, 0, "double");
  EXPECT_EQ(ValidateMidiMapConflicts(s.song.get(), b, *same), "");  // not against its own old self
}

TEST(MidiMapConflictsTest, ImportListTextsNameTheRuleAndTheMapping) {
  test::MidiMapSong s;
  auto a = s.make(-1, "A", "note", 60, 0);
  auto a2 = s.make(-1, "A", "note", 61, 0);
  // Two mappings of one action on one track clash even though their notes, 60 and 61, differ.
  EXPECT_EQ(ValidateMidiMapConflicts(s.song.get(), {a.get(), a2.get()}, false),
            "duplicate mapping action 'A' on track index -1");
  auto b = s.make(-1, "B", "note", 60, 0, "single");
  // The text begins with the mapping under test and ends with the one in its way. A gesture in
  // brackets follows the latter, except for a legacy mapping, which shows its name alone.
  EXPECT_EQ(ValidateMidiMapConflicts(s.song.get(), {a.get(), b.get()}, false),
            "mapping A: MIDI input already mapped to GLOBAL B (single)");
  s.add(s.make(0, "MUTE", "note", 62, 0));  // a kept track mapping
  auto c = s.make(-1, "C", "note", 62, 0, "single");
  // With true only global mappings are replaced, so the song's own track mappings stay and are
  // weighed too. Track index 0 is shown as Track 1.
  EXPECT_EQ(ValidateMidiMapConflicts(s.song.get(), {c.get()}, true),
            "mapping C: MIDI input already mapped to Track 1 MUTE");
  // With false the song's mappings would all be replaced, so the one on note 62 no longer counts.
  EXPECT_EQ(ValidateMidiMapConflicts(s.song.get(), {c.get()}, false), "");
}

// The import's pass against the literal check on seeded lists of mappings crowded onto a few
// buttons: the same entries are accepted.
TEST(MidiMapConflictsTest, TheImportPassAcceptsWhatTheLiteralCheckAccepts) {
  // The entry "legacy" stands twice to make it twice as likely as another gesture.
  const char* gestures[] = {"legacy", "single", "double", "long", "triple", "press_hold", "legacy"};
  const char* names[] = {"PLAY_SONG", "STOP_SONG", "INC_BPM", "DEC_BPM", "MUTE", "VOLUME", "FIRE"};
  const char* kinds[] = {"note", "cc", "pitchbend", ""};
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    std::mt19937 rng(seed);
    // Gives 0 to n - 1. The tiny ranges, such as three numbers and two channels, are what make the
    // mappings collide.
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    test::MidiMapSong s;
    const bool globalOnly = pick(2) == 1;
    // Up to four mappings, always on tracks 0 to 2 and never global.
    for (int i = 0, n = pick(5); i < n; ++i) {
      s.add(s.make(pick(3), names[pick(7)], kinds[pick(4)], pick(3), 0, gestures[pick(7)],
                   pick(4) == 0 ? "momentary_timer" : "momentary"));
    }
    std::vector<std::unique_ptr<MidiMapping>> imported;
    for (int i = 0, n = 1 + pick(30); i < n; ++i) {
      // A global-only import has nothing but -1 here; otherwise the tracks run from -1 to 2.
      const int parent = globalOnly ? -1 : pick(4) - 1;
      auto m = s.make(parent, names[pick(7)], kinds[pick(4)], pick(3), pick(2), gestures[pick(7)],
                      pick(4) == 0 ? "momentary_timer" : (pick(5) == 0 ? "expression" : "momentary"));
      if (pick(6) == 0) m->CcPressValue = 100;
      imported.push_back(std::move(m));
    }
    std::vector<MidiMapping*> kept;
    // Only what survives the import may block it. A full import replaces everything, so the list
    // stays empty then.
    if (globalOnly) {
      for (MidiMapping* m : s.song->midiMappings) {
        if (m->ParentTrack != -1) kept.push_back(m);
      }
    }
    MidiMapImportConflictPass pass(kept);
    std::vector<MidiMapping*> literal;
    std::vector<bool> fast;
    std::vector<bool> slow;
    for (auto& m : imported) {
      // The slow side adds the entry and checks the whole list again. A refused entry is taken off
      // at once, or it would make every later check fail too.
      literal.push_back(m.get());
      const bool ok = ValidateMidiMapConflicts(s.song.get(), literal, globalOnly).empty();
      if (!ok) literal.pop_back();
      slow.push_back(ok);
      // The same entry goes to the incremental pass, which has to remember what it accepted so
      // far. The order of the calls matters: an accepted entry can block a later one, so both
      // sides must see the entries in the same order.
      fast.push_back(pass.offer(m.get()));
    }
    // Compares the decisions entry by entry, not just their number.
    EXPECT_EQ(fast, slow) << "seed " << seed;
  }
}

TEST(MidiMapImportTest, AllConflictingEntriesChangeNothing) {
  test::MidiMapSong s;
  s.add(s.make(0, "MUTE", "note", 60, 0));
  std::vector<std::unique_ptr<MidiMapping>> read;
  read.push_back(s.make(-1, "PLAY_SONG", "note", 60, 0, "single"));
  MidiMapImportCounts counts;
  // The track mapping on note 60 survives a global-only import, so the single on that note is
  // refused. With nothing left to import, the call fails before it changes the list.
  EXPECT_EQ(ApplyMidiMapImport(s.song.get(), read, true, counts),
            "all imported MIDI mappings conflict with existing assignments");
  EXPECT_EQ(counts.skippedConflictingCount, 1);
  ASSERT_EQ(s.song->midiMappings.size(), 1u);

  // An unfinished learn blocks any import, whatever the entries are.
  s.song->start_midi_learn(-1, "STOP_SONG", 1, "momentary", "legacy");
  read.push_back(s.make(-1, "STOP_SONG", "note", 61, 0));
  EXPECT_EQ(ApplyMidiMapImport(s.song.get(), read, false, counts),
            "finish or cancel MIDI Learn before changing mappings");
  EXPECT_EQ(s.song->midiMappings.size(), 1u);
  s.song->cancel_midi_learn();
  // The learn has to be over before the next import, so the cancel is followed by a flush of what
  // was pending.
  s.song->flush_pending_midi_learn_capture();

  read.push_back(s.make(-1, "STOP_SONG", "note", 61, 0));
  read.push_back(s.make(-1, "STOP_SONG", "note", 62, 0));  // a duplicate action: dropped
  // Three entries were offered over the earlier calls and this one gets only the two pushed since:
  // one imported and one skipped. So a refused call leaves nothing behind in read, and the counts
  // start anew with each call. No global mapping existed to delete, and the kept MUTE plus
  // STOP_SONG make two.
  EXPECT_EQ(ApplyMidiMapImport(s.song.get(), read, true, counts), "");
  EXPECT_EQ(counts.deletedCount, 0);
  EXPECT_EQ(counts.importedCount, 1);
  EXPECT_EQ(counts.skippedConflictingCount, 1);
  EXPECT_EQ(s.song->midiMappings.size(), 2u);
}

}  // namespace
}  // namespace tw
