#pragma once
// What a hosted plug-in asks of the slot that holds it: the plug-in the slot holds now, and the
// slot's editor window. The slot holder sits above the hosts (it constructs them), so it
// installs these calls when a slot is made; before that every call answers as for no slot.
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

// Any thread. The plug-in `slot` holds now; empty for a null slot or before installation.
std::shared_ptr<IPlugin> SlotHeldPlugin(PluginFactory* slot);
// UI thread. False for a null slot or before installation.
bool SlotEditorOpen(PluginFactory* slot);
// UI thread. Nothing for a null slot or before installation.
void SlotLayoutEditorWindow(PluginFactory* slot);
void SlotResizeEditorWindow(PluginFactory* slot, int width, int height);

}  // namespace tw
