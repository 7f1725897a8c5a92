#include "plugins/plugin_editor_shutdown.h"

#include "app/runtime/log.h"
#include "app/runtime/runtime_ui_hooks.h"
#include "app/runtime/ui_dispatch.h"

namespace tw {

void CloseAllPluginEditorWindowsForShutdown() {
  if (!IsUiThread()) {
    TW_LOG(2, 2) << "[SHUTDOWN][PLUGIN-GUI] skipped: not on the UI thread\n";
    return;
  }
  TW_LOG(2, 2) << "[SHUTDOWN][PLUGIN-GUI] closing hosts=0\n";
  UiFlushPendingMessages();
}

}  // namespace tw
