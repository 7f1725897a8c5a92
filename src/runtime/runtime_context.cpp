/*
 * Keeps the process-wide context in five separate atomics. A publish stores them one by one with
 * release order and each getter does one acquire load, so whoever gets a pointer also sees the
 * writes made before it was published.
 */
#include "runtime/runtime_context.h"

#include <atomic>

namespace tw {
namespace {

// Written on the UI thread, read on every thread.
std::atomic<Song*> g_song{nullptr};
std::atomic<CoreThreadControl*> g_coreThread{nullptr};
std::atomic<PluginLibraryService*> g_pluginLibrary{nullptr};
std::atomic<bool> g_contextPublished{false};
std::atomic<bool> g_shuttingDown{false};

}  // namespace

void PublishRuntimeContext(const RuntimeContext& context) {
  g_song.store(context.song, std::memory_order_release);
  g_coreThread.store(context.coreThread, std::memory_order_release);
  g_pluginLibrary.store(context.pluginLibrary, std::memory_order_release);
  // Stored after the pointers: a reader that loads true from this store then finds the pointers of
  // this record or a later one.
  g_contextPublished.store(context.published, std::memory_order_release);
  g_shuttingDown.store(context.shuttingDown, std::memory_order_release);
}

// Pointers turn null before the flags turn false, so a reader can briefly see published true with
// a null song.
void ClearRuntimeContext() { PublishRuntimeContext(RuntimeContext{}); }

Song* GetRuntimeSong() { return g_song.load(std::memory_order_acquire); }
CoreThreadControl* GetRuntimeCoreThread() { return g_coreThread.load(std::memory_order_acquire); }
PluginLibraryService* GetRuntimePluginLibraryService() {
  return g_pluginLibrary.load(std::memory_order_acquire);
}
bool IsRuntimePublished() { return g_contextPublished.load(std::memory_order_acquire); }
bool IsAppShuttingDown() { return g_shuttingDown.load(std::memory_order_acquire); }

}  // namespace tw
