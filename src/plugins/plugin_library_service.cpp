#include "plugins/plugin_library_service.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "runtime/bounded_json.h"
#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "platform/replace_file.h"
#include "plugin_hosts/plugin_quirks.h"

extern char** environ;

// Lines carry the name of the step they belong to, also when written from a helper.
#define TW_LOG_AS(function, gateLevel, tagLevel)                                        \
  for (bool twLogOpen_ = ::tw::IsLogLevelEnabled(gateLevel); twLogOpen_; twLogOpen_ = false) \
  ::tw::LogLine((tagLevel), (function), static_cast<uint32_t>(__LINE__)).stream()

namespace tw {

namespace fs = std::filesystem;

namespace {

std::string LowerExtension(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string CanonicalKey(const std::string& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical.string();
}

bool IsNotFound(int error) { return error == ENOENT || error == ENOTDIR; }

// Last-write time in nanoseconds since 1970 (the link target's); 0 when it cannot be read.
uint64_t LastWriteNs(const std::string& path, int* error = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (error) *error = errno;
    return 0;
  }
  if (error) *error = 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
         static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

// Walks `folder` recursively without following directory links and without descending into
// ".vst3" folders; calls `visit(path, isBundle)` for each plug-in file.
template <class Visit>
void WalkPluginFiles(const std::string& folder, Visit&& visit) {
  fs::recursive_directory_iterator it(folder);
  for (; it != fs::recursive_directory_iterator(); ++it) {
    const fs::directory_entry& entry = *it;
    std::error_code ec;
    const fs::file_status status = entry.status(ec);
    if (ec) continue;
    const std::string ext = LowerExtension(entry.path());
    if (fs::is_directory(status)) {
      if (ext == ".vst3") {
        it.disable_recursion_pending();
        visit(entry.path().string(), true);
      }
    } else if (fs::is_regular_file(status) && ext == ".vst3") {
      visit(entry.path().string(), false);
    }
  }
}

std::string ProbeProgramBesideExecutable() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "tarnwick-plugin-probe";
  return (self.parent_path() / "tarnwick-plugin-probe").string();
}

}  // namespace

struct PluginLibraryService::WalkState {
  std::map<std::string, size_t> index;
  std::set<std::string> seen;
  int counter = 0;
  bool changed = false;
};

PluginLibraryService& PluginLibraryService::instance() {
  static PluginLibraryService service;
  return service;
}

PluginLibraryService::PluginLibraryService() : probeProgram_(ProbeProgramBesideExecutable()) {}

PluginLibraryService::~PluginLibraryService() { joinScanThread(); }

void PluginLibraryService::setPluginDirectories(const std::vector<std::string>& dirs) {
  std::lock_guard<std::mutex> lock(directoriesMutex);
  pluginDirectories = dirs;
}

std::vector<std::string> PluginLibraryService::getPluginDirectories() const {
  std::lock_guard<std::mutex> lock(directoriesMutex);
  return pluginDirectories;
}

void PluginLibraryService::setProbeProgram(const std::string& program) { probeProgram_ = program; }

void PluginLibraryService::setProbeSilenceLimitMs(int milliseconds) {
  probeSilenceLimitMs_.store(std::max(1, milliseconds));
}

std::string PluginLibraryService::getScanStatusText() const {
  std::lock_guard<std::mutex> lock(progressMutex);
  return statusText;
}

std::string PluginLibraryService::getScanCurrentItem() const {
  std::lock_guard<std::mutex> lock(progressMutex);
  return currentItem;
}

std::vector<PluginInfo> PluginLibraryService::getPlugins() const {
  std::lock_guard<std::mutex> lock(pluginsMutex);
  return plugins;
}

void PluginLibraryService::setPluginsForTesting(std::vector<PluginInfo> list) {
  std::lock_guard<std::mutex> lock(pluginsMutex);
  plugins = std::move(list);
}

void PluginLibraryService::setProgressTexts_(const std::string& status, const std::string& item) {
  std::lock_guard<std::mutex> lock(progressMutex);
  statusText = status;
  currentItem = item;
}

void PluginLibraryService::scan(bool async) {
  bool expected = false;
  if (!scanActive.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    TW_LOG_AS("scan", 2, 2) << "[DIAG] PluginScanSkipped reason=already_active\n";
    return;
  }
  joinScanThread();
  if (!async) {
    scanImpl();
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(threadMutex);
    scanThread = std::thread([this] { scanImpl(); });
  } catch (...) {
    scanActive.store(false, std::memory_order_release);
    throw;
  }
}

void PluginLibraryService::joinScanThread() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (scanThread.joinable()) worker = std::move(scanThread);
  }
  if (worker.joinable()) worker.join();
}

void PluginLibraryService::scanImpl() {
  try {
    std::vector<std::string> folders;
    {
      std::lock_guard<std::mutex> lock(directoriesMutex);
      folders = pluginDirectories;
    }
    progressTotal.store(0);
    progressCurrent.store(0);
    setProgressTexts_("Enumerating plugin files", "");
    scanFolders.clear();
    for (const auto& f : folders) {
      if (!f.empty()) scanFolders.push_back(f);
    }
    bool rebuildCache = false;
    try {
      loadMetadata("");
    } catch (const std::exception& e) {
      // A damaged cache must not stop every later scan: start empty and write a new file.
      TW_LOG_AS("scanImpl", 1, 1) << "[DIAG] PluginScanError code=cache_unreadable detail="
                                  << e.what() << '\n';
      std::lock_guard<std::mutex> lock(pluginsMutex);
      plugins.clear();
      rebuildCache = true;
    }
    int count = 0;
    try {
      for (const auto& folder : scanFolders) {
        std::error_code ec;
        if (!fs::exists(folder, ec)) {
          if (ec) throw fs::filesystem_error("status", folder, ec);
          continue;
        }
        WalkPluginFiles(folder, [&](const std::string&, bool) { ++count; });
      }
    } catch (const std::exception&) {
      count = 0;
    }
    progressTotal.store(count);
    progressCurrent.store(0);
    setProgressTexts_("Scanning plugins", "");
    callbackTotal = count;
    progressCallback = [this](int current, int total, const std::string& status,
                              const std::string& item) {
      progressCurrent.store(current);
      if (total > 0) progressTotal.store(total);
      setProgressTexts_(status, item);
    };
    const bool changed = scanPluginsIncremental() || rebuildCache;
    if (changed) {
      saveMetadata("");
    } else {
      TW_LOG_AS("scanImpl", 3, 3)
          << "[incremental] No metadata changes detected; skipping saveMetadata.\n";
    }
  } catch (const std::exception& e) {
    TW_LOG_AS("scanImpl", 1, 1) << "[DIAG] PluginScanError code=exception detail=" << e.what()
                                << '\n';
  } catch (...) {
    TW_LOG_AS("scanImpl", 1, 1) << "[DIAG] PluginScanError code=unknown_exception\n";
  }
  progressCallback = nullptr;
  scanActive.store(false, std::memory_order_release);
  setProgressTexts_("Scan complete", "");
}

bool PluginLibraryService::scanPluginsIncremental() {
  std::lock_guard<std::mutex> lock(pluginsMutex);
  WalkState state;
  for (size_t i = 0; i < plugins.size(); ++i) state.index[CanonicalKey(plugins[i].path)] = i;
  walk_ = &state;
  struct Reset {
    WalkState*& w;
    ~Reset() { w = nullptr; }
  } reset{walk_};

  for (const auto& folder : scanFolders) {
    reportProgress(state.counter, "Scanning folder", folder);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      const int error = errno;
      if (IsNotFound(error)) {
        TW_LOG_AS("scanPluginsIncremental", 3, 1) << "  ¡No existe! Me salto.\n";
        continue;
      }
      throw fs::filesystem_error("status", folder, std::error_code(error, std::generic_category()));
    }
    try {
      WalkPluginFiles(folder, [&](const std::string& path, bool bundle) {
        try {
          scanOnePath(path, bundle);
        } catch (...) {
          // Standard exceptions are handled inside; anything else skips this entry only.
          TW_LOG_AS("scanImpl", 1, 1) << "[DIAG] PluginError stage=scan-exception path=" << path
                                      << " reason=" << CurrentExceptionMessage() << '\n';
        }
      });
    } catch (const std::exception& e) {
      TW_LOG_AS("scanPluginsIncremental", 3, 1)
          << "Error recorriendo directorio: " << folder << "  (" << e.what() << ")\n";
    }
  }
  const size_t before = plugins.size();
  plugins.erase(std::remove_if(plugins.begin(), plugins.end(),
                               [&](const PluginInfo& p) {
                                 return state.seen.count(CanonicalKey(p.path)) == 0;
                               }),
                plugins.end());
  if (plugins.size() != before) state.changed = true;
  finalizePluginList();
  return state.changed;
}

void PluginLibraryService::scanOnePath(const std::string& path, bool bundle) {
  WalkState& state = *walk_;
  ++state.counter;
  reportProgress(state.counter, "Scanning plugins", path);
  const std::string key = CanonicalKey(path);
  state.seen.insert(key);
  try {
    const uint64_t time = LastWriteNs(path);
    const auto found = state.index.find(key);
    if (found != state.index.end() && plugins[found->second].lastModified == time) return;
    PluginInfo info;
    if (!bundle) {
      info = loadPluginInfo(path);
      info.path = key;
      info.isBundle = false;
    } else {
      const fs::path bundlePath(path);
      const fs::path moduleFile = bundlePath / "Contents" / "x86_64-linux" /
                                  (bundlePath.stem().string() + ".so");
      int error = 0;
      struct stat st {};
      if (::stat(moduleFile.c_str(), &st) != 0) error = errno;
      if (error != 0) {
        if (!IsNotFound(error)) {
          throw fs::filesystem_error("status", moduleFile,
                                     std::error_code(error, std::generic_category()));
        }
        TW_LOG_AS("operator ()", 3, 1)
            << "VST3 bundle sin binario esperado: " << moduleFile.string() << '\n';
        return;
      }
      info = loadPluginInfo(moduleFile.string());
      info.path = key;
      info.isBundle = true;
    }
    info.lastModified = time;
    if (info.isValid) {
      if (found != state.index.end()) {
        plugins[found->second] = info;
      } else {
        plugins.push_back(info);
      }
      state.changed = true;
    } else {
      TW_LOG_AS("operator ()", 1, 1) << "[DIAG] PluginError stage=scan-invalid path=" << key
                                     << " reason=\n";
    }
  } catch (const std::exception& e) {
    TW_LOG_AS("operator ()", 1, 1) << "[DIAG] PluginError stage=scan-exception reason=" << e.what()
                                   << '\n';
  }
}

void PluginLibraryService::reportProgress(int current, const std::string& status,
                                          const std::string& item) {
  if (!progressCallback) return;
  try {
    progressCallback(current, std::max(callbackTotal, 0), status, item);
  } catch (...) {
    TW_LOG_AS("reportProgress", 1, 1) << "[DIAG] PluginScanProgressError message=" << CurrentExceptionMessage()
                                      << '\n';
  }
}

void PluginLibraryService::finalizePluginList() {
  plugins.erase(std::remove_if(plugins.begin(), plugins.end(),
                               [](const PluginInfo& p) { return p.type == "VST2" || !p.isValid; }),
                plugins.end());
  std::stable_sort(plugins.begin(), plugins.end(),
                   [](const PluginInfo& a, const PluginInfo& b) { return a.nameShown < b.nameShown; });
}

void PluginLibraryService::setPluginEnabled(const std::string& nameShown, bool enabled) {
  std::lock_guard<std::mutex> lock(pluginsMutex);
  PluginInfo* hit = nullptr;
  for (auto& p : plugins) {
    if (p.nameShown == nameShown) {
      p.enabled = enabled;
      hit = &p;
      break;
    }
  }
  const std::string banner = " " + std::string(72, '=');
  TW_LOG_AS("setPluginEnabled", 3, 1) << banner << '\n';
  if (hit) {
    TW_LOG_AS("setPluginEnabled", 3, 1)
        << "PluginLibrary::setPlugin " << (hit->enabled ? 1 : 0) << ": " << hit->nameShown << '\n';
  }
  for (const auto& p : plugins) {
    TW_LOG_AS("setPluginEnabled", 3, 1)
        << "plugin: " << p.nameShown << " is enabled: " << (p.enabled ? 1 : 0) << '\n';
  }
  TW_LOG_AS("setPluginEnabled", 3, 1) << banner << '\n';
}

void PluginLibraryService::setPluginEnabledByPath(const std::string& path, bool enabled) {
  std::lock_guard<std::mutex> lock(pluginsMutex);
  if (path.empty()) return;
  for (auto& p : plugins) {
    if (p.path == path) {
      p.enabled = enabled;
      break;
    }
  }
  TW_LOG_AS("setPluginEnabledByPath", 3, 1) << "PluginLibrary::setPluginByPath "
                                            << (enabled ? "enabled" : "disabled") << ": " << path
                                            << '\n';
}

// ---- cache file ----

std::string PluginLibraryService::resolveMetadataPath_(const std::string& path) {
  if (!path.empty()) {
    metadataPath = path;
    return path;
  }
  if (!metadataPath.empty()) return metadataPath;
  try {
    metadataPath = ResolveSettingsFilePath("plugin_metadata.json").string();
  } catch (const std::exception&) {
    metadataPath.clear();
  }
  return metadataPath;
}

void PluginLibraryService::loadMetadata(const std::string& requested) {
  std::lock_guard<std::mutex> lock(pluginsMutex);
  const std::string path = resolveMetadataPath_(requested);
  std::string text;
  const JsonReadResult fileRead = ReadBoundedFileText(path, kPluginCacheJsonLimits.maxBytes, text);
  if (fileRead == JsonReadResult::kOpenFailed) {
    TW_LOG_AS("loadMetadata", 3, 1) << "Metadata file not found: " << path << '\n';
    return;
  }
  if (fileRead == JsonReadResult::kTooLarge) throw std::runtime_error("cache file larger than 16 MiB");
  // One JSON value is read; text after it is not examined.
  nlohmann::json root;
  std::string detail;
  if (ParseBoundedJson(text, kPluginCacheJsonLimits, root, JsonTrailingText::kIgnored, &detail) !=
      JsonReadResult::kOk) {
    throw std::runtime_error("cache file " + detail);
  }
  if (root.is_null()) root = nlohmann::json::object();
  if (!root.is_object()) {
    throw nlohmann::json::type_error::create(
        305, std::string("cannot use operator[] with a string argument with ") + root.type_name(),
        &root);
  }
  std::vector<PluginInfo> read;
  if (root.contains("plugins") && !root["plugins"].is_null()) {
    const nlohmann::json& list = root["plugins"];
    for (const auto& element : list) {
      PluginInfo info = PluginInfoFromJson(element);
      updateSynthAndMidiFlags(info);
      read.push_back(std::move(info));
    }
  }
  plugins.clear();
  for (auto& info : read) {
    if (info.type == "VST3") plugins.push_back(std::move(info));
  }
}

void PluginLibraryService::saveMetadata(const std::string& requested) {
  std::lock_guard<std::mutex> lock(pluginsMutex);
  const std::string path = resolveMetadataPath_(requested);
  std::stable_sort(plugins.begin(), plugins.end(),
                   [](const PluginInfo& a, const PluginInfo& b) { return a.nameShown < b.nameShown; });
  nlohmann::json doc;
  for (auto& p : plugins) {
    struct stat st {};
    bool exists = true;
    if (::stat(p.path.c_str(), &st) != 0) {
      // A path that cannot be examined (too long, not permitted, a loop of links) is written as
      // it is: one entry must not stop every later save of the whole library.
      const int error = errno;
      if (!IsNotFound(error)) {
        TW_LOG_AS("saveMetadata", 1, 1) << "[DIAG] PluginCacheEntryUnexamined path=" << p.path
                                        << " error=" << std::strerror(error) << '\n';
      }
      exists = false;
    }
    p.isExtractedFromShell = HasPluginQuirk(PluginQuirk::kShellContainer, p.path);
    if (p.lastModified == 0 && exists) {
      p.lastModified = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                       static_cast<uint64_t>(st.st_mtim.tv_nsec);
    }
    doc["plugins"].push_back(PluginInfoToJson(p));
    TW_LOG_AS("saveMetadata", 3, 1) << "Saving: " << p.nameShown << " | Path: " << p.path
                                    << " | Exists: " << (exists ? 1 : 0)
                                    << " | isExtractedFromShell: "
                                    << (p.isExtractedFromShell ? 1 : 0) << '\n';
  }
  const std::string text = plugins.empty() ? std::string("null") : doc.dump(4);
  // A crash or a full disk in the middle of the write leaves the earlier file in place.
  if (platform::ReplaceFileContents(path, text, platform::kPrivateFileMode) != platform::ReplaceFileResult::kOk) {
    TW_LOG_AS("saveMetadata", 3, 1) << "Failed to write metadata file: " << path << '\n';
  }
}

// ---- probing ----

bool PluginLibraryService::Is64BitDLL(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      TW_LOG_AS("Is64BitDLL", 3, 1) << "Failed to open file: " << path << '\n';
      return false;
    }
    unsigned char dos[64];
    in.read(reinterpret_cast<char*>(dos), sizeof dos);
    if (in.gcount() < 64) {
      TW_LOG_AS("Is64BitDLL", 3, 1) << "Failed to read complete DOS header\n";
      return false;
    }
    if (dos[0] == 0x7F && dos[1] == 'E' && dos[2] == 'L' && dos[3] == 'F') {
      // ELF: 64-bit class, x86-64 machine.
      const uint16_t machine = static_cast<uint16_t>(dos[18] | (dos[19] << 8));
      return dos[4] == 2 && machine == 62;
    }
    const uint16_t magic = static_cast<uint16_t>(dos[0] | (dos[1] << 8));
    if (magic != 0x5A4D) {
      TW_LOG_AS("Is64BitDLL", 3, 1) << "Invalid DOS header: " << path << '\n';
      return false;
    }
    int32_t lfanew = 0;
    std::memcpy(&lfanew, dos + 60, 4);
    if (lfanew < 64 || lfanew > 0x100000) {
      TW_LOG_AS("Is64BitDLL", 3, 1) << "Invalid e_lfanew offset: " << lfanew << '\n';
      return false;
    }
    in.seekg(lfanew);
    if (!in) {
      TW_LOG_AS("Is64BitDLL", 3, 1) << "Failed to seek to NT header\n";
      return false;
    }
    unsigned char nt[264];
    in.read(reinterpret_cast<char*>(nt), sizeof nt);
    if (in.gcount() < 264) {
      TW_LOG_AS("Is64BitDLL", 3, 1) << "Failed to read complete NT header\n";
      return false;
    }
    const uint32_t signature = static_cast<uint32_t>(nt[0] | (nt[1] << 8) | (nt[2] << 16) |
                                                     (static_cast<uint32_t>(nt[3]) << 24));
    if (signature != 0x00004550) {
      TW_LOG_AS("Is64BitDLL", 3, 1) << "Invalid NT header: " << path << '\n';
      return false;
    }
    return static_cast<uint16_t>(nt[4] | (nt[5] << 8)) == 0x8664;
  } catch (const std::exception& e) {
    TW_LOG_AS("Is64BitDLL", 3, 1) << "Exception reading file: " << e.what() << '\n';
    return false;
  } catch (...) {
    TW_LOG_AS("Is64BitDLL", 3, 1) << "Unknown exception reading file\n";
    return false;
  }
}

PluginInfo PluginLibraryService::loadPluginInfo(const std::string& given) {
  PluginInfo info;
  const fs::path absolute = fs::absolute(given);
  info.path = absolute.string();
  info.nameShown = absolute.stem().string();
  info.isExtractedFromShell = false;
  const bool outsideVendor = HasPluginQuirk(PluginQuirk::kMakerFilesNotProbed, info.path);
  {
    struct stat st {};
    if (::stat(info.path.c_str(), &st) != 0) {
      TW_LOG_AS("loadPluginInfo", 3, 1)
          << "Failed to retrieve file info: " << std::strerror(errno) << '\n';
    } else {
      info.fileSize = static_cast<uint64_t>(st.st_size);
      info.lastModified = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                          static_cast<uint64_t>(st.st_mtim.tv_nsec);
    }
  }
  info.architecture = Is64BitDLL(info.path) ? "x64" : "x86";
  if (outsideVendor) {
    TW_LOG_AS("loadPluginInfo", 3, 1) << "Detected Steinberg plugin, using basic info: "
                                      << info.path << '\n';
    info.isValid = true;
    info.type = info.path.find(".vst3") != std::string::npos ? "VST3" : "VST2";
    info.vendor = "Steinberg";
    info.name = info.nameShown;
    return info;
  }
  if (LowerExtension(absolute) == ".dll") {
    TW_LOG_AS("loadPluginInfoInternal", 3, 1)
        << "VST2 support disabled. Skipping plugin metadata load: " << info.path << '\n';
    return info;
  }
  PluginInfo probed;
  if (!runProbeProgram_(info.path, probed) || !probed.isValid) return info;
  info.isValid = true;
  info.type = probed.type;
  info.id = static_cast<int32_t>(plugins.size());
  info.name = probed.name;
  info.nameShown = probed.nameShown;
  info.vendor = probed.vendor;
  info.category = probed.category;
  info.vst_version = probed.vst_version;
  info.subcategories = probed.subcategories;
  info.subcategory = probed.subcategory;
  info.classFlags = probed.classFlags;
  info.audioInputCount = probed.audioInputCount;
  info.audioOutputCount = probed.audioOutputCount;
  info.eventInputCount = probed.eventInputCount;
  info.eventOutputCount = probed.eventOutputCount;
  info.isSynth = probed.isSynth;
  info.supportsMIDI = probed.supportsMIDI;
  updateSynthAndMidiFlags(info);
  return info;
}

// Runs the probe program on `path` and reads its answer. Every failure (the program cannot be
// started, stays silent past the limit, or ends without a complete record, by crashing, by
// exiting non-zero or with a bad answer) is logged with its outcome and counts as a module that
// does not load.
bool PluginLibraryService::runProbeProgram_(const std::string& path, PluginInfo& info) {
  auto fail = [&](const std::string& outcome) {
    TW_LOG_AS("loadPluginInfoInternal", 1, 1) << "[DIAG] PluginProbeFailed path=" << path
                                              << " outcome=" << outcome << '\n';
    return false;
  };
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("pipe_failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = probeProgram_;
  std::string argument = path;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return fail(std::string("spawn_failed error=") + std::strerror(spawned));
  }
  std::string answer;
  bool silent = false;
  bool oversized = false;
  const int limit = probeSilenceLimitMs_.load();
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, limit);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      silent = true;
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    if (answer.size() > kPluginProbeAnswerJsonLimits.maxBytes) {
      oversized = true;
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  if (silent || oversized) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return fail(silent ? "timeout" : "bad_answer");
  }
  // The program closed its output; it must now end on its own, within the same limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  pid_t waited = 0;
  while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(1000);
  }
  if (waited == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return fail("timeout");
  }
  std::string exitOutcome;
  if (WIFSIGNALED(status)) {
    exitOutcome = "crashed signal=" + std::to_string(WTERMSIG(status));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    exitOutcome = "exit code=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  // The answer decides, not the exit status: a plug-in that leaks or faults while its module is
  // unloaded, after the probe has written its whole answer (a leak checker's report at exit,
  // say), is still described correctly. Without a complete answer the exit outcome is the cause.
  std::vector<std::string> lines;
  if (!ReadPluginProbeAnswer(answer, info, lines)) return fail(exitOutcome.empty() ? std::string("bad_answer") : exitOutcome);
  if (!exitOutcome.empty()) {
    TW_LOG_AS("loadPluginInfoInternal", 2, 2) << "[DIAG] PluginProbeExitAfterAnswer path=" << path
                                              << " outcome=" << exitOutcome << '\n';
  }
  for (const std::string& line : lines) TW_LOG_AS("loadPluginInfoInternal", 3, 1) << line << '\n';
  return true;
}

bool ReadPluginProbeAnswer(const std::string& answer, PluginInfo& info, std::vector<std::string>& logLines) {
  nlohmann::json parsed;
  if (ParseBoundedJson(answer, kPluginProbeAnswerJsonLimits, parsed) != JsonReadResult::kOk || !parsed.is_object()) {
    return false;
  }
  const auto record = parsed.find("record");
  const auto log = parsed.find("log");
  if (record == parsed.end() || !record->is_object() || log == parsed.end() || !log->is_array()) return false;
  std::vector<std::string> lines;
  for (const auto& line : *log) {
    if (!line.is_string()) return false;
    lines.push_back(line.get<std::string>());
  }
  try {
    info = PluginInfoFromJson(*record);
  } catch (const std::exception&) {
    return false;
  }
  logLines = std::move(lines);
  return true;
}

}  // namespace tw

#undef TW_LOG_AS
