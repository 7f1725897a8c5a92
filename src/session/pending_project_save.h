#pragma once
// One manual project save in flight: the record the save worker fills and the Song's poll
// completes on the UI thread.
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

}  // namespace tw
