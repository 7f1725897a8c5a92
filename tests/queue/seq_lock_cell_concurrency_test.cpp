// Race tests of SeqLockCell: one writer, several readers that must never see a torn value. Run
// under ThreadSanitizer as well as under the address sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "queue/seq_lock_cell.h"
#include "support/seq_lock_cell_test_access.h"

namespace tw {
namespace {

// Wider than one word and with a padded tail, so that a torn copy shows in some field.
struct Stamp {
  uint64_t serial = 0;
  double half = 0.0;
  uint32_t spread[5] = {0, 1, 2, 3, 4};
  bool odd = false;
};

Stamp StampOf(uint64_t n) {
  Stamp s;
  s.serial = n;
  s.half = static_cast<double>(n) * 0.5;
  for (uint32_t k = 0; k < 5; ++k) s.spread[k] = static_cast<uint32_t>(n) + k;
  s.odd = (n & 1u) != 0;
  return s;
}

bool Consistent(const Stamp& s) {
  if (s.half != static_cast<double>(s.serial) * 0.5 || s.odd != ((s.serial & 1u) != 0)) return false;
  for (uint32_t k = 0; k < 5; ++k) {
    if (s.spread[k] != static_cast<uint32_t>(s.serial) + k) return false;
  }
  return true;
}

TEST(SeqLockCellRaceTest, ReadersSeeWholeWritesInOrder) {
  constexpr uint64_t kWrites = 200000;
  constexpr int kReaders = 3;
  SeqLockCell<Stamp> cell{StampOf(0)};
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::vector<uint64_t> reads(kReaders, 0);
  std::vector<int> faults(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      uint64_t last = 0;
      while (!done.load(std::memory_order_acquire)) {
        Stamp s;
        uint64_t sequence = 1;
        if (!cell.read(s, 64, &sequence)) continue;
        if (++reads[r] == 1) started.fetch_add(1, std::memory_order_release);
        // The n-th write stores serial n and leaves the counter at 2n; serials never go back.
        if (!Consistent(s) || sequence != 2 * s.serial || s.serial < last) ++faults[r];
        last = s.serial;
      }
    });
  }
  // Every reader is reading before the writes begin, so they all meet writes in progress.
  while (started.load(std::memory_order_acquire) < kReaders) std::this_thread::yield();
  for (uint64_t n = 1; n <= kWrites; ++n) cell.write(StampOf(n));
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();

  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(faults[r], 0) << "reader " << r;
    EXPECT_GT(reads[r], 0u) << "reader " << r;
  }
  Stamp final;
  ASSERT_TRUE(cell.read(final, 1));
  EXPECT_EQ(final.serial, kWrites);
  EXPECT_EQ(cell.sequence(), 2 * kWrites);
}

// A reader never waits: facing a write that never ends it gives up after its attempts and
// leaves its output alone.
TEST(SeqLockCellRaceTest, ReaderGivesUpOnAWriteInProgress) {
  SeqLockCell<Stamp> cell{StampOf(7)};
  Stamp s;
  uint64_t sequence = 99;
  ASSERT_TRUE(cell.read(s, 1, &sequence));
  EXPECT_TRUE(Consistent(s));
  EXPECT_EQ(s.serial, 7u);
  EXPECT_EQ(sequence, 0u);

  SeqLockCellTestAccess::open_write_forever(cell);
  Stamp untouched = StampOf(3);
  std::thread reader([&] { EXPECT_FALSE(cell.read(untouched, 1000, &sequence)); });
  reader.join();
  EXPECT_EQ(untouched.serial, 3u);
  EXPECT_EQ(sequence, 0u);
}

}  // namespace
}  // namespace tw
