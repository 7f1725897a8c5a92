// The crossing of texts to the page: everything waiting leaves at once, in batches in order,
// bounded in texts and bytes, each sized to about the same time of the page's work however fast
// the page is; marks that count what the page has taken, and a sender waiting for its text called
// once the page has taken it, however much was posted behind it; a document that went away with
// batches on their way counts them taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/web_message_crossing.h"

namespace tw::platform {
namespace {

using Crossing = WebMessageCrossing;
constexpr char kSeparator = '|';

std::vector<std::string> Split(const std::string& batch) {
  std::vector<std::string> texts;
  size_t from = 0;
  for (size_t at = batch.find(kSeparator); at != std::string::npos; at = batch.find(kSeparator, from)) {
    texts.push_back(batch.substr(from, at - from));
    from = at + 1;
  }
  texts.push_back(batch.substr(from));
  return texts;
}

// Takes every batch waiting at `nowUs`, split into its texts.
std::vector<std::vector<std::string>> TakeAll(Crossing& crossing, int64_t nowUs = 0) {
  std::vector<std::vector<std::string>> batches;
  std::string batch;
  while (crossing.takeBatch(batch, kSeparator, nowUs)) batches.push_back(Split(batch));
  return batches;
}

TEST(WebMessageCrossingTest, EverythingWaitingLeavesAtOnceInBoundedBatchesInOrder) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;   // of the texts added, in bytes
    std::vector<size_t> texts;  // per batch: how many texts it carries
  };
  const size_t big = Crossing::kBatchBytes;
  const size_t first = Crossing::kFirstBatchTexts;
  const Case cases[] = {
      {"a few texts go in one batch", {10, 10, 10}, {3}},
      {"a long run goes a batch's count at a time", std::vector<size_t>(50, 10), {first, first, first, 2}},
      {"a batch ends before the text that would pass its bytes", {big / 2, big / 2, 10}, {1, 2}},
      {"a text larger than a batch goes alone", {10, big * 3, 10}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Crossing crossing;
    std::vector<std::string> added;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      added.push_back(std::to_string(i) + std::string(c.sizes[i] - 1, 'x'));
      EXPECT_EQ(crossing.add(added.back()), i + 1) << "marks count the texts";
    }
    std::vector<std::string> crossed;
    const auto batches = TakeAll(crossing);
    ASSERT_EQ(batches.size(), c.texts.size());
    for (size_t b = 0; b < batches.size(); ++b) {
      EXPECT_EQ(batches[b].size(), c.texts[b]) << "batch " << b;
      crossed.insert(crossed.end(), batches[b].begin(), batches[b].end());
    }
    EXPECT_EQ(crossed, added);
    EXPECT_EQ(crossing.waiting(), 0u);
    // The page takes them in order; the taken mark follows.
    crossing.batchTaken(crossing.epoch(), 1000);
    EXPECT_EQ(crossing.takenMark(), c.texts[0]);
    for (int64_t now = 2000; crossing.inFlight() > 0; now += 1000) crossing.batchTaken(crossing.epoch(), now);
    EXPECT_EQ(crossing.takenMark(), added.size());
  }
}

// A page that takes each text in `usPerText`, a trip of `tripUs` each way between the processes,
// and a long run's sender that keeps its window on the way: the batches come to carry about
// kBatchPageUs of the page's time, within their bounds. Measured by the time between takes when
// the page does not say what it spent, by the page's own figure else: a long trip then does not
// shrink a fast page's batches.
TEST(WebMessageCrossingTest, ABatchCarriesAboutTheSameTimeOfThePagesWorkHoweverFastThePageIs) {
  struct Case {
    double usPerText;
    size_t texts;  // per batch, once the pace is known
    int64_t tripUs = 0;
    bool pageSays = false;
  };
  const Case cases[] = {
      {1000, 16},
      {50, 320},
      {4000, 4},
      {20000, Crossing::kMinBatchTexts},
      {2, Crossing::kMaxBatchTexts},
      {2, Crossing::kMaxBatchTexts, 20000, true},
      {1000, 16, 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.usPerText << " us a text, trip " << c.tripUs);
    Crossing crossing;
    int64_t now = 0;
    int64_t pageFreeUs = 0;
    struct Taken {
      int64_t atUs;  // when the host hears the page is done with the batch
      double pageUs;
    };
    std::deque<Taken> taken;  // the batches on their way
    for (int batches = 0; batches < 60; ++batches) {
      while (crossing.postedMark() - crossing.takenMark() < crossing.runWindow()) crossing.add("text");
      std::string batch;
      while (crossing.takeBatch(batch, kSeparator, now)) {
        const double pageUs = static_cast<double>(Split(batch).size()) * c.usPerText;
        pageFreeUs = std::max(now + c.tripUs, pageFreeUs) + static_cast<int64_t>(pageUs);
        taken.push_back({pageFreeUs + c.tripUs, c.pageSays ? pageUs : -1});
      }
      now = taken.front().atUs;
      crossing.batchTaken(crossing.epoch(), now, taken.front().pageUs);
      taken.pop_front();
    }
    const auto texts = static_cast<double>(crossing.batchTexts());
    EXPECT_NEAR(texts, static_cast<double>(c.texts), 0.02 * static_cast<double>(c.texts) + 1);
    EXPECT_EQ(crossing.runWindow(), Crossing::kRunBatches * crossing.batchTexts());
  }
}

// A sender waiting for the page to take its text is called once the page has, whatever was posted
// behind it; a waiter kept for a text the page already took is called by the check at the end of
// a turn; a batch sent to a document that is gone never counts, and the texts on their way to it
// count as taken.
TEST(WebMessageCrossingTest, ASenderWaitingForItsTextIsCalledOnceThePageTookItWhateverWaitsBehind) {
  Crossing crossing;
  int calls = 0;
  for (int i = 0; i < 3; ++i) crossing.add("run");
  const uint64_t runMark = crossing.postedMark();
  EXPECT_EQ(TakeAll(crossing).size(), 1u);
  crossing.callWhenTaken(runMark, [&] {
    ++calls;
    crossing.add("run");
  });
  for (int i = 0; i < 100; ++i) crossing.add("posted behind");
  EXPECT_EQ(TakeAll(crossing).size(), 7u) << "sent at once, in batches of the first count";
  crossing.batchTaken(crossing.epoch() + 1, 1000);
  EXPECT_EQ(calls, 0) << "a batch sent to a document that is gone";
  EXPECT_EQ(crossing.takenMark(), 0u);
  crossing.batchTaken(crossing.epoch(), 2000);
  EXPECT_EQ(crossing.takenMark(), runMark);
  EXPECT_EQ(calls, 1) << "called with 100 texts still on their way behind its own";
  EXPECT_EQ(crossing.postedMark(), runMark + 101);
  crossing.batchTaken(crossing.epoch(), 3000);
  EXPECT_EQ(calls, 1) << "called once";

  // Kept for a text taken before it asked: no take calls it, the end of the turn does.
  crossing.callWhenTaken(runMark, [&] { ++calls; });
  EXPECT_TRUE(crossing.callWaiterIfTaken());
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(crossing.callWaiterIfTaken());

  // The document goes away with batches on their way: their texts are taken, the waiter called.
  crossing.callWhenTaken(crossing.postedMark(), [&] { ++calls; });
  const uint64_t gone = crossing.epoch();
  crossing.forgetInFlight();
  EXPECT_EQ(calls, 2) << "its text has not crossed yet";
  EXPECT_EQ(TakeAll(crossing).size(), 1u);
  crossing.forgetInFlight();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(crossing.takenMark(), crossing.postedMark());
  EXPECT_EQ(crossing.inFlight(), 0u);
  crossing.add("next");
  EXPECT_EQ(TakeAll(crossing).size(), 1u);
  crossing.batchTaken(gone, 4000);
  EXPECT_EQ(crossing.inFlight(), 1u);
}

}  // namespace
}  // namespace tw::platform
