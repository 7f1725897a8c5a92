#pragma once
// One manual project save in flight: the record the save worker fills and the Song's poll
// completes on the UI thread, and the crash-safe commit of the staged project file.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tw {

struct PendingProjectSave {
  // Set last by the worker (release); everything below it is the worker's until then.
  std::atomic<bool> finished{false};
  bool writeSucceeded = false;
  // Set by the UI thread's poll.
  bool committed = false;
  // Set by the UI thread before the worker starts; read-only afterwards.
  uint64_t sessionGeneration = 0;
  uint64_t editRevision = 0;
  std::string projectPathAtStart;
  std::string finalPath;
  std::string stagingPath;
  std::string assetNameStem;
  bool deleteRetiredAssets = false;
  bool pluginStateNotCaptured = false;
  std::vector<std::string> retiredAssetFiles;
  std::set<std::string> writtenAssetNames;
  std::set<std::string> referencedAssetNames;
  std::vector<std::string> nativeEffectStateFiles;
  std::vector<std::string> vst3StateFiles;
  std::string document;  // the project text the worker writes to the staging file
};

// Writes `text` to `stagingPath` (created with mode 0600, never through a link) and flushes it
// to the disk. False on any failure (the staging file is then removed). Worker thread.
bool WriteStagedProjectFile(const std::string& stagingPath, const std::string& text);

// Renames the staged file onto `finalPath` and flushes the folder, so that after a crash either
// the old or the new project is there, complete. False when the rename fails. UI thread.
bool CommitStagedProjectFile(const std::string& stagingPath, const std::string& finalPath);

// Deletes the crash-recovery storage after a manual save. UI thread.
void ClearProjectRecoveryStorageAfterManualSave_();

}  // namespace tw
