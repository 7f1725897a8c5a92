/*
 * Tears down the open editors by walking a copy of the editor registry, so that entries can be
 * erased from the registry while the loop runs.
 */
#include "plugins/plugin_editor_shutdown.h"

#include "runtime/log.h"
#include "runtime/runtime_ui_hooks.h"
#include "runtime/ui_dispatch.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_gui_manager.h"

namespace tw {

void CloseAllPluginEditorWindowsForShutdown() {
  if (!IsUiThread()) {
    TW_LOG(1, 1) << "[SHUTDOWN][PLUGIN-GUI] close-all skipped: not UI thread\n";
    return;
  }
  std::vector<EditorWindowEntryCopy> entries = CopyPluginEditorRegistry();
  if (entries.empty()) return;
  TW_LOG(2, 2) << "[SHUTDOWN][PLUGIN-GUI] closing hosts=" << entries.size() << '\n';
  for (EditorWindowEntryCopy& e : entries) {
    IPluginEditorHost* host = e.state ? e.state->host.load() : nullptr;
    if (!host) continue;
    e.state->generation.fetch_add(1);
    if (e.resizeState) {
      e.resizeState->target.store(nullptr);
      e.resizeState->applyPending.store(false);
      e.resizeState->generation.fetch_add(1);
    }
    // The plug-in is detached before it is asked to hide, and a throwing Hide() does not stop the
    // loop. The window is destroyed last, once its entry has been erased, so no entry for this
    // state is left when destroy() runs.
    host->attachPlugin(nullptr);
    if (e.plugin) {
      try {
        e.plugin->Hide();
      } catch (...) {
        TW_LOG(1, 1) << "[SHUTDOWN][PLUGIN-GUI] exception while hiding editor\n";
      }
      e.plugin->setEditorHostRecord(EditorHostRecord{0, nullptr});
    }
    host->setVisible(false);
    ErasePluginEditorEntryForState(e.holder, e.state);
    host->destroy();
  }
  UiFlushPendingMessages();
}

}  // namespace tw
