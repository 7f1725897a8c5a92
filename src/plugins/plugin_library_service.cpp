#include "plugins/plugin_library_service.h"

#include <filesystem>
#include <system_error>

#include "app/runtime/log.h"

namespace tw {

PluginLibraryService& PluginLibraryService::instance() {
  static PluginLibraryService service;
  return service;
}

PluginLibraryService::~PluginLibraryService() {
  if (scanThread_.joinable()) scanThread_.join();
}

void PluginLibraryService::setPluginDirectories(const std::vector<std::string>& directories) {
  std::lock_guard<std::mutex> lock(mutex_);
  directories_ = directories;
}

std::vector<std::string> PluginLibraryService::getPluginDirectories() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return directories_;
}

void PluginLibraryService::scan(bool asynchronous) {
  bool expected = false;
  if (!scanActive.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    TW_LOG(2, 2) << "[DIAG] PluginScanSkipped reason=already_active\n";
    return;
  }
  joinScanThread();
  if (!asynchronous) {
    runScan_();
    return;
  }
  try {
    scanThread_ = std::thread([this] { runScan_(); });
  } catch (...) {
    scanActive.store(false, std::memory_order_release);
  }
}

void PluginLibraryService::joinScanThread() {
  if (scanThread_.joinable() && scanThread_.get_id() != std::this_thread::get_id()) {
    scanThread_.join();
  }
}

std::string PluginLibraryService::getScanStatusText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statusText_;
}

std::string PluginLibraryService::getScanCurrentItem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentItem_;
}

std::vector<std::string> PluginLibraryService::getFoundPlugins() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return found_;
}

void PluginLibraryService::runScan_() {
  std::vector<std::string> folders = getPluginDirectories();
  std::vector<std::string> bundles;
  for (const auto& folder : folders) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        folder, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".vst3") {
        bundles.push_back(it->path().string());
        it.disable_recursion_pending();
      }
    }
  }
  scanTotal.store(static_cast<int>(bundles.size()), std::memory_order_release);
  for (size_t i = 0; i < bundles.size(); ++i) {
    scanCurrentIndex.store(static_cast<int>(i + 1), std::memory_order_release);
    std::lock_guard<std::mutex> lock(mutex_);
    currentItem_ = bundles[i];
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    found_ = std::move(bundles);
    currentItem_.clear();
  }
  scanActive.store(false, std::memory_order_release);
}

}  // namespace tw
