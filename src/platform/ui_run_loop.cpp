/*
 * Drives GLib's default main context as the UI loop and feeds it from three sides: wakes and quit
 * requests posted through atomic flags, a quit written to an eventfd by a signal handler, and
 * timers kept by id. Create must succeed before the rest has any effect; it acquires the context
 * and attaches the sources, and Destroy takes them down again. The quit paths end in Quit, which
 * sets a flag that Run checks between iterations. Handlers are called through InvokeGuarded, so
 * their exceptions do not unwind through GLib's C frames.
 */
#include "platform/ui_run_loop.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tw::platform {

// Friend shim so that the C trampolines below can reach the private dispatch functions.
struct UiRunLoopAccess {
  static void Wake(UiRunLoop* loop) { loop->DispatchWake_(); }
  static void SignalQuit(UiRunLoop* loop) { loop->DispatchSignalQuit_(); }
  static bool Timer(UiRunLoop* loop, uint64_t id, GSource* source, bool repeating) {
    return loop->DispatchTimer_(id, source, repeating);
  }
};

namespace {

// The descriptor a signal handler writes to; -1 while no loop exists.
std::atomic<int> g_signalQuitFd{-1};

// The GSource must stay the first member: GLib allocates the whole struct and hands out a GSource
// pointer that is cast back. The other pointers lead into the loop object, so the source has to be
// destroyed before the loop is.
struct WakeSource {
  GSource base;
  UiRunLoop* loop;
  std::atomic<bool>* pending;
  std::atomic<bool>* quitRequest;
};

// A flag that is already set makes the source ready without polling; otherwise the -1 puts no
// limit on how long the poll may sleep.
gboolean WakePrepare(GSource* source, gint* timeout) {
  auto* ws = reinterpret_cast<WakeSource*>(source);
  *timeout = -1;
  return ws->pending->load(std::memory_order_acquire) ||
         ws->quitRequest->load(std::memory_order_acquire);
}

// Looks at the flags again after the poll, because a context wakeup only ends the poll and does
// not say which source is ready.
gboolean WakeCheck(GSource* source) {
  auto* ws = reinterpret_cast<WakeSource*>(source);
  return ws->pending->load(std::memory_order_acquire) ||
         ws->quitRequest->load(std::memory_order_acquire);
}

gboolean WakeDispatch(GSource* source, GSourceFunc, gpointer) {
  UiRunLoopAccess::Wake(reinterpret_cast<WakeSource*>(source)->loop);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs g_wakeFuncs = {WakePrepare, WakeCheck, WakeDispatch, nullptr, nullptr, nullptr};

// Owned by the timer's source, which frees it through TimerDataFree. The source pointer lets a
// dispatch tell its own timer from a newer one started under the same id.
struct TimerData {
  UiRunLoop* loop;
  uint64_t id;
  bool repeating;
  GSource* source;
};

gboolean TimerFired(gpointer data) {
  auto* td = static_cast<TimerData*>(data);
  return UiRunLoopAccess::Timer(td->loop, td->id, td->source, td->repeating) ? G_SOURCE_CONTINUE
                                                                             : G_SOURCE_REMOVE;
}

void TimerDataFree(gpointer data) { delete static_cast<TimerData*>(data); }

gboolean SignalFdReady(gint, GIOCondition, gpointer data) {
  UiRunLoopAccess::SignalQuit(static_cast<UiRunLoop*>(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

UiRunLoop::~UiRunLoop() { Destroy(); }

bool UiRunLoop::Create(WakeHandler onWake, TimerHandler onTimer, ExceptionReporter onException) {
  if (created_.load(std::memory_order_acquire)) return false;
  GMainContext* ctx = g_main_context_default();
  // Fails when another thread owns the default context.
  if (!g_main_context_acquire(ctx)) return false;
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    g_main_context_release(ctx);
    return false;
  }
  context_ = ctx;
  onWake_ = std::move(onWake);
  onTimer_ = std::move(onTimer);
  onException_ = std::move(onException);
  quitPending_ = false;
  quitCode_ = 0;
  dispatchContext_ = "main loop";
  wakePending_.store(false, std::memory_order_release);
  quitRequestPending_.store(false, std::memory_order_release);

  GSource* ws = g_source_new(&g_wakeFuncs, sizeof(WakeSource));
  auto* wake = reinterpret_cast<WakeSource*>(ws);
  wake->loop = this;
  wake->pending = &wakePending_;
  wake->quitRequest = &quitRequestPending_;
  g_source_attach(ws, ctx);
  // Attaching took a reference of its own; the creation reference is kept here and dropped in
  // Destroy.
  wakeSource_ = ws;

  signalFd_ = fd;
  GSource* ss = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_callback(ss, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(SignalFdReady)),
                        this, nullptr);
  g_source_attach(ss, ctx);
  signalSource_ = ss;
  g_signalQuitFd.store(fd, std::memory_order_release);

  created_.store(true, std::memory_order_release);
  return true;
}

void UiRunLoop::Destroy() {
  if (!created_.load(std::memory_order_acquire)) return;
  created_.store(false, std::memory_order_release);
  // Withdrawn before the descriptor is closed, so a signal arriving later finds -1 and not a
  // number that may by then belong to another file.
  g_signalQuitFd.store(-1, std::memory_order_release);
  KillAllTimers();
  // The source goes before its descriptor, so the context does not poll a closed one.
  if (signalSource_) {
    g_source_destroy(signalSource_);
    g_source_unref(signalSource_);
    signalSource_ = nullptr;
  }
  if (signalFd_ >= 0) {
    ::close(signalFd_);
    signalFd_ = -1;
  }
  if (wakeSource_) {
    g_source_destroy(wakeSource_);
    g_source_unref(wakeSource_);
    wakeSource_ = nullptr;
  }
  g_main_context_release(context_);
  context_ = nullptr;
  onWake_ = nullptr;
  onTimer_ = nullptr;
  onException_ = nullptr;
  quitPending_ = false;
}

void UiRunLoop::PostWake() {
  if (!created_.load(std::memory_order_acquire)) return;
  // The flag is set before the wakeup; in the other order the loop could wake, see nothing and
  // sleep again. Several posts before one dispatch merge into a single onWake_ call.
  wakePending_.store(true, std::memory_order_release);
  g_main_context_wakeup(g_main_context_default());
}

void UiRunLoop::PostQuitRequest() {
  if (!created_.load(std::memory_order_acquire)) return;
  quitRequestPending_.store(true, std::memory_order_release);
  g_main_context_wakeup(g_main_context_default());
}

// Limited to an atomic load and write(), which may run inside a signal handler, where GLib's
// wakeup may not. errno is restored for the code that was interrupted.
void UiRunLoop::PostQuitRequestFromSignalHandler() {
  int fd = g_signalQuitFd.load(std::memory_order_acquire);
  if (fd < 0) return;
  int savedErrno = errno;
  uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof(one));
  (void)ignored;
  errno = savedErrno;
}

bool UiRunLoop::StartTimer(uint64_t timerId, uint32_t intervalMs, bool repeating) {
  if (!created_.load(std::memory_order_acquire)) return false;
  // Starting an id that is in use replaces its timer.
  KillTimer(timerId);
  // An interval of 0 would be ready on every iteration, so it becomes 1 ms.
  if (intervalMs < 1) intervalMs = 1;
  GSource* src = g_timeout_source_new(intervalMs);
  auto* data = new TimerData{this, timerId, repeating, src};
  g_source_set_callback(src, TimerFired, data, TimerDataFree);
  g_source_attach(src, context_);
  timers_[timerId] = src;  // the map keeps the creation reference
  return true;
}

// May be called from the timer's own handler: GLib holds a reference during the dispatch, and
// DispatchTimer_ then no longer finds the id.
void UiRunLoop::KillTimer(uint64_t timerId) {
  auto it = timers_.find(timerId);
  if (it == timers_.end()) return;
  GSource* src = it->second;
  timers_.erase(it);
  g_source_destroy(src);
  g_source_unref(src);
}

void UiRunLoop::KillAllTimers() {
  auto timers = std::move(timers_);
  timers_.clear();
  for (auto& entry : timers) {
    g_source_destroy(entry.second);
    g_source_unref(entry.second);
  }
}

bool UiRunLoop::HasTimer(uint64_t timerId) const { return timers_.count(timerId) != 0; }

// Only marks the quit; the handler now running finishes first. The wakeup ends a poll that is
// already sleeping. A quit made before Run makes Run return at once.
void UiRunLoop::Quit(int exitCode) {
  quitPending_ = true;
  quitCode_ = exitCode;
  if (context_) g_main_context_wakeup(context_);
}

int UiRunLoop::Run() {
  if (!created_.load(std::memory_order_acquire)) return -1;
  dispatchContext_ = "main loop";
  while (!quitPending_) g_main_context_iteration(context_, TRUE);
  // Consumed here, so Run can be called again.
  quitPending_ = false;
  return quitCode_;
}

bool UiRunLoop::FlushPending(int rounds) {
  if (!created_.load(std::memory_order_acquire)) return false;
  // A source that keeps itself ready (a callable re-posting itself) must not hold the flush
  // forever, so each round is bounded.
  constexpr int kMaxDispatchesPerRound = 1024;
  const char* saved = dispatchContext_;
  dispatchContext_ = "pending UI flush";
  bool quitMet = false;
  // With rounds = 2 at most 2048 iterations run. An idle context ends only the current round, and
  // the next one looks again. A pending quit stops the flush but stays set, so the enclosing Run
  // still sees it.
  for (int round = 0; round < rounds && !quitMet; ++round) {
    for (int n = 0; n < kMaxDispatchesPerRound; ++n) {
      if (quitPending_) break;
      if (!g_main_context_pending(context_)) break;
      g_main_context_iteration(context_, FALSE);
    }
    quitMet = quitPending_;
  }
  dispatchContext_ = saved;
  return quitMet;
}

void UiRunLoop::InvokeGuarded(const std::function<void()>& fn) {
  if (!fn) return;
  try {
    fn();
  } catch (...) {
    if (onException_) {
      try {
        onException_(dispatchContext_, std::current_exception());
      } catch (...) {
        // The handler is the report; this layer has no other place to say it failed.
      }
    }
  }
}

void UiRunLoop::DispatchWake_() {
  // Cleared before the handler runs, so a PostWake made during onWake_ sets it anew and gets
  // another dispatch. The quit flag is read afterwards, so the wake is delivered before the loop
  // ends.
  bool wake = wakePending_.exchange(false, std::memory_order_acq_rel);
  if (wake && onWake_) InvokeGuarded(onWake_);
  if (quitRequestPending_.exchange(false, std::memory_order_acq_rel)) Quit(0);
}

void UiRunLoop::DispatchSignalQuit_() {
  uint64_t count = 0;
  // A read returns the whole count and zeroes it: after three signals the first read gives 3, the
  // second fails on the non-blocking descriptor and ends the loop. Left undrained, the source
  // would stay ready.
  while (::read(signalFd_, &count, sizeof(count)) > 0) {
  }
  Quit(0);
}

bool UiRunLoop::DispatchTimer_(uint64_t timerId, GSource* source, bool repeating) {
  if (!repeating) {
    // One-shot: the timer is gone before its handler runs, so the handler may reuse the id.
    auto it = timers_.find(timerId);
    if (it != timers_.end() && it->second == source) {
      timers_.erase(it);
      g_source_unref(source);  // the attached context keeps the source until G_SOURCE_REMOVE
    }
    if (onTimer_) InvokeGuarded([this, timerId] { onTimer_(timerId); });
    return false;
  }
  if (onTimer_) InvokeGuarded([this, timerId] { onTimer_(timerId); });
  auto it = timers_.find(timerId);
  // The handler may have killed or restarted its own timer. If the handler of timer 7 calls
  // StartTimer(7, ...), the map holds the new source, the comparison fails and only the old source
  // is removed.
  return it != timers_.end() && it->second == source;
}

}  // namespace tw::platform
