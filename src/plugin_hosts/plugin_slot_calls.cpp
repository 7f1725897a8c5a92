/*
 * Forwards a plug-in's questions about its slot through a table of function pointers. Each call
 * loads the table, then runs the matching entry inside withOwner, which supplies the slot.
 */
#include "plugin_hosts/plugin_slot_calls.h"

#include <atomic>

namespace tw {

namespace {
std::atomic<const PluginSlotCalls*> g_calls{nullptr};
}

void InstallPluginSlotCalls(const PluginSlotCalls& calls) {
  // The release store pairs with the acquire loads below, so a thread that sees the pointer also
  // sees the filled table.
  g_calls.store(&calls, std::memory_order_release);
}

std::shared_ptr<IPlugin> SlotHeldPlugin(const IPlugin& asking) {
  const PluginSlotCalls* calls = g_calls.load(std::memory_order_acquire);
  std::shared_ptr<IPlugin> held;
  if (calls) asking.withOwner([&](PluginFactory& slot) { held = calls->plugin(slot); });
  return held;
}

bool SlotEditorOpen(const IPlugin& asking) {
  const PluginSlotCalls* calls = g_calls.load(std::memory_order_acquire);
  // Set beforehand, as this stays the answer when the lambda does not run.
  bool open = false;
  if (calls) asking.withOwner([&](PluginFactory& slot) { open = calls->isEditorOpen(slot); });
  return open;
}

void SlotLayoutEditorWindow(const IPlugin& asking) {
  const PluginSlotCalls* calls = g_calls.load(std::memory_order_acquire);
  if (calls) asking.withOwner([&](PluginFactory& slot) { calls->layoutEditorWindow(slot); });
}

void SlotResizeEditorWindow(const IPlugin& asking, int width, int height) {
  const PluginSlotCalls* calls = g_calls.load(std::memory_order_acquire);
  if (calls) asking.withOwner([&](PluginFactory& slot) { calls->resizeEditorWindow(slot, width, height); });
}

}  // namespace tw
