/*
 * Counts the visits running inside a holder, so that sever() can clear the pointer and wait for
 * them under the same mutex. Each visit is also listed on its own thread, which tells sever() how
 * many belong to its caller.
 */
#include "plugin_api/plugin_owner_link.h"

namespace tw {
namespace {

std::atomic<PluginOwnerLinkOf> g_linkOf{nullptr};

// The visits this thread has in progress, innermost first.
thread_local void* t_visits = nullptr;

}  // namespace

PluginFactory* PluginOwnerLink::enter_(Visit& visit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  PluginFactory* const h = holder_.load(std::memory_order_acquire);
  if (!h) return nullptr;
  ++visits_;
  visit.link = this;
  visit.next = static_cast<Visit*>(t_visits);
  t_visits = &visit;
  return h;
}

void PluginOwnerLink::leave_(Visit& visit) const {
  t_visits = visit.next;
  std::lock_guard<std::mutex> lock(mutex_);
  --visits_;
  idle_.notify_all();
}

void PluginOwnerLink::sever() {
  // The caller's own visits cannot end while it waits here, so waiting for zero would deadlock:
  // with three visits, one of them its own, the wait ends at one.
  int32_t own = 0;
  for (const Visit* v = static_cast<const Visit*>(t_visits); v; v = v->next) {
    if (v->link == this) ++own;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Cleared under the mutex, so a visitor is either already counted or finds null.
  holder_.store(nullptr, std::memory_order_release);
  idle_.wait(lock, [&] { return visits_ <= own; });
}

void InstallPluginOwnerLinkOf(PluginOwnerLinkOf linkOf) { g_linkOf.store(linkOf, std::memory_order_release); }

std::shared_ptr<PluginOwnerLink> PluginOwnerLinkFor(PluginFactory* holder) {
  const PluginOwnerLinkOf linkOf = g_linkOf.load(std::memory_order_acquire);
  return holder && linkOf ? linkOf(*holder) : nullptr;
}

}  // namespace tw
