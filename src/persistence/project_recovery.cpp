#include "persistence/project_recovery.h"

#include <filesystem>
#include <system_error>

#include "app/runtime/log.h"
#include "app/runtime/paths.h"

namespace tw {

bool TryRecoverStartupProject(Song*, bool, void*) { return false; }

void ClearProjectRecoveryStorage(const std::string& reason) {
  const std::filesystem::path folder =
      ResolveSettingsFilePath("SettingsPreferences.xml").parent_path() / "Recovery";
  int entries = 0;
  for (const char* name : {"slot_a", "slot_b", "manifest.json"}) {
    std::error_code ec;
    const std::filesystem::path p = folder / name;
    if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) continue;
    if (std::filesystem::remove_all(p, ec) > 0 && !ec) ++entries;
  }
  TW_LOG(2, 2) << "[DIAG] ProjectRecoveryCleared reason=" << reason << " entries=" << entries
               << '\n';
}

void RunProjectRecoveryTick(bool appGoneOrShuttingDown, const std::function<void()>& scheduleNext) {
  if (appGoneOrShuttingDown || !scheduleNext) return;
  scheduleNext();
}

}  // namespace tw
