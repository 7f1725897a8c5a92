/*
 * Checks how a clip's event list is replaced, directly or through a pending slot that the engine
 * takes over later. set_events changes the playing list at once, while set_pending_events leaves
 * it alone until apply_pending succeeds. Readers going through get_events see the pending list
 * first, so they can be ahead of what is playing.
 */
#include "session/media/midi_clip.h"

#include <gtest/gtest.h>

#include <thread>

#include "session/session_test_util.h"

namespace tw {
namespace {

using test::Ev;

TEST(MidiClipTest, SetEventsClampsToTheLengthAndSortsCanonically) {
  MidiClip clip;
  std::vector<MidiEvent> events = {Ev(0x90, 60, 100, 50000), Ev(0xB0, 1, 2, 10), Ev(0x90, 62, 1, 10),
                                   Ev(0x81, 62, 0, 10), Ev(0x80, 62, 0, 10), Ev(0x80, 62, 0, 10)};
  MidiClip::set_events(&clip, events, 48000);
  ASSERT_EQ(clip.events.size(), 6u);
  EXPECT_EQ(clip.events[0].status, 0x80);
  EXPECT_EQ(clip.events[1].status, 0x80);  // identical events both kept
  EXPECT_EQ(clip.events[2].status, 0x81);
  EXPECT_EQ(clip.events[3].status, 0x90);
  EXPECT_EQ(clip.events[4].status, 0xB0);
  EXPECT_EQ(clip.events[5].sampleOffset, 47999u);
  EXPECT_EQ(clip.lengthSamples, 48000u);
  // Index 5 held an event at offset 10 before the call, so the caller's list was sorted as well as
  // clamped.
  EXPECT_EQ(events[5].sampleOffset, 47999u);  // the caller's list was clamped in place

  std::vector<MidiEvent> unclamped = {Ev(0x90, 60, 100, 50000)};
  // A length of zero turns clamping off.
  MidiClip::set_events(&clip, unclamped, 0);
  EXPECT_EQ(clip.events[0].sampleOffset, 50000u);
}

TEST(MidiClipTest, PendingListIsSeenByReadersAndTakenOverAtTheNextBlock) {
  MidiClip clip;
  std::vector<MidiEvent> first = {Ev(0x90, 60, 1, 0)};
  MidiClip::set_events(&clip, first, 100);
  std::vector<MidiEvent> a = {Ev(0x90, 61, 1, 0)};
  std::vector<MidiEvent> b = {Ev(0x90, 62, 1, 0), Ev(0x80, 62, 0, 5)};
  MidiClip::set_pending_events(&clip, a, 200);
  MidiClip::set_pending_events(&clip, b, 300);
  // The lists are swapped: b went in with two events and comes out holding the single event of a.
  EXPECT_EQ(b.size(), 1u);  // got the previous pending list back
  std::vector<MidiEvent> out;
  uint32_t len = 0;
  MidiClip::get_events(&clip, out, len);
  EXPECT_EQ(len, 300u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data1, 62);
  EXPECT_EQ(clip.events[0].data1, 60);  // the engine still plays the old list
  EXPECT_TRUE(MidiClip::apply_pending(&clip));
  EXPECT_EQ(clip.lengthSamples, 300u);
  EXPECT_EQ(clip.events.size(), 2u);
  EXPECT_FALSE(MidiClip::apply_pending(&clip));
}

TEST(MidiClipTest, ApplyPendingNeverWaitsForABusyMutex) {
  MidiClip clip;
  std::vector<MidiEvent> a = {Ev(0x90, 61, 1, 0)};
  MidiClip::set_pending_events(&clip, a, 10);
  {
    std::lock_guard held(clip.mutex);
    // Starts true so that false can only come from the call. A second thread is needed because
    // trying a non-recursive mutex its own thread already holds is undefined; if apply_pending
    // waited, join would never return.
    bool applied = true;
    std::thread engine([&] { applied = MidiClip::apply_pending(&clip); });
    engine.join();
    EXPECT_FALSE(applied);
    // The update stays queued after the failed attempt, so the next call can still apply it.
    EXPECT_TRUE(clip.pendingValid);
  }
  EXPECT_TRUE(MidiClip::apply_pending(&clip));
}

TEST(MidiClipTest, NullClipIsIgnored) {
  std::vector<MidiEvent> e = {Ev(0x90, 1, 1, 0)};
  MidiClip::set_events(nullptr, e, 10);
  MidiClip::set_pending_events(nullptr, e, 10);
  EXPECT_FALSE(MidiClip::apply_pending(nullptr));
  uint32_t len = 7;
  MidiClip::get_events(nullptr, e, len);
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(len, 0u);
}

}  // namespace
}  // namespace tw
