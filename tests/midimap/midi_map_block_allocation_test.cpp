// Blocks in which mappings fire allocate nothing on the render thread: the mappings are bound,
// the gesture slots and the command ring made, before any block runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "midimap/midimap_test_song.h"
#include "support/allocation_counter.h"
#include "support/time_units.h"

namespace tw {
namespace {

using test::kMs;

MidiRemoteMessage Message(uint8_t status, uint8_t data1, uint8_t data2, int64_t ms) {
  MidiRemoteMessage m;
  m.port = 0;
  m.status = status;
  m.data1 = data1;
  m.data2 = data2;
  m.timeMicros = static_cast<uint64_t>(ms) * 1000;
  return m;
}

size_t DrainCommands() {
  size_t count = 0;
  CoreCommandBusRef bus = AcquireCoreCommandBus();
  CoreCommand c;
  while (bus && bus->tryPop(c)) {
    ++count;
    ReleaseCoreCommand(c);
  }
  return count;
}

TEST(MidiMapBlockAllocationTest, BlocksWhereMappingsFireAllocateNothing) {
  CreateUiBuses();
  {
    test::MidiMapSong s;
    // Every button action but "OVERDUB" (its command carries a list) on its own note, legacy;
    // the continuous actions on controllers; one button with a single and a double gesture.
    const char* buttons[] = {"MUTE", "SOLO", "FIRE", "STOP", "PLAY_LOCK", "REVERSE", "CLEAR", "PLAY_SONG",
                             "STOP_SONG", "PAUSE_SONG", "UNDO", "REDO", "NEXT_TRACK", "PREVIOUS_TRACK",
                             "TRACK_NEXT", "TRACK_PREV", "SCENE_NEXT", "SCENE_PREV", "SCENE_FIRE_CURRENT",
                             "SCENE_STOP_CURRENT", "SCENE_RECORD_CURRENT", "INC_BPM", "DEC_BPM", "AUTO_SPREAD",
                             "METRO_SPEED"};
    const char* continuous[] = {"VOLUME", "GAIN", "PAN", "SEND_A", "SEND_B", "SEND_C", "SEND_D", "SONG_BPM",
                                "SELECTED_TRACK"};
    int note = 0;
    for (const char* name : buttons) s.add(s.make(-1, name, "note", note++, 0));
    int controller = 0;
    for (const char* name : continuous) s.add(s.make(-1, name, "cc", controller++, 0, "legacy", "continuous"));
    s.add(s.make(-1, "MUTE", "note", 100, 0, "single"));
    s.add(s.make(-1, "SOLO", "note", 100, 0, "double"));

    std::vector<MidiRemoteMessage> messages;
    auto block = [&](int64_t ms, bool count) {
      tCountAllocations = count;
      s.song->process_remote_midi_block(messages.data(), static_cast<uint32_t>(messages.size()), ms * kMs);
      tCountAllocations = false;
      messages.clear();
    };
    messages.reserve(64);
    gCountedAllocations.store(0);
    tCountAllocations = true;
    delete new int(1);  // the counter itself sees allocations
    tCountAllocations = false;
    ASSERT_EQ(gCountedAllocations.exchange(0), 1);

    block(0, false);  // the first block settles what the block work prepares once
    DrainCommands();
    size_t posted = 0;
    int64_t ms = 10;
    for (int round = 0; round < 4; ++round) {
      for (int n = 0; n < note; ++n) {
        messages.push_back(Message(0x90, static_cast<uint8_t>(n), 100, ms));
        block(ms, true);
        ms += 2;
        messages.push_back(Message(0x80, static_cast<uint8_t>(n), 0, ms));
        block(ms, true);
        ms += 2;
        posted += DrainCommands();
      }
      for (int c = 0; c < controller; ++c) {
        messages.push_back(Message(0xB0, static_cast<uint8_t>(c), static_cast<uint8_t>(round * 30 + 10), ms));
        block(ms, true);
        ms += 2;
        posted += DrainCommands();
      }
      // The gesture button: one press (single, after the gap), then two quick ones (double).
      for (int presses : {1, 2}) {
        for (int p = 0; p < presses; ++p) {
          messages.push_back(Message(0x90, 100, 100, ms));
          block(ms, true);
          ms += 20;
          messages.push_back(Message(0x80, 100, 0, ms));
          block(ms, true);
          ms += 20;
        }
        for (int wait = 0; wait < 50; ++wait, ms += 10) block(ms, true);  // timers run out
        posted += DrainCommands();
      }
    }
    EXPECT_EQ(gCountedAllocations.load(), 0);
    EXPECT_GT(posted, 4u * (static_cast<size_t>(note) + static_cast<size_t>(controller)) / 2)
        << "the blocks fired the mappings";
  }
  DestroyUiBuses();
}

}  // namespace
}  // namespace tw
