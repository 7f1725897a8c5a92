#pragma once
// The texts on their way to the page, and when the next batch of them may cross. The page takes
// its messages at its own pace (a page that draws each cell takes a millisecond or more), and
// whatever crossed ahead of a text waits in the web process until the page has taken it: so only
// two batches of about kBatchPageUs of the page's work each are ever in flight, and the rest waits
// here, where the sender of a long run can see that there is no room yet and build its next part
// later. A reply posted meanwhile then leaves with the next batch, ahead of the run's unbuilt rest.
// The page's time per text is measured from the batches it takes (the time the page says it spent,
// else the time between its takes), so that a fast page gets few large batches (each crossing has
// a cost of its own) and a slow one small ones. The page's own figure leaves out the trip between
// the processes: on a busy machine that trip can outlast a batch's work, and a pace counting it
// would shrink the batches of a fast page until the trips alone set its speed. The measure
// follows about the last kPaceTexts texts, so that one slow large text (a session snapshot) keeps
// only the next few batches small. Plain bookkeeping without the view itself, so that its rules
// are tested on their own. UI thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace tw::platform {

class WebMessageCrossing {
 public:
  // A batch carries about this much of the page's time, and between kMinBatchTexts and
  // kMaxBatchTexts texts (kFirstBatchTexts before the page's pace is known), and at most
  // kBatchBytes unless one text alone is larger (it then goes alone). At most kBatchesInFlight are
  // in flight, so that one is on its way while the page takes the other.
  static constexpr double kBatchPageUs = 16000;
  static constexpr size_t kMinBatchTexts = 4;
  static constexpr size_t kFirstBatchTexts = 16;
  static constexpr size_t kMaxBatchTexts = 1024;
  static constexpr double kPaceTexts = 16;
  static constexpr size_t kBatchBytes = size_t{1} << 20;
  static constexpr size_t kBatchesInFlight = 2;

  // Queues a text behind the ones waiting.
  void add(std::string text);
  // Moves the next batch into `batch` (the texts joined by `separator`) and counts it in flight,
  // sent at `nowUs` (a monotonic clock's microseconds): false, `batch` untouched, when no text
  // waits or kBatchesInFlight batches are in flight. With `evenIfFull` the number in flight does
  // not hold it back.
  bool takeBatch(std::string& batch, char separator, int64_t nowUs, bool evenIfFull = false);
  // The batches in flight count from this number on; a batch is reported taken with the number it
  // was sent under.
  uint64_t epoch() const { return epoch_; }
  // The page took, by `nowUs`, the oldest batch in flight, sent under `epoch`, spending `pageUs`
  // on it by its own clock (negative when it did not say): one fewer is in flight, the page's pace
  // is measured again, and a waiter is called when there is room now. A batch of an earlier epoch
  // changes nothing.
  void batchTaken(uint64_t epoch, int64_t nowUs, double pageUs = -1);
  // The document the batches in flight went to is gone: none of them counts any more, its pace is
  // forgotten, and a waiter is called when there is room now.
  void forgetInFlight();
  // How many texts may be added now and leave in the batches that may go next, behind those
  // waiting: 0 while the page has not taken enough of what crossed.
  size_t room() const;
  // Keeps `fn` (replacing a waiter kept before) to call once, the next time the page takes a
  // batch or the batches in flight are forgotten and there is room. An empty `fn` withdraws it.
  void callWhenRoom(std::function<void()> fn) { waiter_ = std::move(fn); }
  // Drops the waiting texts, the waiter, the batches in flight and the page's pace.
  void clear();

  // The texts the next batch carries at most, from the page's pace.
  size_t batchTexts() const;
  size_t waiting() const { return waiting_.size(); }
  size_t inFlight() const { return inFlight_.size(); }

 private:
  struct Sent {
    size_t texts = 0;
    int64_t atUs = 0;
  };

  void callWaiterIfRoom_();

  std::deque<std::string> waiting_;
  std::deque<Sent> inFlight_;  // sent under the current epoch and not yet taken, oldest first
  uint64_t epoch_ = 0;
  int64_t lastTakenUs_ = 0;                          // when the page last took a batch
  double usPerText_ = kBatchPageUs / kFirstBatchTexts;  // the page's time per text, smoothed
  std::function<void()> waiter_;
};

}  // namespace tw::platform
