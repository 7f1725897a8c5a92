// The crossing of texts to the page: batches in order, bounded in texts and bytes, only two in
// flight, each sized to about the same time of the page's work however fast the page is; room for
// a long run's sender only once the page has taken enough, and a text posted while that sender
// waits leaving ahead of what the sender adds when it is called; a document that went away with
// batches in flight does not hold the crossing shut.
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

// Takes every batch that may go at `nowUs`, split into its texts.
std::vector<std::vector<std::string>> TakeAll(Crossing& crossing, int64_t nowUs = 0, bool evenIfFull = false) {
  std::vector<std::vector<std::string>> batches;
  std::string batch;
  while (crossing.takeBatch(batch, kSeparator, nowUs, evenIfFull)) batches.push_back(Split(batch));
  return batches;
}

TEST(WebMessageCrossingTest, BatchesAreBoundedInOrderAndOnlyTwoAreInFlight) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;       // of the texts added, in bytes
    std::vector<size_t> firstTexts;  // per batch that may go at once: how many texts it carries
  };
  const size_t big = Crossing::kBatchBytes;
  const size_t first = Crossing::kFirstBatchTexts;
  const Case cases[] = {
      {"a few texts go in one batch", {10, 10, 10}, {3}},
      {"a long run goes a batch's count at a time, two at once", std::vector<size_t>(50, 10), {first, first}},
      {"a batch ends before the text that would pass its bytes", {big / 2, big / 2, 10}, {1, 2}},
      {"a text larger than a batch goes alone", {10, big * 3, 10}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Crossing crossing;
    std::vector<std::string> added;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      added.push_back(std::to_string(i) + std::string(c.sizes[i] - 1, 'x'));
      crossing.add(added.back());
    }
    std::vector<std::string> crossed;
    const auto batches = TakeAll(crossing);
    ASSERT_EQ(batches.size(), c.firstTexts.size());
    for (size_t b = 0; b < batches.size(); ++b) {
      EXPECT_EQ(batches[b].size(), c.firstTexts[b]) << "batch " << b;
      crossed.insert(crossed.end(), batches[b].begin(), batches[b].end());
    }
    EXPECT_EQ(crossing.inFlight(), batches.size());
    // Each batch the page takes lets one more go, until all have crossed, in order.
    for (int64_t now = 1000; crossing.inFlight() > 0; now += 1000) {
      crossing.batchTaken(crossing.epoch(), now);
      for (const auto& batch : TakeAll(crossing, now)) crossed.insert(crossed.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(crossed, added);
  }
}

// A page that takes each text in `usPerText`, a trip of `tripUs` each way between the processes,
// and a sender that always has more: the batches come to carry about kBatchPageUs of the page's
// time, within their bounds. Measured by the time between takes when the page does not say what
// it spent, by the page's own figure else: a long trip then does not shrink a fast page's batches.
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
    std::deque<Taken> taken;  // the batches in flight
    for (int batches = 0; batches < 60; ++batches) {
      while (crossing.waiting() < 2 * Crossing::kMaxBatchTexts) crossing.add("text");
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
  }
}

TEST(WebMessageCrossingTest, ALongRunsSenderIsCalledWhenThePageTookABatchBehindWhatWasPostedMeanwhile) {
  Crossing crossing;
  const size_t window = Crossing::kBatchesInFlight * Crossing::kFirstBatchTexts;
  EXPECT_EQ(crossing.room(), window);
  // The sender of a long run fills the room; both batches leave.
  for (size_t i = 0; i < window; ++i) crossing.add("run");
  EXPECT_EQ(crossing.room(), 0u);
  EXPECT_EQ(TakeAll(crossing).size(), Crossing::kBatchesInFlight);
  EXPECT_EQ(crossing.room(), 0u) << "the page has taken nothing yet";
  int calls = 0;
  crossing.callWhenRoom([&] {
    ++calls;
    crossing.add("run");
  });
  crossing.add("reply");  // posted while the run waits
  crossing.batchTaken(crossing.epoch() + 1, 1000);
  EXPECT_EQ(calls, 0) << "a batch sent to a document that is gone";
  crossing.batchTaken(crossing.epoch(), 16000);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(TakeAll(crossing, 16000), (std::vector<std::vector<std::string>>{{"reply", "run"}}));
  crossing.batchTaken(crossing.epoch(), 32000);
  EXPECT_EQ(calls, 1) << "called once";

  // The document goes away with batches in flight: their answers never count, the room opens.
  crossing.callWhenRoom([&] { ++calls; });
  const uint64_t gone = crossing.epoch();
  crossing.forgetInFlight();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(crossing.inFlight(), 0u);
  for (int i = 0; i < 3; ++i) crossing.add("next");
  EXPECT_EQ(TakeAll(crossing).size(), 1u);
  crossing.batchTaken(gone, 40000);
  EXPECT_EQ(crossing.inFlight(), 1u);

  // Before a navigation everything waiting goes, however much is in flight.
  for (size_t i = 0; i < 3 * Crossing::kMaxBatchTexts; ++i) crossing.add("before navigating");
  EXPECT_GE(TakeAll(crossing, 40000, true).size(), 3u);
  EXPECT_EQ(crossing.waiting(), 0u);
}

}  // namespace
}  // namespace tw::platform
