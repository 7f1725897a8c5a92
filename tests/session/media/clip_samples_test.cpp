/*
 * Checks ClipSamples in its two storages, a heap vector and a page reservation with a lead in
 * front of the samples. Make builds either one filled with 1, 2, 3 and so on, so a lost, moved or
 * overwritten sample shows up as a wrong number. The first tests cover size changes, growth at the
 * front and the move to the heap. The last one shares the samples with a reader, changes the clip
 * in several ways and checks that the reader's view stays as it was.
 */
#include "session/media/clip_samples.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tw {
namespace {

// Samples 1..n in heap storage, or in a reservation of `reservedFloats` floats behind a lead of
// `lead` floats (the layout a recorded take hands over).
ClipSamples Make(bool reserved, size_t n, size_t lead = 8, size_t reservedFloats = 4096) {
  if (!reserved) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
    return ClipSamples(std::move(v));
  }
  platform::PageReservation pages(reservedFloats * sizeof(float));
  // Commits just the lead and the samples; the rest of the reservation is address space for later
  // growth.
  EXPECT_TRUE(pages.commit((lead + n) * sizeof(float)));
  auto* f = static_cast<float*>(pages.data());
  for (size_t i = 0; i < n; ++i) f[lead + i] = static_cast<float>(i + 1);
  ClipSamples s;
  // The lead and the count are given in floats, not bytes. The pages are moved in, so the samples
  // own them from here on.
  s.adopt(std::move(pages), lead, n);
  return s;
}

bool HoldsOneToN(const ClipSamples& s, size_t n, size_t from = 0) {
  // Checked first, so that a clip that came out too short fails the test instead of being read
  // past its end.
  if (s.size() < from + n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (s[from + i] != static_cast<float>(i + 1)) return false;
  }
  return true;
}

TEST(ClipSamplesTest, ResizeReserveAndClearWorkAsOnAVectorInBothStorages) {
  for (bool reserved : {false, true}) {
    ClipSamples s = Make(reserved, 10);
    EXPECT_EQ(s.in_reservation(), reserved);
    ASSERT_EQ(s.size(), 10u);
    EXPECT_TRUE(HoldsOneToN(s, 10)) << reserved;
    s.resize(4);
    s.resize(7, -1.0f);  // the cut samples come back as the value
    EXPECT_TRUE(HoldsOneToN(s, 4)) << reserved;
    EXPECT_EQ(s[4], -1.0f);
    EXPECT_EQ(s[6], -1.0f);
    s.reserve(100);
    // Taken after reserve, which may move the samples. From here up to 100 samples the address
    // must hold.
    const float* at = s.data();
    s.resize(100);
    EXPECT_EQ(s.data(), at) << "growth within capacity moved the samples";
    EXPECT_EQ(s[99], 0.0f);
    EXPECT_TRUE(HoldsOneToN(s, 4)) << reserved;
    s.clear();
    EXPECT_TRUE(s.empty());
    // Clearing keeps the storage, so recording again needs no new allocation.
    EXPECT_GE(s.capacity(), 100u);
  }
}

TEST(ClipSamplesTest, OnlyAReservationGrowsAtTheFrontAndGivesBackItsSpareWithoutMoving) {
  ClipSamples heap = Make(false, 10);
  EXPECT_TRUE(heap.extend_front(0));
  EXPECT_FALSE(heap.extend_front(1));
  EXPECT_TRUE(heap.take_spare().empty());
  EXPECT_TRUE(HoldsOneToN(heap, 10));

  ClipSamples take = Make(true, 10, 8);
  const float* first = take.data();
  EXPECT_FALSE(take.extend_front(9));  // more than the lead
  // Uses 3 of the 8 lead floats: the start moves back by 3, the size becomes 13 and the old first
  // sample is now at index 3. The refused call before it must have changed nothing.
  ASSERT_TRUE(take.extend_front(3));
  EXPECT_EQ(take.data() + 3, first);
  EXPECT_EQ(take.size(), 13u);
  EXPECT_TRUE(HoldsOneToN(take, 10, 3));
  EXPECT_FALSE(take.take_spare().empty());
  EXPECT_TRUE(take.take_spare().empty()) << "the spare was split off twice";
  EXPECT_TRUE(take.in_reservation());
  EXPECT_EQ(take.data() + 3, first);
  EXPECT_TRUE(HoldsOneToN(take, 10, 3));
}

TEST(ClipSamplesTest, GrowingPastTheReservationMovesTheSamplesToTheHeap) {
  const size_t page = platform::PageReservation::page_size() / sizeof(float);
  // The reservation is exactly one page and 8 floats of it are lead. With 4096-byte pages that is
  // 1024 floats, so 1016 samples still fit, and growing to 1024 forces the move.
  ClipSamples s = Make(true, 10, 8, page);
  s.resize(page - 8);
  EXPECT_TRUE(s.in_reservation());
  s.resize(page);
  EXPECT_FALSE(s.in_reservation());
  ASSERT_EQ(s.size(), page);
  EXPECT_TRUE(HoldsOneToN(s, 10));
  EXPECT_EQ(s[page - 1], 0.0f);

  ClipSamples moved(std::move(s));
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(HoldsOneToN(moved, 10));
}

// A raw pointer carries no length, so the caller has to know that n samples are there.
bool PointsAtOneToN(const float* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != static_cast<float>(i + 1)) return false;
  }
  return true;
}

// A reader (the warp renderer) shares the samples where they lie; whatever the clip does next,
// the reader's samples stay alive and unchanged, and the clip writes only storage of its own.
TEST(ClipSamplesTest, SharedSamplesAreReadInPlaceAndNeverWrittenAgain) {
  struct Change {
    const char* name;
    void (*apply)(ClipSamples&);
    size_t keptByClip;  // leading samples 1..k the clip still holds afterwards
  };
  const Change changes[] = {
      {"cleared and recorded anew",
       [](ClipSamples& s) {
         s.clear();
         EXPECT_TRUE(s.empty());
         s.reserve(20);
         s.resize(20, 9.0f);
       },
       0},
      {"cut", [](ClipSamples& s) { s.resize(5, 9.0f); }, 5},
      {"grown", [](ClipSamples& s) { s.resize(50, 9.0f); }, 10},
      {"reserved", [](ClipSamples& s) { s.reserve(50); }, 10},
      {"not grown at the front",
       [](ClipSamples& s) {
         EXPECT_FALSE(s.extend_front(1));
         s.take_spare();
         s.resize(11);
       },
       10},
      {"given a new take", [](ClipSamples& s) { s = Make(true, 3); }, 3},
      {"gone", [](ClipSamples& s) { s = ClipSamples(); }, 0},
  };
  for (bool reserved : {false, true}) {
    for (const Change& c : changes) {
      SCOPED_TRACE(std::string(c.name) + (reserved ? " (take)" : " (heap)"));
      ClipSamples s = Make(reserved, 10);
      const float* at = s.data();
      const std::shared_ptr<const float> reader = s.share();
      ASSERT_EQ(reader.get(), at) << "the samples were copied";
      EXPECT_EQ(s.share().get(), at);
      // With capacity cut to the size, later growth has to go to new storage and cannot write
      // behind the samples being read.
      EXPECT_EQ(s.capacity(), s.size()) << "no room is left to write into";
      c.apply(s);
      EXPECT_TRUE(PointsAtOneToN(reader.get(), 10));
      EXPECT_TRUE(HoldsOneToN(s, c.keptByClip));
      // Writes through the non-const iterators. If the clip still pointed at the shared storage,
      // the -1 values would show up in the reader's samples below.
      for (float& v : s) v = -1.0f;  // the clip's writer writes what it now holds
      EXPECT_TRUE(PointsAtOneToN(reader.get(), 10));
    }
  }
  // Without samples there is nothing to keep alive, so share gives null.
  EXPECT_EQ(ClipSamples().share(), nullptr);
}

}  // namespace
}  // namespace tw
