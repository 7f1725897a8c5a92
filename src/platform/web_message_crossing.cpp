#include "platform/web_message_crossing.h"

#include <algorithm>
#include <utility>

namespace tw::platform {

void WebMessageCrossing::add(std::string text) { waiting_.push_back(std::move(text)); }

size_t WebMessageCrossing::batchTexts() const {
  return static_cast<size_t>(std::clamp(kBatchPageUs / usPerText_, static_cast<double>(kMinBatchTexts),
                                        static_cast<double>(kMaxBatchTexts)));
}

bool WebMessageCrossing::takeBatch(std::string& batch, char separator, int64_t nowUs, bool evenIfFull) {
  if (waiting_.empty() || (!evenIfFull && inFlight_.size() >= kBatchesInFlight)) {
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
  inFlight_.push_back({texts, nowUs});
  return true;
}

void WebMessageCrossing::batchTaken(uint64_t epoch, int64_t nowUs) {
  if (epoch != epoch_ || inFlight_.empty()) {
    return;
  }
  // The page began on this batch when it arrived or when it had taken the one before, whichever
  // came later; what it spent since is its time for these texts, the crossing's own cost included.
  const Sent sent = inFlight_.front();
  inFlight_.pop_front();
  const int64_t began = std::max(sent.atUs, lastTakenUs_);
  lastTakenUs_ = nowUs;
  const auto texts = static_cast<double>(sent.texts);
  const double weight = texts / (texts + kPaceTexts);
  usPerText_ += weight * (static_cast<double>(std::max<int64_t>(nowUs - began, 1)) / texts - usPerText_);
  callWaiterIfRoom_();
}

void WebMessageCrossing::forgetInFlight() {
  ++epoch_;
  inFlight_.clear();
  usPerText_ = kBatchPageUs / kFirstBatchTexts;
  callWaiterIfRoom_();
}

size_t WebMessageCrossing::room() const {
  const size_t slots = inFlight_.size() < kBatchesInFlight ? kBatchesInFlight - inFlight_.size() : 0;
  const size_t texts = slots * batchTexts();
  return texts > waiting_.size() ? texts - waiting_.size() : 0;
}

void WebMessageCrossing::clear() {
  waiting_.clear();
  waiter_ = nullptr;
  forgetInFlight();
}

void WebMessageCrossing::callWaiterIfRoom_() {
  if (!waiter_ || room() == 0) {
    return;
  }
  // Taken out first: the waiter may post, and may ask to be called again.
  std::function<void()> waiter = std::move(waiter_);
  waiter_ = nullptr;
  waiter();
}

}  // namespace tw::platform
