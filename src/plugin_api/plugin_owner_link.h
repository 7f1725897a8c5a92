#pragma once
// The tie between a slot holder and the plug-ins it holds. A plug-in asks for its holder from
// threads of its own (editor and resize callbacks, posted tasks) while the holder may be
// destroyed on another thread; the link is shared by the holder and every plug-in naming it,
// outlives the holder, and reaches the holder only while the holder lives.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tw {

class PluginFactory;

class PluginOwnerLink {
 public:
  explicit PluginOwnerLink(PluginFactory* holder) : holder_(holder) {}
  PluginOwnerLink(const PluginOwnerLink&) = delete;
  PluginOwnerLink& operator=(const PluginOwnerLink&) = delete;

  // Any thread. The holder, null once severed; for comparing only (the holder may be gone by
  // the time the caller looks at it).
  PluginFactory* holder() const { return holder_.load(std::memory_order_acquire); }

  // Any thread. Runs fn(holder) with the holder's destruction held back until fn returns; false
  // (fn not run) once the link is severed.
  template <class Fn>
  bool visit(Fn&& fn) const {
    Visit visit;
    PluginFactory* const h = enter_(visit);
    if (!h) return false;
    struct Leave {
      const PluginOwnerLink& link;
      Visit& visit;
      ~Leave() { link.leave_(visit); }
    } leave{*this, visit};
    fn(*h);
    return true;
  }

  // The holder's destructor, before anything else: from then on visits find nothing. Waits for
  // the visits in progress on other threads (a visit on the calling thread, which then destroys
  // the holder from inside that visit, is not waited for). Idempotent.
  void sever();

 private:
  // One visit in progress, on a per-thread list, so that sever() knows its own thread's visits.
  struct Visit {
    const PluginOwnerLink* link = nullptr;
    Visit* next = nullptr;
  };
  PluginFactory* enter_(Visit& visit) const;
  void leave_(Visit& visit) const;

  std::atomic<PluginFactory*> holder_;
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  // Visits in progress; guarded by mutex_.
  mutable int32_t visits_ = 0;
};

// The holder's link, installed by the holder class when the first holder is made (the holder
// sits above the plug-ins, which name it by this link). Any thread.
using PluginOwnerLinkOf = std::shared_ptr<PluginOwnerLink> (*)(PluginFactory& holder);
void InstallPluginOwnerLinkOf(PluginOwnerLinkOf linkOf);
// Null for a null holder or before installation.
std::shared_ptr<PluginOwnerLink> PluginOwnerLinkFor(PluginFactory* holder);

}  // namespace tw
