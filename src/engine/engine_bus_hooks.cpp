/*
 * Holds the installed hook table as one atomic pointer; the release store pairs with the acquire
 * load.
 */
#include "engine/engine_bus_hooks.h"

#include <atomic>

namespace tw {
namespace {
std::atomic<const EngineBusHooks*> g_hooks{nullptr};
}  // namespace

void InstallEngineBusHooks(const EngineBusHooks* hooks) { g_hooks.store(hooks, std::memory_order_release); }

const EngineBusHooks* GetEngineBusHooks() { return g_hooks.load(std::memory_order_acquire); }

}  // namespace tw
