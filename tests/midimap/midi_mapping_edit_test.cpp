// A page edit of the MIDI mappings made ready while blocks render and swapped in with the engine
// held (EditMidiMappings): when the mappings change between its preparation and its commit (the
// core renumbers them for a track edit, an undo replaces them), it is prepared again, the last
// time with the engine held from the preparation on; it lands once, with one history entry of
// its own change, or is refused with nothing changed and nothing filed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "midimap/midi_mapping_edit.h"
#include "midimap/midimap_test_song.h"

namespace tw {
namespace {

class MidiMappingEditTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateUiBuses(); }
  void TearDown() override { DestroyUiBuses(); }

  bool Has(int parent, const std::string& name) {
    MidiMappingLock lock(*s_.song);
    return s_.song->find_midi_mapping(parent, name) != nullptr;
  }

  // The history entries posted since the last call: how many mappings each one's before and
  // after snapshots hold.
  std::vector<std::pair<size_t, size_t>> PostedHistory() {
    std::vector<std::pair<size_t, size_t>> entries;
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    CoreCommand command;
    while (bus && bus->tryPop(command)) {
      if (const auto* edit = command.getIf<cmd::MidiMappingHistoryEdit>()) {
        entries.emplace_back(edit->before.get()->size(), edit->after.get()->size());
      }
      ReleaseCoreCommand(command);
    }
    return entries;
  }

  test::MidiMapSong s_;
};

TEST_F(MidiMappingEditTest, AnEditOvertakenBeforeItsCommitIsPreparedAgainAndLandsOnceOrIsRefused) {
  struct Case {
    const char* name;
    int overtaken;       // attempts whose mappings change after their preparation
    int refusedAttempt;  // the attempt that refuses; -1: none
  };
  const Case cases[] = {
      {"not overtaken", 0, -1},
      {"overtaken once", 1, -1},
      // The third preparation holds the engine and the locks through its commit.
      {"overtaken twice", 2, -1},
      {"refused when prepared again", 1, 1},
  };
  AudioServer& engine = *AudioServer::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_.song->clear_midi_mappings(false);
    PostedHistory();
    std::vector<bool> heldWhilePrepared;
    const uint64_t holdsBefore = engine.engineHoldCount.load();

    const std::optional<std::string> refusal =
        EditMidiMappings<std::string>(*s_.song, "Add MIDI Mapping", [&](PreparedMidiMappingChange& change) {
          const int attempt = static_cast<int>(heldWhilePrepared.size());
          heldWhilePrepared.push_back(engine.engineHeld.load() != 0);
          if (attempt == c.refusedAttempt) return std::optional<std::string>("refused");
          EXPECT_TRUE(s_.song->prepare_midi_mapping_add(-1, "PLAY_SONG", "momentary", "std", 60, 0, change));
          if (attempt < c.overtaken) {
            // Another change of the mappings comes between this preparation and its commit.
            EXPECT_TRUE(s_.song->add_midi_mapping(-1, "OTHER_" + std::to_string(attempt), "momentary", "std",
                                                  70 + attempt, 0));
          }
          return std::optional<std::string>();
        });

    const int attempts = c.refusedAttempt >= 0 ? c.refusedAttempt + 1 : c.overtaken + 1;
    ASSERT_EQ(static_cast<int>(heldWhilePrepared.size()), attempts);
    for (int i = 0; i < attempts; ++i) {
      EXPECT_EQ(heldWhilePrepared[static_cast<size_t>(i)], i == 2) << "attempt " << i;
    }
    for (int i = 0; i < c.overtaken; ++i) EXPECT_TRUE(Has(-1, "OTHER_" + std::to_string(i)));
    const std::vector<std::pair<size_t, size_t>> history = PostedHistory();
    if (c.refusedAttempt >= 0) {
      EXPECT_EQ(refusal, std::optional<std::string>("refused"));
      EXPECT_FALSE(Has(-1, "PLAY_SONG"));
      EXPECT_TRUE(history.empty()) << "a refused edit filed a history entry";
      continue;
    }
    EXPECT_FALSE(refusal.has_value());
    EXPECT_TRUE(Has(-1, "PLAY_SONG"));
    {
      MidiMappingLock lock(*s_.song);
      EXPECT_EQ(s_.song->midiMappings.size(), static_cast<size_t>(c.overtaken) + 1) << "the mapping landed twice";
    }
    // One hold per commit tried (the held-through attempt's included).
    EXPECT_EQ(engine.engineHoldCount.load() - holdsBefore, static_cast<uint64_t>(attempts));
    // One entry, holding the edit's own change only: the mappings that overtook it are in both.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0], std::make_pair(static_cast<size_t>(c.overtaken), static_cast<size_t>(c.overtaken) + 1));
  }
}

}  // namespace
}  // namespace tw
