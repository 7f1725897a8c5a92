// Race tests of SnapshotCell: readers never wait, never see a value being rewritten or freed,
// and never free one; the writer never waits for a reader. Run under ThreadSanitizer as well as
// under the address sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/snapshot_cell.h"
#include "support/snapshot_cell_test_access.h"

namespace tw {
namespace {

// Where each value was freed.
class FreeLedger {
 public:
  void note(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    freedOn_[n] = std::this_thread::get_id();
  }
  std::set<int> freed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<int> out;
    for (const auto& [n, thread] : freedOn_) out.insert(n);
    return out;
  }
  // The values freed on a thread other than `writer`.
  std::set<int> freedOffThread(std::thread::id writer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<int> out;
    for (const auto& [n, thread] : freedOn_) {
      if (thread != writer) out.insert(n);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, std::thread::id> freedOn_;
};

// A value that notes where it is freed and shows a torn or freed read in its check word.
struct Tagged {
  Tagged(int value, FreeLedger* l) : n(value), check(Check(value)), ledger(l) {}
  ~Tagged() {
    check = 0;
    if (ledger) ledger->note(n);
  }
  static uint64_t Check(int value) { return static_cast<uint64_t>(value) * 0x9E3779B97F4A7C15ull + 1; }
  bool whole() const { return check == Check(n); }
  int n;
  uint64_t check;
  FreeLedger* ledger;
};

// A thread that runs the closures it is handed, one at a time, each to its end before run()
// returns: a test plays an interleaving of two threads step by step.
class Actor {
 public:
  Actor() : thread_([this] { loop_(); }) {}
  ~Actor() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  void run(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = std::move(fn);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !job_; });
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop_() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || job_; });
      if (job_) {
        job_();
        job_ = nullptr;
        cv_.notify_all();
      } else if (quit_) {
        return;
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool quit_ = false;
  std::thread thread_;
};

// Reader steps run on the reader's thread (the render), writer steps on the writer's.
enum class Op {
  kTake,     // reader: load() and keep the handle; `value` is what it must see
  kDrop,     // reader: let the handle go
  kPin,      // reader: stop right after pinning the published slot
  kUnpin,    // reader: go on (and out) from there
  kPublish,  // writer: publish `value`
  kStage,    // writer: fill a slot with `value` and stop before publishing it
  kCommit,   // writer: publish the staged slot
  kReclaim,  // writer: free what readers let go
  kRelease,  // writer: let go of the values only unpublished slots hold
};

struct Step {
  Op op;
  int value;
  std::set<int> freed;  // the values freed once the step is done
};

struct Interleaving {
  const char* what;
  std::vector<Step> steps;
  size_t slots;  // the slots the cell made
};

TEST(SnapshotCellTest, WhatTheReaderLetGoIsFreedByTheWriterAndNeitherWaits) {
  const Interleaving cases[] = {
      {"a value let go after the next publication is freed by the one after",
       {{Op::kTake, 0, {}}, {Op::kPublish, 1, {}}, {Op::kDrop, 0, {}}, {Op::kPublish, 2, {0}}},
       2},
      {"a value held across publications is freed by the writer once its reader let it go",
       {{Op::kTake, 0, {}},
        {Op::kPublish, 1, {}},
        {Op::kPublish, 2, {}},
        {Op::kPublish, 3, {1}},
        {Op::kDrop, 0, {1}},
        {Op::kReclaim, 0, {0, 1}}},
       2},
      {"a reader stopped after its pin keeps its slot; the writer takes another and never waits",
       {{Op::kPin, 0, {}},
        {Op::kPublish, 1, {}},
        {Op::kPublish, 2, {}},
        {Op::kPublish, 3, {1}},
        {Op::kUnpin, 0, {1}},
        {Op::kTake, 3, {1}},
        {Op::kPublish, 4, {0, 1}},
        {Op::kPublish, 5, {0, 1}},
        {Op::kDrop, 0, {0, 1}},
        {Op::kReclaim, 0, {0, 1, 3}}},
       3},
      {"a writer stopped between filling a slot and publishing it leaves readers the published value",
       {{Op::kStage, 1, {}},
        {Op::kTake, 0, {}},
        {Op::kDrop, 0, {}},
        {Op::kCommit, 0, {}},
        {Op::kTake, 1, {}},
        {Op::kDrop, 0, {}},
        {Op::kPublish, 2, {0}},
        {Op::kPublish, 3, {0, 1}}},
       2},
      {"a value published over that nobody holds is let go at once",
       {{Op::kPublish, 1, {}}, {Op::kRelease, 0, {0}}, {Op::kTake, 1, {0}}, {Op::kDrop, 0, {0}}},
       2},
      {"a value published over that a reader holds is freed once the reader let it go",
       {{Op::kTake, 0, {}}, {Op::kPublish, 1, {}}, {Op::kRelease, 0, {}}, {Op::kDrop, 0, {}}, {Op::kReclaim, 0, {0}}},
       2},
      {"a reader stopped after its pin keeps the value of the slot it pinned",
       {{Op::kPin, 0, {}}, {Op::kPublish, 1, {}}, {Op::kRelease, 0, {}}, {Op::kUnpin, 0, {}}, {Op::kRelease, 0, {0}}},
       2},
  };
  for (const Interleaving& c : cases) {
    SCOPED_TRACE(c.what);
    FreeLedger ledger;
    Actor render;
    Actor writer;
    auto cell = std::make_unique<SnapshotCell<Tagged>>(std::make_shared<const Tagged>(0, &ledger));
    std::shared_ptr<const Tagged> held;
    void* pinned = nullptr;
    void* staged = nullptr;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.op) {
        case Op::kTake:
          render.run([&] { held = cell->load(); });
          ASSERT_NE(held, nullptr);
          EXPECT_EQ(held->n, step.value);
          break;
        case Op::kDrop:
          render.run([&] { held.reset(); });
          break;
        case Op::kPin:
          render.run([&] { pinned = SnapshotCellTestAccess::pin(*cell); });
          break;
        case Op::kUnpin:
          render.run([&] { SnapshotCellTestAccess::unpin(*cell, pinned); });
          break;
        case Op::kPublish:
          writer.run([&] { cell->publish(std::make_shared<const Tagged>(step.value, &ledger)); });
          break;
        case Op::kStage:
          writer.run([&] { staged = SnapshotCellTestAccess::stage(*cell, std::make_shared<const Tagged>(step.value, &ledger)); });
          break;
        case Op::kCommit:
          writer.run([&] { SnapshotCellTestAccess::commit(*cell, staged); });
          break;
        case Op::kReclaim:
          writer.run([&] { cell->reclaim(); });
          break;
        case Op::kRelease:
          writer.run([&] { cell->releaseSpares(); });
          break;
      }
      EXPECT_EQ(ledger.freed(), step.freed);
    }
    EXPECT_EQ(cell->slotCount(), c.slots);
    EXPECT_EQ(ledger.freedOffThread(writer.id()), std::set<int>{}) << "freed off the writer's thread";
    cell.reset();
  }
}

// Values that others keep for long (a plug-in's holders keep the links its owner cell
// publishes), published in turn over and over, each with an empty value between: the cell keeps
// each retired value once, so its retired list stays as small as the values kept, and frees none
// while they are kept elsewhere.
TEST(SnapshotCellRaceTest, AValueKeptElsewhereIsRetiredOnceHoweverOftenItIsPublished) {
  FreeLedger ledger;
  const auto a = std::make_shared<const Tagged>(1, &ledger);
  const auto b = std::make_shared<const Tagged>(2, &ledger);
  SnapshotCell<Tagged> cell{a};
  for (int i = 0; i < 1000; ++i) {
    cell.publish(nullptr);
    cell.publish(i % 2 == 0 ? b : a);
  }
  cell.publish(nullptr);
  EXPECT_LE(cell.reclaim(), 2u) << "a retired value is kept more than once";
  EXPECT_EQ(ledger.freed(), std::set<int>{});
  EXPECT_EQ(cell.load(), nullptr);
}

TEST(SnapshotCellRaceTest, ReadersSeeWholeValuesAndNeverFreeOne) {
  constexpr int kPublications = 40000;
  constexpr int kReaders = 3;
  FreeLedger ledger;
  SnapshotCell<Tagged> cell{std::make_shared<const Tagged>(0, &ledger)};
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::vector<int> faults(kReaders, 0);
  std::vector<uint64_t> loads(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      // Each reader keeps its last few values, so some outlive several publications.
      std::shared_ptr<const Tagged> kept[4];
      int last = 0;
      while (!done.load(std::memory_order_acquire)) {
        std::shared_ptr<const Tagged> v = cell.load();
        if (++loads[r] == 1) started.fetch_add(1, std::memory_order_release);
        if (!v || !v->whole() || v->n < last) ++faults[r];
        last = v ? v->n : last;
        kept[loads[r] % 4] = std::move(v);
      }
    });
  }
  while (started.load(std::memory_order_acquire) < kReaders) std::this_thread::yield();
  std::thread::id writer = std::this_thread::get_id();
  for (int n = 1; n <= kPublications; ++n) cell.publish(std::make_shared<const Tagged>(n, &ledger));
  done.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
  cell.reclaim();

  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(faults[r], 0) << "reader " << r;
    EXPECT_GT(loads[r], 0u) << "reader " << r;
  }
  EXPECT_EQ(ledger.freedOffThread(writer), std::set<int>{}) << "a reader freed a value";
  // All but the values still in the cell's slots are freed.
  EXPECT_GE(ledger.freed().size(), static_cast<size_t>(kPublications + 1 - cell.slotCount()));
  EXPECT_EQ(cell.load()->n, kPublications);
}

}  // namespace
}  // namespace tw
