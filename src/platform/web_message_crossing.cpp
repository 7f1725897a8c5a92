#include "platform/web_message_crossing.h"

#include <algorithm>
#include <utility>

namespace tw::platform {

uint64_t WebMessageCrossing::add(std::string text) {
  waiting_.push_back(std::move(text));
  return ++posted_;
}

size_t WebMessageCrossing::batchTexts() const {
  return static_cast<size_t>(std::clamp(kBatchPageUs / usPerText_, static_cast<double>(kMinBatchTexts),
                                        static_cast<double>(kMaxBatchTexts)));
}

bool WebMessageCrossing::takeBatch(std::string& batch, char separator, int64_t nowUs) {
  if (waiting_.empty()) {
    return false;
  }
  const size_t limit = batchTexts();
  batch.clear();
  size_t texts = 0;
  while (!waiting_.empty() && texts < limit) {
    const std::string& text = waiting_.front();
    if (texts > 0 && batch.size() + 1 + text.size() > kBatchBytes) {
      break;
    }
    if (texts > 0) {
      batch.push_back(separator);
    }
    batch += text;
    waiting_.pop_front();
    ++texts;
  }
  sent_ += texts;
  inFlight_.push_back({texts, nowUs, sent_});
  return true;
}

void WebMessageCrossing::batchTaken(uint64_t epoch, int64_t nowUs, double pageUs) {
  if (epoch != epoch_ || inFlight_.empty()) {
    return;
  }
  const Sent sent = inFlight_.front();
  inFlight_.pop_front();
  taken_ = sent.lastMark;
  if (pageUs < 0) {
    // Without the page's figure: it began on this batch when the batch was sent or when it had
    // taken the one before, whichever came later, and spent the time since on it.
    pageUs = static_cast<double>(nowUs - std::max(sent.atUs, lastTakenUs_));
  }
  lastTakenUs_ = nowUs;
  const auto texts = static_cast<double>(sent.texts);
  const double weight = texts / (texts + kPaceTexts);
  usPerText_ += weight * (std::max(pageUs, 1.0) / texts - usPerText_);
  callWaiterIfTaken();
}

void WebMessageCrossing::forgetInFlight() {
  ++epoch_;
  inFlight_.clear();
  taken_ = sent_;
  usPerText_ = kBatchPageUs / kFirstBatchTexts;
  callWaiterIfTaken();
}

void WebMessageCrossing::callWhenTaken(uint64_t mark, std::function<void()> fn) {
  waiter_ = std::move(fn);
  waiterMark_ = mark;
}

bool WebMessageCrossing::callWaiterIfTaken() {
  if (!waiter_ || taken_ < waiterMark_) {
    return false;
  }
  // Taken out first: the waiter may post, and may ask to be called again.
  std::function<void()> waiter = std::move(waiter_);
  waiter_ = nullptr;
  waiter();
  return true;
}

void WebMessageCrossing::clear() {
  waiting_.clear();
  sent_ = posted_;
  waiter_ = nullptr;
  forgetInFlight();
}

}  // namespace tw::platform
