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

void WebMessageCrossing::batchTaken(uint64_t epoch, int64_t nowUs, double pageUs) {
  if (epoch != epoch_ || inFlight_.empty()) {
    return;
  }
  const Sent sent = inFlight_.front();
  inFlight_.pop_front();
  if (pageUs < 0) {
    // Without the page's figure: it began on this batch when the batch was sent or when it had
    // taken the one before, whichever came later, and spent the time since on it.
    pageUs = static_cast<double>(nowUs - std::max(sent.atUs, lastTakenUs_));
  }
  lastTakenUs_ = nowUs;
  const auto texts = static_cast<double>(sent.texts);
  const double weight = texts / (texts + kPaceTexts);
  usPerText_ += weight * (std::max(pageUs, 1.0) / texts - usPerText_);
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
