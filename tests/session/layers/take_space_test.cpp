#include "session/layers/take_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "session/layers/midi_take_kit.h"
#include "support/allocation_count.h"
#include "support/wait_until.h"

namespace tw {
namespace {

using test::WaitUntil;

// A take's start (on the core thread) takes a space the worker made ready: it allocates nothing
// there and finds the pages of its first chunks backed; the pages it asks for next are backed by
// the worker, and the spaces taken are replaced by ready ones.
TEST(TakeSpacesTest, AReadySpaceIsTakenWithoutAllocatingAndTheWorkerBacksWhatItAsksFor) {
  TakeSpaces& spaces = TakeSpaces::instance();
  ASSERT_TRUE(WaitUntil([&] { return spaces.ready_spaces() == TakeSpaces::wanted_spaces(); }))
      << "no spaces were made ready";
  gCountedAllocations.store(0);
  tCountAllocations = true;
  delete new int(1);  // the counter itself sees allocations
  tCountAllocations = false;
  ASSERT_EQ(gCountedAllocations.exchange(0), 1) << "allocations are not counted in this program";

  tCountAllocations = true;
  TakeSpace* space = spaces.take();
  tCountAllocations = false;
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(gCountedAllocations.load(), 0) << "taking a ready space allocated";
  EXPECT_GE(space->readyBytes(), TakeSpaces::kReadyBytes);
  EXPECT_GE(space->bytes(), TakeSpaces::kSmallestSpaceBytes);

  const size_t asked = space->readyBytes() + (size_t{3} << 20) + 100;
  space->want(asked);
  ASSERT_TRUE(WaitUntil([&] { return space->caught_up(); })) << "the worker did not back the pages asked for";
  EXPECT_GE(space->readyBytes(), asked);
  std::memset(space->data(), 0x3c, asked);
  spaces.give_back(space);
  EXPECT_TRUE(WaitUntil([&] { return spaces.ready_spaces() == TakeSpaces::wanted_spaces(); }))
      << "the space taken was not replaced";
}

// Every armed track may start a take on the same bar as the others: the worker keeps a space and
// a MIDI take's kit ready for each (at least two), so that as many takes start together without
// allocating, and lets the ones a disarmed track leaves go.
TEST(TakeSpacesTest, EachArmedTrackHasASpaceAndAMidiTakeReady) {
  TakeSpaces& spaces = TakeSpaces::instance();
  const int before = TakeSpaces::wanted_spaces();
  for (const int armed : {TakeSpaces::kMinSpares + 3, TakeSpaces::kMaxSpares + 4}) {
    SCOPED_TRACE(std::to_string(armed) + " armed tracks");
    TakeSpaces::add_armed_tracks(armed);
    const int wanted = TakeSpaces::wanted_spaces();
    EXPECT_GE(wanted, std::min(armed, TakeSpaces::kMaxSpares));
    EXPECT_LE(wanted, TakeSpaces::kMaxSpares);
    ASSERT_TRUE(WaitUntil([&] {
      return spaces.ready_spaces() == wanted && spaces.ready_midi_kits() == wanted;
    })) << "the worker did not make a take ready for each armed track";
    std::vector<TakeSpace*> taken;
    std::vector<MidiTakeKit*> kits;
    taken.reserve(static_cast<size_t>(wanted));
    kits.reserve(static_cast<size_t>(wanted));
    const int allocations = gCountedAllocations.load();
    tCountAllocations = true;
    for (int i = 0; i < wanted; ++i) {
      taken.push_back(spaces.take());
      kits.push_back(spaces.take_midi_kit());
    }
    tCountAllocations = false;
    EXPECT_EQ(gCountedAllocations.load() - allocations, 0) << "takes starting together allocated";
    for (TakeSpace* space : taken) spaces.give_back(space);
    for (MidiTakeKit* kit : kits) delete kit;
    TakeSpaces::add_armed_tracks(-armed);
    EXPECT_TRUE(WaitUntil([&] {
      return spaces.ready_spaces() == before && spaces.ready_midi_kits() == before;
    })) << "the takes ready for the disarmed tracks were kept";
  }
}

// Takes that start together (a scene recorded on several tracks) take more spaces than wait
// ready: each still starts with the pages of its first chunks backed.
TEST(TakeSpacesTest, TakesStartingTogetherEachFindTheirFirstPagesBacked) {
  TakeSpaces& spaces = TakeSpaces::instance();
  std::vector<TakeSpace*> taken;
  for (int i = 0; i < TakeSpaces::wanted_spaces() + 2; ++i) {
    taken.push_back(spaces.take());
    ASSERT_NE(taken.back(), nullptr) << i;
    EXPECT_GE(taken.back()->readyBytes(), TakeSpaces::kReadyBytes) << i;
    std::memset(taken.back()->data(), i, TakeSpaces::kReadyBytes);
  }
  for (TakeSpace* space : taken) spaces.give_back(space);
  EXPECT_TRUE(WaitUntil([&] { return spaces.ready_spaces() == TakeSpaces::wanted_spaces(); }));
}

}  // namespace
}  // namespace tw
