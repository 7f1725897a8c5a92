/*
 * Gives the publishing code its clock and its delayed calls, taken from the host in `g_host` or,
 * while that is null, from MonotonicMs and ScheduleUiCall.
 */
#include "ui/publish/ui_publish_clock.h"

#include <atomic>
#include <utility>

#include "runtime/paths.h"
#include "runtime/ui_dispatch.h"

namespace tw {
namespace {
// Borrowed, never deleted here: a host must outlive its use.
std::atomic<UiPublishHost*> g_host{nullptr};
}  // namespace

int64_t UiPublishNowMs() {
  UiPublishHost* host = g_host.load(std::memory_order_acquire);
  return host != nullptr ? host->nowMs() : MonotonicMs();
}

void UiPublishSchedule(int delayMs, std::function<void()> fn) {
  UiPublishHost* host = g_host.load(std::memory_order_acquire);
  if (host != nullptr) {
    host->schedule(delayMs, std::move(fn));
    return;
  }
  ScheduleUiCall(delayMs, std::move(fn));
}

void SetUiPublishHostForTesting(UiPublishHost* host) { g_host.store(host, std::memory_order_release); }

}  // namespace tw
