#include "plugins/plugin_gui_manager.h"

#include <atomic>

namespace tw {
namespace {

PluginGuiManager gStandIn;
std::atomic<PluginGuiManager*> gInstalled{nullptr};

}  // namespace

PluginGuiManager& PluginGuiManager::instance() {
  PluginGuiManager* installed = gInstalled.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : gStandIn;
}

void PluginGuiManager::install(PluginGuiManager* manager) {
  gInstalled.store(manager, std::memory_order_release);
}

void PluginGuiManager::openEditor(IPlugin*) {}
void PluginGuiManager::closeEditor(IPlugin*) {}
void PluginGuiManager::closeEditorRetained(PluginFactory*, const std::shared_ptr<IPlugin>&) {}
void PluginGuiManager::destroyEditorWindow(PluginFactory*) {}
void PluginGuiManager::forgetEditorWindow(PluginFactory*) {}
void PluginGuiManager::layoutEditorWindow(PluginFactory*) {}
void PluginGuiManager::resizeEditorWindow(PluginFactory*, int, int) {}
bool PluginGuiManager::isEditorOpen(PluginFactory*) { return false; }
bool PluginGuiManager::hasEditorWindow(PluginFactory*) { return false; }

}  // namespace tw
