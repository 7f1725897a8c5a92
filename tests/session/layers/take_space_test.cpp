#include "session/layers/take_space.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "runtime/log.h"

#include "session/layers/midi_take_kit.h"
#include "session/session_test_util.h"
#include "support/allocation_count.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tw {
namespace {

using test::WaitUntil;

// A stereo block whose left channel counts frames from `first` and whose right is the negated
// count.
struct SpaceCountingBlock {
  explicit SpaceCountingBlock(int frames) : left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames)) {}
  const float* const* at(int64_t first) {
    for (size_t i = 0; i < left.size(); ++i) {
      left[i] = static_cast<float>(first + static_cast<int64_t>(i));
      right[i] = -left[i];
    }
    return channels;
  }
  std::vector<float> left, right;
  float* channels[2] = {left.data(), right.data()};
};

const int kStereoMap[2] = {0, 1};

// The first frame of the take whose frame i does not hold input frame i; -1 when all do.
int64_t FirstWrongSpaceFrame(const float* take, int64_t frames) {
  for (int64_t i = 0; i < frames; ++i) {
    if (take[2 * i] != static_cast<float>(i) || take[2 * i + 1] != -static_cast<float>(i)) return i;
  }
  return -1;
}

bool SpaceTestCountsAllocations() {
  const int before = gCountedAllocations.load();
  tCountAllocations = true;
  delete new int(1);
  tCountAllocations = false;
  return gCountedAllocations.load() - before == 1;
}

// A take's start (on the core thread) takes a space the worker made ready: it allocates nothing
// there; what the render copies into the space's ring the worker moves into the space, in order,
// over more than the ring holds; and the space taken is replaced by a ready one.
TEST(TakeSpacesTest, AReadySpaceIsTakenWithoutAllocatingAndItsWorkerDrainsItsRing) {
  TakeSpaces& spaces = TakeSpaces::instance();
  ASSERT_TRUE(WaitUntil([&] { return spaces.ready_spaces() == TakeSpaces::wanted_spaces(); }))
      << "no spaces were made ready";
  ASSERT_TRUE(SpaceTestCountsAllocations()) << "allocations are not counted in this program";

  const int allocations = gCountedAllocations.load();
  tCountAllocations = true;
  TakeSpace* space = spaces.take();
  tCountAllocations = false;
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(gCountedAllocations.load() - allocations, 0) << "taking a ready space allocated";
  EXPECT_GE(space->readyBytes(), TakeSpaces::kReadyBytes);
  EXPECT_GE(space->bytes(), TakeSpaces::kSmallestSpaceBytes);

  constexpr int kBlock = 512;
  constexpr size_t kLead = 2 * kBlock;
  space->begin(2, kLead, kBlock);
  SpaceCountingBlock block(kBlock);
  const int64_t frames = 3 * static_cast<int64_t>(TakeSpace::kRingFloats);  // six rings' worth of stereo
  for (int64_t at = 0; at < frames; at += kBlock) {
    ASSERT_EQ(space->write(block.at(at), kStereoMap, 2, 2, kBlock), static_cast<uint64_t>(kBlock)) << at;
    // Half a ring at a time, so that the ring never fills.
    if ((at / kBlock) % 64 == 63) {
      ASSERT_TRUE(WaitUntil([&] { return space->caught_up(); })) << "the worker did not drain the ring";
    }
  }
  // The last blocks end the take before the worker drained them, more than it backed ahead: the
  // end puts in place what fits the pages it backed, and the worker the rest.
  const int64_t total = frames + static_cast<int64_t>(2 * TakeSpaces::kAheadBytes / (2 * sizeof(float)));
  for (int64_t at = frames; at < total; at += kBlock) {
    ASSERT_EQ(space->write(block.at(at), kStereoMap, 2, 2, kBlock), static_cast<uint64_t>(kBlock)) << at;
  }
  EXPECT_EQ(space->written(), static_cast<uint64_t>(total));
  const TakeSpace::Ending ending = space->end();
  EXPECT_EQ(ending.frames, static_cast<uint64_t>(total));
  EXPECT_EQ(ending.dropped, 0u);
  EXPECT_TRUE(WaitUntil([&] { return space->whole(); })) << "the worker did not put the rest in place";
  EXPECT_EQ(FirstWrongSpaceFrame(space->data() + kLead, total), -1);
  spaces.give_back(space);
  EXPECT_TRUE(WaitUntil([&] { return spaces.ready_spaces() == TakeSpaces::wanted_spaces(); }))
      << "the space taken was not replaced";
}

// While the worker does not drain a ring (here: a space it never handed out), the render copies
// what the ring holds and drops the rest of each block instead of waiting; the take's end leaves
// what does not fit pages the worker backed (here: all of it) for the worker to put in place,
// and the ring still gives the take's last frames.
TEST(TakeSpacesTest, AFullRingDropsTheRestOfABlockAndTheEndPutsEveryHeldFrameInPlace) {
  constexpr size_t kRingBytes = TakeSpace::kRingFloats * sizeof(float);
  platform::PageReservation pages(TakeSpaces::kSmallestSpaceBytes, platform::PageReservation::Access::kReadWrite);
  platform::PageReservation ring(kRingBytes, platform::PageReservation::Access::kReadWrite);
  ASSERT_FALSE(pages.empty());
  ASSERT_FALSE(ring.empty());
  TakeSpace space(std::move(pages), std::move(ring));
  constexpr int kBlock = 1000;  // not a divisor of the ring
  space.begin(2, 0, kBlock);
  SpaceCountingBlock block(kBlock);
  const uint64_t ringFrames = TakeSpace::kRingFloats / 2;
  uint64_t taken = 0;
  bool short_block = false;
  for (int i = 0; i < 200; ++i) {
    const uint64_t n = space.write(block.at(static_cast<int64_t>(taken)), kStereoMap, 2, 2, kBlock);
    short_block = short_block || n < kBlock;
    taken += n;
  }
  EXPECT_TRUE(short_block);
  EXPECT_EQ(taken, ringFrames);
  const TakeSpace::Ending ending = space.end();
  EXPECT_EQ(ending.frames, ringFrames);
  EXPECT_EQ(ending.dropped, 0u);
  EXPECT_TRUE(ending.workerCopying);
  EXPECT_FALSE(space.whole());
  std::vector<float> last(2 * 300);
  ASSERT_TRUE(space.copy_last_frames(ringFrames - 300, ringFrames, last.data()));
  for (size_t i = 0; i < 300; ++i) ASSERT_EQ(last[2 * i], static_cast<float>(ringFrames - 300 + i)) << i;
  EXPECT_FALSE(space.copy_last_frames(ringFrames - 300, ringFrames + 1, last.data()));
}

// Every armed track may start a take on the same bar as the others, however many there are: the
// worker keeps a space and a MIDI take's kit ready for each (at least two), so that as many takes
// start together without allocating, and lets the ones a disarmed track leaves go.
TEST(TakeSpacesTest, EachArmedTrackHasASpaceAndAMidiTakeReady) {
  TakeSpaces& spaces = TakeSpaces::instance();
  const int before = TakeSpaces::wanted_spaces();
  ASSERT_TRUE(SpaceTestCountsAllocations()) << "allocations are not counted in this program";
  for (const int armed : {TakeSpaces::kMinSpares + 3, 40}) {
    SCOPED_TRACE(std::to_string(armed) + " armed tracks");
    TakeSpaces::add_armed_tracks(armed);
    const int wanted = TakeSpaces::wanted_spaces();
    EXPECT_GE(wanted, armed);
    ASSERT_TRUE(WaitUntil([&] {
      return spaces.ready_spaces() == wanted && spaces.ready_midi_kits() == wanted;
    })) << "the worker did not make a take ready for each armed track";
    std::vector<TakeSpace*> taken;
    std::vector<MidiTakeKit*> kits;
    taken.reserve(static_cast<size_t>(wanted));
    kits.reserve(static_cast<size_t>(wanted));
    const uint64_t shortfalls = spaces.space_shortfalls();
    const int allocations = gCountedAllocations.load();
    tCountAllocations = true;
    for (int i = 0; i < wanted; ++i) {
      taken.push_back(spaces.take());
      kits.push_back(spaces.take_midi_kit());
    }
    tCountAllocations = false;
    EXPECT_EQ(gCountedAllocations.load() - allocations, 0) << "takes starting together allocated";
    EXPECT_EQ(spaces.space_shortfalls(), shortfalls);
    for (TakeSpace* space : taken) spaces.give_back(space);
    for (MidiTakeKit* kit : kits) delete kit;
    TakeSpaces::add_armed_tracks(-armed);
    EXPECT_TRUE(WaitUntil([&] {
      return spaces.ready_spaces() == before && spaces.ready_midi_kits() == before;
    })) << "the takes ready for the disarmed tracks were kept";
  }
}

// A scene's takes on more tracks than wait ready (here: more than the 40 armed): each still starts
// with its first pages backed, made where it starts, and one log line names what ran short, not
// one for each take.
TEST(TakeSpacesTest, TakesBeyondTheReadySpacesEachFindTheirFirstPagesBackedAndOneLineNamesTheShortfall) {
  test::SessionTestFolder folder;
  test::LogCapture log;
  TakeSpaces& spaces = TakeSpaces::instance();
  constexpr int kArmed = 40;
  TakeSpaces::add_armed_tracks(kArmed);
  const int wanted = TakeSpaces::wanted_spaces();
  ASSERT_TRUE(WaitUntil([&] { return spaces.ready_spaces() == wanted; }));
  const uint64_t shortfalls = spaces.space_shortfalls();
  std::vector<TakeSpace*> taken;
  // Taken back to back: past the ready ones the takes fall short, and the worker, which makes a
  // space at a time, cannot fill the supply again meanwhile.
  while (spaces.space_shortfalls() < shortfalls + 3 && taken.size() < static_cast<size_t>(wanted) + 64) {
    taken.push_back(spaces.take());
  }
  EXPECT_GE(spaces.space_shortfalls(), shortfalls + 3);
  for (size_t i = 0; i < taken.size(); ++i) {
    ASSERT_NE(taken[i], nullptr) << i;
    EXPECT_GE(taken[i]->readyBytes(), TakeSpaces::kReadyBytes) << i;
    std::memset(taken[i]->data(), static_cast<int>(i), TakeSpaces::kReadyBytes);
  }
  for (TakeSpace* space : taken) spaces.give_back(space);
  TakeSpaces::add_armed_tracks(-kArmed);
  EXPECT_TRUE(WaitUntil([&] { return spaces.ready_spaces() == TakeSpaces::wanted_spaces(); }));
  const std::string text = log.Finish();
  size_t lines = 0;
  for (size_t at = text.find("[DIAG] TakeSpaceShortfall"); at != std::string::npos;
       at = text.find("[DIAG] TakeSpaceShortfall", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;
}


long ThreadMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Forks a child that ends at once, as a library that starts a helper process does, and waits for
// it.
void ForkAndReap() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0) << "fork failed";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// What the core thread writes at every bar stays the process's own across a fork: a fork turns
// every page the process wrote copy-on-write unless it is left out, and then the next write to
// each costs a fault there. Written for a ring's length after a fork, each ring takes a handful of
// faults (the pages of its counters), not one for each of its pages.
TEST(TakeSpacesTest, TheRingsTheCoreWritesStayTheProcesssOwnAcrossAFork) {
  test::SessionTestFolder folder;
  struct Ring {
    const char* name;
    std::function<void()> write;  // a ring's length
  };
  TakeSpaces& spaces = TakeSpaces::instance();
  ASSERT_TRUE(WaitUntil([&] { return spaces.ready_spaces() > 0; })) << "no spaces were made ready";
  TakeSpace* space = spaces.take();
  ASSERT_NE(space, nullptr);
  constexpr int kBlock = 256;
  space->begin(2, 0, kBlock);
  SpaceCountingBlock block(kBlock);
  const std::string text(100, 'x');
  const Ring rings[] = {
      {"a take's capture ring",
       [&] {
         // Written into an empty ring: a ring's length fits however far behind the worker is.
         for (int64_t at = 0; at < static_cast<int64_t>(TakeSpace::kRingFloats / 2); at += kBlock) {
           space->write(block.at(at), kStereoMap, 2, 2, kBlock);
         }
       }},
      {"the log's line ring",
       [&] {
         for (int i = 0; i < 8192; ++i) {
           LogLine(1, "Fork", 1).stream() << text << '\n';
           while (PendingLogLineCount() > 4096) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
       }},
      {"the page's event bus",
       [&] {
         UiEventBusRef bus = AcquireUiEventBus();
         for (uint64_t i = 0; i < kUiBusCapacity; ++i) {
           TempoChanged tempo;
           tempo.bpm = 120.0;
           UiEvent event = UiEvent::From(tempo);
           ASSERT_TRUE(bus->tryPush(event));
           ASSERT_TRUE(bus->tryPop(event));
         }
       }},
  };
  test::LogCapture log;
  CreateUiBuses();
  const auto drained = [&] { return space->caught_up(); };
  // Each ring written once before, so that what follows is what the fork left of them.
  for (const Ring& ring : rings) ring.write();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitUntil(drained)) << "the worker did not drain the ring";
  ForkAndReap();
  ASSERT_FALSE(HasFatalFailure());
  for (const Ring& ring : rings) {
    ASSERT_TRUE(WaitUntil(drained)) << "the worker did not drain the ring";
    const long before = ThreadMinorFaults();
    ring.write();
    // Copy-on-write, a ring would take one for each of its pages: 128 and more.
    EXPECT_LT(ThreadMinorFaults() - before, 16) << ring.name << ": faults when written after a fork";
  }
  space->end();
  spaces.give_back(space);
  DestroyUiBuses();
}

}  // namespace
}  // namespace tw
