#pragma once
// `PluginLibraryService`: the library of installed VST3 plug-ins. At start-up one scan runs on a
// worker thread: the previous result is read from the cache file "plugin_metadata.json", every
// ".vst3" file and bundle under the configured folders is visited (WalkPluginFolder), a
// plug-in is probed only when it is new or its last-write time changed, entries whose files have
// gone are dropped, and the cache file is rewritten only when something changed. Only what the
// plug-in rule allows (DecidePluginPath, the rule a slot's load follows too) is probed and
// listed, under the path where the walk found it, so that the listed path loads.
//
// Probing runs the plug-in's own code, so it happens in a child process (the probe program
// beside the executable): a plug-in that crashes, hangs or answers nonsense there is a module
// that does not load, and the scan goes on.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_api/plugin_info.h"

namespace tw {

class PluginLibraryService {
 public:
  // The process-wide service, built on first use. Any thread.
  static PluginLibraryService& instance();

  PluginLibraryService();
  // Joins a scan worker still running.
  ~PluginLibraryService();
  PluginLibraryService(const PluginLibraryService&) = delete;
  PluginLibraryService& operator=(const PluginLibraryService&) = delete;

  // Replaces the configured folders; the next scan uses them. Any thread.
  void setPluginDirectories(const std::vector<std::string>& dirs);
  std::vector<std::string> getPluginDirectories() const;
  // Starts a scan on a new worker (async) or runs it on the calling thread. While a scan is
  // active it logs "[DIAG] PluginScanSkipped reason=already_active" and returns. UI thread.
  void scan(bool async);
  // Waits for a started worker to end. Never from the worker itself.
  void joinScanThread();

  // Progress, for the splash. Any thread.
  bool isScanActive() const { return scanActive.load(std::memory_order_acquire); }
  std::string getScanStatusText() const;
  std::string getScanCurrentItem() const;

  // A copy of the library. Any thread.
  std::vector<PluginInfo> getPlugins() const;
  // The path of the entry that is, links resolved, the same file or folder as `target`; the
  // first such path in byte order, or empty when no entry leads there. Reads the file system
  // outside the list lock; any thread.
  std::string listedPathLeadingTo(const std::string& target) const;
  // Replaces the library with `plugins` as they are (entries of any type). Tests.
  void setPluginsForTesting(std::vector<PluginInfo> plugins);
  // Sets `enabled` of the first entry with this display name / path. UI thread.
  void setPluginEnabled(const std::string& nameShown, bool enabled);
  void setPluginEnabledByPath(const std::string& path, bool enabled);

  // The cache file at `path`, or the default location when empty. loadMetadata replaces the
  // library with the file's VST3 entries (the text null: none). A damaged file (larger or deeper
  // than its limits, not JSON, or a value of the wrong kind, an object without its "plugins"
  // list included) changes nothing in the library: it is logged with a fixed code and kept
  // aside under a new name ("<file>.corrupt-<time>"), so that the next save starts a new file;
  // when it cannot be kept aside, saves leave it in place.
  // saveMetadata sorts the library, refreshes each entry's shell flag and missing time (an
  // entry whose path cannot be examined is logged and written as it is), and replaces the file
  // as one step (a failure keeps the earlier file).
  enum class CacheRead { kRead, kMissing, kDamaged };
  CacheRead loadMetadata(const std::string& path);
  void saveMetadata(const std::string& path);

  // Probes one plug-in module file: its file facts here, its classes in the probe program.
  // A path the plug-in rule refuses for the configured folders (DecidePluginPath) is never
  // handed to the probe program and gives an invalid record. Scan worker.
  PluginInfo loadPluginInfo(const std::string& path);
  // True for a PE image for x86-64 or an ELF image for x86-64.
  static bool Is64BitDLL(const std::string& path);

  // The probe program and how long it may stay silent before it is killed (default: the
  // program beside the executable, 30 s). Before a scan; tests point them elsewhere.
  void setProbeProgram(const std::string& program);
  void setProbeSilenceLimitMs(int milliseconds);

  // Written by the scan worker; read by the splash without a lock.
  std::atomic<bool> scanActive{false};
  std::atomic<int> progressCurrent{0};
  std::atomic<int> progressTotal{0};

 private:
  void scanImpl();
  bool scanPluginsIncremental();
  void scanOnePath(const std::string& path, bool bundle);
  void reportProgress(int current, const std::string& status, const std::string& item);
  void finalizePluginList();
  void setProgressTexts_(const std::string& status, const std::string& item);
  std::string resolveMetadataPath_(const std::string& path);
  bool runProbeProgram_(const std::string& path, PluginInfo& info);
  PluginInfo probe_(const std::string& path, const std::vector<std::string>& folders);
  bool keepDamagedCacheAside_(const std::string& path);

  std::vector<std::string> scanFolders;  // scan worker
  std::vector<PluginInfo> plugins;       // guarded by pluginsMutex
  mutable std::mutex pluginsMutex;
  std::string metadataPath;              // guarded by pluginsMutex
  std::string damagedCacheLeftInPlace_;  // a damaged cache that could not be kept aside; pluginsMutex
  std::function<void(int, int, const std::string&, const std::string&)> progressCallback;
  int callbackTotal = 0;
  mutable std::mutex directoriesMutex;
  std::vector<std::string> pluginDirectories;  // guarded by directoriesMutex
  mutable std::mutex progressMutex;
  std::string statusText;                      // guarded by progressMutex
  std::string currentItem;                     // guarded by progressMutex
  std::mutex threadMutex;
  std::thread scanThread;                      // guarded by threadMutex

  // State of one walk (scan worker, under pluginsMutex).
  struct WalkState;
  WalkState* walk_ = nullptr;

  std::string probeProgram_;          // set before a scan
  std::atomic<int> probeSilenceLimitMs_{30000};
};

// Reads the probe program's answer: one JSON object within kPluginProbeAnswerJsonLimits
// holding a "record" object (the plug-in's description) and a "log" array of texts. False for
// anything else; `info` and `logLines` are changed only on success. Any thread.
bool ReadPluginProbeAnswer(const std::string& answer, PluginInfo& info, std::vector<std::string>& logLines);

}  // namespace tw
