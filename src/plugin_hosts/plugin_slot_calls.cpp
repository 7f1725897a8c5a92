#include "plugin_hosts/plugin_slot_calls.h"

#include <atomic>

namespace tw {

namespace {
std::atomic<const PluginSlotCalls*> g_calls{nullptr};
}

void InstallPluginSlotCalls(const PluginSlotCalls& calls) {
  g_calls.store(&calls, std::memory_order_release);
}

std::shared_ptr<IPlugin> SlotHeldPlugin(PluginFactory* slot) {
  const PluginSlotCalls* calls = g_calls.load(std::memory_order_acquire);
  return slot && calls ? calls->plugin(*slot) : nullptr;
}

bool SlotEditorOpen(PluginFactory* slot) {
  const PluginSlotCalls* calls = g_calls.load(std::memory_order_acquire);
  return slot && calls && calls->isEditorOpen(*slot);
}

void SlotLayoutEditorWindow(PluginFactory* slot) {
  const PluginSlotCalls* calls = g_calls.load(std::memory_order_acquire);
  if (slot && calls) calls->layoutEditorWindow(*slot);
}

void SlotResizeEditorWindow(PluginFactory* slot, int width, int height) {
  const PluginSlotCalls* calls = g_calls.load(std::memory_order_acquire);
  if (slot && calls) calls->resizeEditorWindow(*slot, width, height);
}

}  // namespace tw
