#include "platform/fault_guard.h"

#include <atomic>
#include <csetjmp>
#include <csignal>

#include "platform/fatal_signals.h"

namespace tw::platform {
namespace {

struct GuardFrame {
  sigjmp_buf jump;
  GuardFrame* outer = nullptr;
};

// The innermost guarded call of this thread; read by the signal handler on the same thread.
thread_local GuardFrame* volatile innermost = nullptr;

}  // namespace

bool RunFaultGuarded(void (*call)(void* context), void* context) {
  EnsureFatalSignalTrampoline();
  GuardFrame frame;
  frame.outer = innermost;
  // The saved mask is restored by the jump, so the signal that ended the call is deliverable
  // again afterwards.
  if (sigsetjmp(frame.jump, 1) != 0) {
    innermost = frame.outer;
    return false;
  }
  innermost = &frame;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  call(context);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  innermost = frame.outer;
  return true;
}

void JumpBackIfFaultGuarded(int signal) {
  GuardFrame* frame = innermost;
  if (!frame) return;
  siglongjmp(frame->jump, signal == 0 ? 1 : signal);
}

}  // namespace tw::platform
