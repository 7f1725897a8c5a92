#pragma once
// What a hosted plug-in asks of the slot that holds it: the plug-in the slot holds now, and the
// slot's editor window. The slot holder sits above the hosts (it constructs them), so it
// installs these calls when a slot is made; before that every call answers as for no slot. Each
// call reaches the holder through the asking plug-in's owner link, so a holder being destroyed
// on another thread is never called into.
#include <memory>

#include "plugin_api/iplugin.h"

namespace tw {

struct PluginSlotCalls {
  std::shared_ptr<IPlugin> (*plugin)(PluginFactory& slot);
  bool (*isEditorOpen)(PluginFactory& slot);
  void (*layoutEditorWindow)(PluginFactory& slot);
  void (*resizeEditorWindow)(PluginFactory& slot, int width, int height);
};

// Any thread. Installs the table (kept by address: it must outlive every plug-in).
void InstallPluginSlotCalls(const PluginSlotCalls& calls);

// Any thread. The plug-in the holder of `asking` holds now; empty when `asking` has no holder
// (or its holder is going) or before installation.
std::shared_ptr<IPlugin> SlotHeldPlugin(const IPlugin& asking);
// UI thread. False when `asking` has no holder or before installation.
bool SlotEditorOpen(const IPlugin& asking);
// UI thread. Nothing when `asking` has no holder or before installation.
void SlotLayoutEditorWindow(const IPlugin& asking);
void SlotResizeEditorWindow(const IPlugin& asking, int width, int height);

}  // namespace tw
