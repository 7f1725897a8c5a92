/*
 * Carries a plug-in's state out as bytes and back in through a file. Capture asks a native plug-in
 * for its state text and any other type for snapshot bytes, and reports empty output as failure.
 * Loading writes the bytes, has the plug-in read the file, then removes it.
 */
#include "core/plugin_work/plugin_state_transfer.h"

#include <sstream>

#include "core/plugin_work/plugin_snapshot_files.h"
#include "platform/replace_file.h"
#include "plugin_api/iplugin.h"
#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "runtime/paths.h"

namespace tw {

bool CapturePluginState(IPlugin& plugin, std::string& bytes) {
  bytes.clear();
  if (plugin.getPluginType() == PluginType::NATIVE) {
    std::ostringstream text;
    if (!plugin.getNativeStateText(text)) return false;
    bytes = text.str();
    return !bytes.empty();
  }
  if (plugin.CaptureProjectSnapshotBytes(bytes) && !bytes.empty()) return true;
  // A refused capture may have left partial bytes, so they go before false is returned.
  bytes.clear();
  return false;
}

void LoadPluginStateThroughFile(IPlugin& plugin, const std::string& file, const std::string& bytes, int32_t trackId,
                                int32_t slot) {
  if (platform::ReplaceFileContents(file, bytes, NewFileModeFor(file)) != platform::ReplaceFileResult::kOk) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotWriteFailed snapshotPath=" << file << '\n';
  } else {
    try {
      plugin.LoadChunk(file.c_str());
      TW_LOG(3, 3) << "[ENGINE][PLUGIN] Applied deferred snapshot. trackId=" << trackId << " slot=" << slot
                   << " snapshotPath=" << file << '\n';
    } catch (...) {
      TW_LOG(1, 1) << "[DIAG] DeferredSnapshotApply failed: exception trackId=" << trackId
                   << " message=" << CurrentExceptionMessage() << '\n';
    }
  }
  // Reached after a failed write and after a caught exception too, because the handler above
  // doesn't rethrow.
  CleanupPendingPluginSnapshotFile_(trackId, slot, file, true);
}

}  // namespace tw
