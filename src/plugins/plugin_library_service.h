#pragma once
// The plug-in library: the folders to scan and the scan that runs on its own thread at
// start-up, with the progress the splash shows. This form finds the ".vst3" bundles of the
// folders and reports its progress; loading and caching their classes come with the scanner.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw {

class PluginLibraryService {
 public:
  // The process-wide service, built on first use. Any thread.
  static PluginLibraryService& instance();

  PluginLibraryService() = default;
  ~PluginLibraryService();
  PluginLibraryService(const PluginLibraryService&) = delete;
  PluginLibraryService& operator=(const PluginLibraryService&) = delete;

  // Replaces the folders to scan. Any thread.
  void setPluginDirectories(const std::vector<std::string>& directories);
  std::vector<std::string> getPluginDirectories() const;
  // Starts a scan on a new thread (asynchronous) or runs it inline. While a scan is active it
  // logs "[DIAG] PluginScanSkipped reason=already_active" and returns. UI thread.
  void scan(bool asynchronous);
  // Waits for the scan thread; it does not ask the scan to stop. Not from the scan thread.
  void joinScanThread();

  // Progress, for the start-up tick. Any thread.
  bool isScanActive() const { return scanActive.load(std::memory_order_acquire); }
  std::string getScanStatusText() const;
  std::string getScanCurrentItem() const;
  // The bundles the last scan found. Any thread.
  std::vector<std::string> getFoundPlugins() const;

  // Written by the scan, read by the start-up tick.
  std::atomic<bool> scanActive{false};
  std::atomic<int> scanCurrentIndex{0};
  std::atomic<int> scanTotal{0};

 private:
  void runScan_();

  mutable std::mutex mutex_;               // guards everything below
  std::vector<std::string> directories_;
  std::string statusText_;
  std::string currentItem_;
  std::vector<std::string> found_;
  std::thread scanThread_;                 // started and joined on the UI thread
};

}  // namespace tw
