/*
 * Checks address ranges that are reserved first and committed later, in whole pages and without
 * moving. A range can be split into two owners or moved to another one, which leaves the source
 * empty. The tests compare the page counts after each step and touch the memory to confirm them.
 */
#include "platform/page_reservation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace tw::platform {
namespace {

TEST(PageReservationTest, CommittingGrowsInPlaceKeepsWhatWasWrittenAndReadsZeroBeyond) {
  const size_t page = PageReservation::page_size();
  // Five bytes short of 16 pages, so the size has to be rounded up to give 16.
  PageReservation r(16 * page - 5);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.reserved(), 16 * page);
  EXPECT_EQ(r.committed(), 0u);
  auto* const p = static_cast<unsigned char*>(r.data());

  ASSERT_TRUE(r.commit(1));
  EXPECT_EQ(r.committed(), page);
  std::memset(p, 0x5a, page);
  // One byte past five pages commits the sixth as well.
  ASSERT_TRUE(r.commit(5 * page + 1));
  EXPECT_EQ(r.committed(), 6 * page);
  EXPECT_EQ(r.data(), p);
  EXPECT_EQ(p[page - 1], 0x5a);
  EXPECT_EQ(p[page], 0);
  EXPECT_EQ(p[6 * page - 1], 0);

  // Past the reservation nothing changes.
  EXPECT_FALSE(r.commit(16 * page + 1));
  EXPECT_EQ(r.committed(), 6 * page);

  // Splitting the end off keeps the start where it is; the end goes on as a reservation of its
  // own, committed where the whole was.
  PageReservation end = r.split_from(3 * page + 1);
  // The split point rounds up to 4 pages. Of 16 reserved and 6 committed pages, r keeps 4 and 4,
  // and the end takes 12 and 2.
  EXPECT_EQ(r.reserved(), 4 * page);
  EXPECT_EQ(r.committed(), 4 * page);
  EXPECT_EQ(r.data(), p);
  EXPECT_EQ(p[0], 0x5a);
  EXPECT_FALSE(r.commit(4 * page + 1));
  EXPECT_EQ(end.data(), p + 4 * page);
  EXPECT_EQ(end.reserved(), 12 * page);
  EXPECT_EQ(end.committed(), 2 * page);
  std::memset(end.data(), 0x11, 2 * page);
  EXPECT_TRUE(end.commit(5 * page));
  // Assigning an empty reservation gives up the end's range; the read that follows shows that r's
  // last page was not released with it.
  end = PageReservation();
  EXPECT_EQ(p[4 * page - 1], 0);
  EXPECT_TRUE(r.split_from(4 * page).empty()) << "nothing lies past the end";

  PageReservation moved(std::move(r));
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.reserved(), 0u);
  EXPECT_EQ(moved.data(), p);
  EXPECT_EQ(moved.committed(), 4 * page);
  // Splitting at 0 hands over the whole range, so the source ends up empty and can commit nothing
  // more.
  const PageReservation all = moved.split_from(0);
  EXPECT_TRUE(moved.empty());
  EXPECT_FALSE(moved.commit(1));
  EXPECT_EQ(all.data(), p);
  EXPECT_EQ(all.reserved(), 4 * page);
}

TEST(PageReservationTest, AReadWriteReservationIsCommittedWholeAndBackedWhereTouched) {
  const size_t page = PageReservation::page_size();
  PageReservation r(8 * page, PageReservation::Access::kReadWrite);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.committed(), 8 * page);
  EXPECT_TRUE(r.commit(8 * page));
  auto* const p = static_cast<unsigned char*>(r.data());
  p[7 * page] = 7;
  EXPECT_EQ(p[page], 0);
  const PageReservation back = r.split_from(2 * page);
  EXPECT_EQ(back.committed(), 6 * page);
  // Page 7 of the whole is page 5 of a part that starts at page 2.
  EXPECT_EQ(static_cast<unsigned char*>(back.data())[5 * page], 7);
}

TEST(PageReservationTest, ARangeTheSystemCannotGiveLeavesItEmpty) {
  EXPECT_TRUE(PageReservation(0).empty());
  // More address space than a 64-bit process has.
  const PageReservation huge(size_t{1} << 62);
  EXPECT_TRUE(huge.empty());
  EXPECT_EQ(huge.reserved(), 0u);
}

}  // namespace
}  // namespace tw::platform
