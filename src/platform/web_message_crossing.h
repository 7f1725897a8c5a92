#pragma once
// The texts on their way to the page, the page's pace, and how far a long run may go ahead. The
// page takes its messages at its own pace (a page that draws each cell takes a millisecond or
// more). Every text crosses as soon as its turn of the UI loop ends, in batches of about
// kBatchPageUs of the page's work each: the page works on what crossed while the host is busy,
// and nothing waits in the host for an earlier batch to be taken, since a reply posted behind it
// would wait as long either way. The one sender that holds back is a long run (a refresh): it
// keeps only about kRunBatches batches of its own texts on their way (runWindow) and builds more
// as the page takes what crossed, so that a reply or a pump event posted meanwhile is never far
// behind its unbuilt rest, and it goes on however much else the page is sent.
// Each text added gets a mark, its number in posting order; the page takes texts in that order,
// and takenMark() is the mark of the last one it took (or that went to a document that is gone).
// The page's time per text is measured from the batches it takes (the time the page says it
// spent, else the time between its takes), so that a fast page gets few large batches (each
// crossing has a cost of its own) and a slow one small ones. The page's own figure leaves out the
// trip between the processes: on a busy machine that trip can outlast a batch's work, and a pace
// counting it would shrink the batches of a fast page until the trips alone set its speed. The
// measure follows about the last kPaceTexts texts, so that one slow large text (a session
// snapshot) keeps only the next few batches small. Plain bookkeeping without the view itself, so
// that its rules are tested on their own. UI thread.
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
  // kBatchBytes unless one text alone is larger (it then goes alone). A long run keeps about
  // kRunBatches batches of its own texts on their way, so that one is on its way while the page
  // takes the other.
  static constexpr double kBatchPageUs = 16000;
  static constexpr size_t kMinBatchTexts = 4;
  static constexpr size_t kFirstBatchTexts = 16;
  static constexpr size_t kMaxBatchTexts = 1024;
  static constexpr double kPaceTexts = 16;
  static constexpr size_t kBatchBytes = size_t{1} << 20;
  static constexpr size_t kRunBatches = 2;

  // Queues a text behind the ones waiting; returns its mark.
  uint64_t add(std::string text);
  // Moves the next batch into `batch` (the texts joined by `separator`) and counts it on its way,
  // sent at `nowUs` (a monotonic clock's microseconds): false, `batch` untouched, when no text
  // waits.
  bool takeBatch(std::string& batch, char separator, int64_t nowUs);
  // The batches on their way count from this number on; a batch is reported taken with the
  // number it was sent under.
  uint64_t epoch() const { return epoch_; }
  // The page took, by `nowUs`, the oldest batch on its way, sent under `epoch`, spending `pageUs`
  // on it by its own clock (negative when it did not say): its texts are taken, the page's pace is
  // measured again, and the waiter is called when its text is taken now. A batch of an earlier
  // epoch changes nothing.
  void batchTaken(uint64_t epoch, int64_t nowUs, double pageUs = -1);
  // The document the batches on their way went to is gone: their texts count as taken (none will
  // ever be), the page's pace is forgotten, and the waiter is called when its text is taken now.
  void forgetInFlight();
  // The mark of the last text added, and of the last one taken; 0 before the first.
  uint64_t postedMark() const { return posted_; }
  uint64_t takenMark() const { return taken_; }
  // How many of its own texts a long run may have on their way at once.
  size_t runWindow() const { return kRunBatches * batchTexts(); }
  // Keeps `fn` (replacing a waiter kept before) to call once the page has taken the text of
  // `mark`. An empty `fn` withdraws it.
  void callWhenTaken(uint64_t mark, std::function<void()> fn);
  // Calls the waiter when its text is taken already; true when it did. For a waiter kept after
  // its text was taken, which no later take would call.
  bool callWaiterIfTaken();
  // Drops the waiting texts (they count as taken), the waiter, the batches on their way and the
  // page's pace.
  void clear();

  // The texts the next batch carries at most, from the page's pace.
  size_t batchTexts() const;
  size_t waiting() const { return waiting_.size(); }
  size_t inFlight() const { return inFlight_.size(); }

 private:
  struct Sent {
    size_t texts = 0;
    int64_t atUs = 0;
    uint64_t lastMark = 0;
  };

  std::deque<std::string> waiting_;
  std::deque<Sent> inFlight_;  // sent under the current epoch and not yet taken, oldest first
  uint64_t epoch_ = 0;
  uint64_t posted_ = 0;  // the mark of the last text added
  uint64_t sent_ = 0;    // of the last one sent
  uint64_t taken_ = 0;   // of the last one taken
  int64_t lastTakenUs_ = 0;                             // when the page last took a batch
  double usPerText_ = kBatchPageUs / kFirstBatchTexts;  // the page's time per text, smoothed
  std::function<void()> waiter_;
  uint64_t waiterMark_ = 0;
};

}  // namespace tw::platform
