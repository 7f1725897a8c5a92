/*
 * Maintains the list of VST3 plug-ins, filled from a JSON cache file and brought up to date by
 * walking the configured folders. A scan loads the cache, counts the candidates, walks the folders
 * again, probes in a child process those whose last-write time differs from the cached one, drops
 * entries the walk did not meet, and saves if something changed. scanActive admits one scan at a
 * time, on the caller's thread or on scanThread. pluginsMutex guards the list and is held for the
 * whole walk, so getPlugins waits meanwhile, while folders and progress texts have mutexes of
 * their own.
 */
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
#include "platform/file_lock.h"
#include "platform/replace_file.h"
#include "plugin_hosts/plugin_module_file.h"
#include "plugin_hosts/plugin_quirks.h"
#include "plugins/plugin_link_policy.h"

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
  // std::tolower is undefined for negative values other than EOF, which a signed char holds for
  // bytes above 127, hence the cast first.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Resolves links so that different paths to one file share a key. A path that cannot be resolved,
// for instance because its file is gone, serves as its own key.
std::string CanonicalKey(const std::string& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical.string();
}

// ENOTDIR belongs here too: stat reports it when a parent in the path is a plain file, so nothing
// can exist at that path.
bool IsNotFound(int error) { return error == ENOENT || error == ENOTDIR; }

// Last-write time in nanoseconds since 1970 (the link target's); 0 when it cannot be read.
uint64_t LastWriteNs(const std::string& path, int* error = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (error) *error = errno;
    return 0;
  }
  if (error) *error = 0;
  // Seconds and nanoseconds are joined in one number: 5 s and 20 ns give 5000000020.
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
         static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

// The entries of the cache file's text; the reason it is damaged ("tooDeep", "syntaxError",
// "wrongKind": a root other than null or an object with its "plugins" list, or an entry that
// does not read) when it cannot be read, and then `out` is left unchanged.
const char* ReadCacheEntries(const std::string& text, std::vector<PluginInfo>& out) {
  // One JSON value is read; text after it is not examined.
  nlohmann::json root;
  const JsonReadResult parsed = ParseBoundedJson(text, kPluginCacheJsonLimits, root, JsonTrailingText::kIgnored);
  if (parsed != JsonReadResult::kOk) return JsonReadResultName(parsed);
  // The text null is the empty library; an object is one only with its list, since no save
  // writes an object without it.
  if (root.is_null()) return nullptr;
  if (!root.is_object()) return "wrongKind";
  const auto list = root.find("plugins");
  if (list == root.end() || list->is_null()) return "wrongKind";
  // Entries gather here and reach `out` only once the last has been read, so one bad entry rejects
  // the file instead of leaving half a list.
  std::vector<PluginInfo> read;
  try {
    // An object's member values are its elements; any other value is one element.
    for (const auto& element : *list) {
      PluginInfo info = PluginInfoFromJson(element);
      updateSynthAndMidiFlags(info);
      read.push_back(std::move(info));
    }
  } catch (const nlohmann::json::exception&) {
    return "wrongKind";
  }
  out = std::move(read);
  return nullptr;
}

std::string ProbeProgramBesideExecutable() {
  std::error_code ec;
  // The link names the running binary, so /opt/app/main yields /opt/app/tarnwick-plugin-probe
  // whatever the working directory is. Without it the bare name remains, which posix_spawn takes
  // relative to the working directory, as it does not search PATH.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "tarnwick-plugin-probe";
  return (self.parent_path() / "tarnwick-plugin-probe").string();
}

}  // namespace

// Bookkeeping for one walk. It lives on the stack of scanPluginsIncremental, and scanOnePath
// reaches it through walk_.
struct PluginLibraryService::WalkState {
  // Canonical key to position in `plugins` when the walk begins. Positions stay right because the
  // walk only replaces or appends entries; erasing and sorting come afterwards.
  std::map<std::string, size_t> index;
  // Keys that keep their entry: whatever is absent here after the walk is removed from the list.
  std::set<std::string> seen;
  // Every path the walk found a plug-in at, and for each key the first of its paths in byte
  // order.
  std::set<std::string> walkedPaths;
  std::map<std::string, std::string> listedPathOfKey;
  int counter = 0;
  // Becomes true when the list no longer matches the cache file, which makes scanImpl save it.
  bool changed = false;

  void markSeen(const std::string& key, const std::string& path) {
    seen.insert(key);
    walkedPaths.insert(path);
    // emplace leaves an existing value alone, so the smaller path is put in by hand. Finding
    // /b/x.vst3 and then /a/x.vst3 for one key leaves /a/x.vst3, and the reverse order gives the
    // same, so the result does not hang on directory order.
    auto [at, added] = listedPathOfKey.emplace(key, path);
    if (!added && path < at->second) at->second = path;
  }
};

PluginLibraryService& PluginLibraryService::instance() {
  static PluginLibraryService service;
  return service;
}

PluginLibraryService::PluginLibraryService() : probeProgram_(ProbeProgramBesideExecutable()) {}

// The worker uses this object, and destroying a std::thread that is still joinable ends the
// program, so the wait must come before the members go.
PluginLibraryService::~PluginLibraryService() { joinScanThread(); }

// scanImpl copies the list when it starts, so a change made during a scan counts from the next
// one.
void PluginLibraryService::setPluginDirectories(const std::vector<std::string>& dirs) {
  std::lock_guard<std::mutex> lock(directoriesMutex);
  pluginDirectories = dirs;
}

std::vector<std::string> PluginLibraryService::getPluginDirectories() const {
  std::lock_guard<std::mutex> lock(directoriesMutex);
  return pluginDirectories;
}

// Set this while no probe can be running: runProbeProgram_ reads the string without a lock.
void PluginLibraryService::setProbeProgram(const std::string& program) { probeProgram_ = program; }

void PluginLibraryService::setProbeSilenceLimitMs(int milliseconds) {
  // poll takes a negative timeout as waiting forever and 0 as not waiting at all, so both become 1
  // ms.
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

// Finds the listed path that is the same file as `target`, links followed. When several are, the
// first in byte order wins; when none is, the result is empty. The paths are copied first so that
// the file system is not queried under pluginsMutex.
std::string PluginLibraryService::listedPathLeadingTo(const std::string& target) const {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(pluginsMutex);
    for (const PluginInfo& info : plugins) paths.push_back(info.path);
  }
  std::string found;
  for (const std::string& path : paths) {
    std::error_code ec;
    // equivalent reports an error when a path cannot be examined, so an entry whose file is gone
    // is passed over rather than ending the search.
    if (path.empty() || !fs::equivalent(path, target, ec) || ec) continue;
    if (found.empty() || path < found) found = path;
  }
  return found;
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

// Claims scanActive for the whole scan; scanImpl gives it back at its end. A call made while
// another scan runs returns at once without waiting for it.
void PluginLibraryService::scan(bool async) {
  bool expected = false;
  if (!scanActive.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    TW_LOG_AS("scan", 2, 2) << "[DIAG] PluginScanSkipped reason=already_active\n";
    return;
  }
  // An earlier worker may have released the flag and still be joinable, and assigning a new thread
  // over a joinable one ends the program.
  joinScanThread();
  if (!async) {
    scanImpl();
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(threadMutex);
    scanThread = std::thread([this] { scanImpl(); });
  } catch (...) {
    // The thread never started, so scanImpl will not release the flag; left set, it would make
    // every later scan be skipped.
    scanActive.store(false, std::memory_order_release);
    throw;
  }
}

// The handle is moved out under the lock and joined outside it, so threadMutex is not held during
// the wait and a second caller finds nothing to join. The scan thread itself must not call this,
// as it would wait for its own end.
void PluginLibraryService::joinScanThread() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (scanThread.joinable()) worker = std::move(scanThread);
  }
  if (worker.joinable()) worker.join();
}

// Runs one scan from start to end. No exception may leave it, because it is also a thread's entry
// function, where that would end the program, and because the flag must be released after a
// failure too.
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
    // A damaged cache has been kept aside: the scan starts from what it finds and writes a new
    // file.
    const bool rebuildCache = loadMetadata("") == CacheRead::kDamaged;
    if (rebuildCache) TW_LOG_AS("scanImpl", 1, 1) << "[DIAG] PluginScanError code=cache_unreadable\n";
    // A first walk that only counts, to give progress a total. An error in it sets the total to 0
    // instead of stopping the scan.
    int count = 0;
    try {
      for (const auto& folder : scanFolders) {
        std::error_code ec;
        if (!fs::exists(folder, ec)) {
          if (ec) throw fs::filesystem_error("status", folder, ec);
          continue;
        }
        WalkPluginFolder(folder, [&](const std::string&, bool) { ++count; });
      }
    } catch (const std::exception&) {
      count = 0;
    }
    progressTotal.store(count);
    progressCurrent.store(0);
    setProgressTexts_("Scanning plugins", "");
    callbackTotal = count;
    // scanPluginsIncremental calls this with pluginsMutex held, so it must not reach anything that
    // locks that mutex; it touches only the atomics and progressMutex.
    progressCallback = [this](int current, int total, const std::string& status,
                              const std::string& item) {
      progressCurrent.store(current);
      if (total > 0) progressTotal.store(total);
      setProgressTexts_(status, item);
    };
    // The walk stands on the left of the || on purpose: with rebuildCache first, a damaged cache
    // would skip the walk and save a list that was never refreshed.
    const bool changed = scanPluginsIncremental() || rebuildCache;
    if (changed) {
      // This locks pluginsMutex itself, which works only because scanPluginsIncremental has
      // returned and released it; the mutex is not recursive.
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
  // Cleared after failures as well, and before the flag is released, since from then on another
  // scan may install its own callback.
  progressCallback = nullptr;
  scanActive.store(false, std::memory_order_release);
  setProgressTexts_("Scan complete", "");
}

// Brings the list in line with the folders and returns whether it has to be saved. The lock spans
// the whole walk because scanOnePath reads and writes `plugins` without locking.
bool PluginLibraryService::scanPluginsIncremental() {
  std::lock_guard<std::mutex> lock(pluginsMutex);
  WalkState state;
  for (size_t i = 0; i < plugins.size(); ++i) state.index[CanonicalKey(plugins[i].path)] = i;
  walk_ = &state;
  // Clears walk_ on every way out, the throw below included, so that it never points at a dead
  // stack object.
  struct Reset {
    WalkState*& w;
    ~Reset() { w = nullptr; }
  } reset{walk_};

  for (const auto& folder : scanFolders) {
    reportProgress(state.counter, "Scanning folder", folder);
    struct stat st {};
    // A folder that does not exist is skipped, and its entries leave the list at the end. Any
    // other error, such as a denied permission, throws before that removal and abandons the scan
    // without saving, so entries are not lost merely because the folder could not be examined.
    if (::stat(folder.c_str(), &st) != 0) {
      const int error = errno;
      if (IsNotFound(error)) {
        TW_LOG_AS("scanPluginsIncremental", 3, 1) << "  ¡No existe! Me salto.\n";
        continue;
      }
      throw fs::filesystem_error("status", folder, std::error_code(error, std::generic_category()));
    }
    try {
      WalkPluginFolder(folder, [&](const std::string& path, bool bundle) {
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
  // An entry is listed under a path the walk found it at, the path a load is allowed to take
  // (a cache written before may name where a link led instead).
  for (PluginInfo& p : plugins) {
    // A cached /store/x.vst3 that the walk reached through the link /plugins/x.vst3 is relisted
    // under the latter. A path the walk did find stays, even when a smaller one leads to the same
    // file.
    if (state.walkedPaths.count(p.path) != 0) continue;
    const auto listed = state.listedPathOfKey.find(CanonicalKey(p.path));
    // The walk did not meet this file at all; the removal below takes the entry out.
    if (listed == state.listedPathOfKey.end()) continue;
    p.path = listed->second;
    state.changed = true;
  }
  const size_t before = plugins.size();
  // Covers modules that are gone and those refused by the path rule, as neither was marked seen.
  // It has to follow the walk, because state.index holds positions in this vector.
  plugins.erase(std::remove_if(plugins.begin(), plugins.end(),
                               [&](const PluginInfo& p) {
                                 return state.seen.count(CanonicalKey(p.path)) == 0;
                               }),
                plugins.end());
  if (plugins.size() != before) state.changed = true;
  finalizePluginList();
  return state.changed;
}

// Handles one candidate of the walk: decides on its path, marks it seen, and probes it unless the
// cached time still matches. It needs walk_ set and pluginsMutex held, both by
// scanPluginsIncremental.
void PluginLibraryService::scanOnePath(const std::string& path, bool bundle) {
  WalkState& state = *walk_;
  // Refused and unusable candidates count too, as they did in the counting walk, so that current
  // and total speak of the same things.
  ++state.counter;
  reportProgress(state.counter, "Scanning plugins", path);
  const PluginPathVerdict verdict = DecidePluginPath(PluginType::VST3, path, scanFolders);
  if (bundle && verdict == PluginPathVerdict::kNoModule) {
    // Present but not usable now: a cached entry for it stays until its module is back.
    state.markSeen(CanonicalKey(path), path);
    const fs::path bundlePath(path);
    TW_LOG_AS("operator ()", 3, 1) << "VST3 bundle sin binario esperado: "
                                   << (bundlePath / "Contents" / "x86_64-linux" / (bundlePath.stem().string() + ".so")).string()
                                   << '\n';
    return;
  }
  if (verdict != PluginPathVerdict::kAllowed) {
    // Not seen: an entry cached for it before leaves the library.
    TW_LOG_AS("operator ()", 1, 1) << "[DIAG] PluginPathRefused stage=scan path=" << path
                                   << " reason=" << PluginPathVerdictCode(verdict) << '\n';
    return;
  }
  const std::string key = CanonicalKey(path);
  // Marked before the probe, so a cached entry survives a probe that fails. It keeps its old time,
  // which still differs from the file's, so the next scan probes it again.
  state.markSeen(key, path);
  try {
    const uint64_t time = LastWriteNs(path);
    const auto found = state.index.find(key);
    // Any difference triggers a probe, not just a newer time: with 200 cached and 150 on disk, an
    // older copy put back is probed as well.
    if (found != state.index.end() && plugins[found->second].lastModified == time) return;
    PluginInfo info = probe_(Vst3BundleModuleFile(path).string(), scanFolders);
    // The probe saw the module file, which may lie inside a bundle, and recorded that file's path
    // and time. The entry needs the path the walk found and that path's own time, since the next
    // scan compares exactly these.
    info.path = path;
    info.isBundle = bundle;
    info.lastModified = time;
    if (info.isValid) {
      if (found != state.index.end()) {
        plugins[found->second] = info;
      } else {
        // Appending leaves the positions held in state.index valid.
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

// A callback that throws is logged and the scan goes on; progress is not worth losing a scan for.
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

// The caller holds pluginsMutex. Names compare byte by byte, so "Zeta" sorts before "alpha", and
// entries with equal names keep their order.
void PluginLibraryService::finalizePluginList() {
  plugins.erase(std::remove_if(plugins.begin(), plugins.end(),
                               [](const PluginInfo& p) { return p.type == "VST2" || !p.isValid; }),
                plugins.end());
  std::stable_sort(plugins.begin(), plugins.end(),
                   [](const PluginInfo& a, const PluginInfo& b) { return a.nameShown < b.nameShown; });
}

// Changes the first entry with this name only; setPluginEnabledByPath tells apart entries that
// share one. Neither writes the cache file, so the choice lasts beyond the program only after a
// saveMetadata.
void PluginLibraryService::setPluginEnabled(const std::string& nameShown, bool enabled) {
  std::lock_guard<std::mutex> lock(pluginsMutex);
  PluginInfo* hit = nullptr;
  for (auto& p : plugins) {
    if (p.nameShown == nameShown) {
      p.enabled = enabled;
      // The pointer stays good until the end because the lock is held and the vector is not
      // resized.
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
    // Compared as text, with no links resolved, so the caller has to pass the path as listed. An
    // unknown path changes nothing, though the call is still logged.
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
  // A path given once is remembered, so later calls with an empty one, as scanImpl makes, use the
  // same file. Callers hold pluginsMutex, which guards metadataPath here.
  if (!path.empty()) {
    metadataPath = path;
    return path;
  }
  if (!metadataPath.empty()) return metadataPath;
  try {
    metadataPath = ResolveSettingsFilePath("plugin_metadata.json").string();
  } catch (const std::exception&) {
    // An empty path is not taken as settled: the next call tries to resolve the settings location
    // again.
    metadataPath.clear();
  }
  return metadataPath;
}

// Replaces the list only when the file was read in full; a missing or damaged file leaves the list
// in memory as it was, and a scan then compares against that.
PluginLibraryService::CacheRead PluginLibraryService::loadMetadata(const std::string& requested) {
  std::lock_guard<std::mutex> lock(pluginsMutex);
  const std::string path = resolveMetadataPath_(requested);
  std::string text;
  const JsonReadResult fileRead = ReadBoundedFileText(path, kPluginCacheJsonLimits.maxBytes, text);
  if (fileRead == JsonReadResult::kOpenFailed) {
    TW_LOG_AS("loadMetadata", 3, 1) << "Metadata file not found: " << path << '\n';
    return CacheRead::kMissing;
  }
  std::vector<PluginInfo> read;
  // Every read result other than kOk and kOpenFailed counts as damage, and its name becomes the
  // logged reason.
  const char* damage = fileRead == JsonReadResult::kOk ? ReadCacheEntries(text, read) : JsonReadResultName(fileRead);
  if (damage != nullptr) {
    TW_LOG_AS("loadMetadata", 1, 1) << "[DIAG] PluginCacheDamaged reason=" << damage << " path=" << path << '\n';
    keepDamagedCacheAside_(path);
    return CacheRead::kDamaged;
  }
  // The file reads again, so a save may replace it without moving it aside first.
  if (path == damagedCacheLeftInPlace_) damagedCacheLeftInPlace_.clear();
  plugins.clear();
  for (auto& info : read) {
    if (info.type == "VST3") plugins.push_back(std::move(info));
  }
  return CacheRead::kRead;
}

// As the settings files are: the damaged file is renamed aside whole, so that nothing the user
// had is lost when the library writes a new one; while that fails, no save replaces it.
bool PluginLibraryService::keepDamagedCacheAside_(const std::string& path) {
  std::string copy;
  {
    // The lock is taken on a neighbouring file, since the cache itself is about to be renamed. The
    // inner block releases it before the result is judged.
    const platform::ScopedFileLock fileLock(path + ".lock");
    copy = platform::KeepFileAside(path);
  }
  struct stat st {};
  // No copy and the file still there means the rename did not happen. lstat does not follow links,
  // so a link leading nowhere also counts as still there.
  if (copy.empty() && ::lstat(path.c_str(), &st) == 0) {
    // Remembered for saveMetadata, which tries the move again and gives up its write while that
    // fails.
    damagedCacheLeftInPlace_ = path;
    TW_LOG_AS("loadMetadata", 1, 1) << "[DIAG] PluginCacheRewriteRefused reason=damaged_file_not_kept_aside path="
                                    << path << '\n';
    return false;
  }
  // Kept aside now, or by another instance of the program already.
  if (!copy.empty()) TW_LOG_AS("loadMetadata", 1, 1) << "[DIAG] PluginCacheKeptAside path=" << copy << '\n';
  if (path == damagedCacheLeftInPlace_) damagedCacheLeftInPlace_.clear();
  return true;
}

// Sorts the list, fills in what entries lack and writes them all. Failures are only logged, so the
// caller does not learn of them.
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
    // Fills in a missing time only. Refreshing a known one would make a module changed since its
    // probe look up to date, and the next scan would skip it.
    if (p.lastModified == 0 && exists) {
      p.lastModified = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                       static_cast<uint64_t>(st.st_mtim.tv_nsec);
    }
    // The first access turns the null document into an object and its "plugins" member into an
    // array, so with no entries the document stays null.
    doc["plugins"].push_back(PluginInfoToJson(p));
    TW_LOG_AS("saveMetadata", 3, 1) << "Saving: " << p.nameShown << " | Path: " << p.path
                                    << " | Exists: " << (exists ? 1 : 0)
                                    << " | isExtractedFromShell: "
                                    << (p.isExtractedFromShell ? 1 : 0) << '\n';
  }
  std::string text;
  try {
    // An empty library is written as null, which ReadCacheEntries accepts as such. dump throws on
    // invalid UTF-8, and no file has been touched by then.
    text = plugins.empty() ? std::string("null") : doc.dump(4);
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 in an entry; the earlier file stays.
    TW_LOG_AS("saveMetadata", 1, 1) << "[DIAG] PluginCacheWriteError code=invalid_utf8 path=" << path << '\n';
    return;
  }
  // Reached only once the new text is ready, so the damaged file is not moved away without
  // something to put in its place.
  if (!damagedCacheLeftInPlace_.empty() && path == damagedCacheLeftInPlace_ && !keepDamagedCacheAside_(path)) return;
  // A crash or a full disk in the middle of the write leaves the earlier file in place.
  if (platform::ReplaceFileContents(path, text, platform::kPrivateFileMode) != platform::ReplaceFileResult::kOk) {
    TW_LOG_AS("saveMetadata", 3, 1) << "Failed to write metadata file: " << path << '\n';
  }
}

// ---- probing ----

bool PluginLibraryService::Is64BitDLL(const std::string& path) {
  // True only for x86-64 modules, ELF and PE alike. A file that cannot be read or is cut short
  // also gives false, so false alone does not prove a 32-bit module.
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      TW_LOG_AS("Is64BitDLL", 3, 1) << "Failed to open file: " << path << '\n';
      return false;
    }
    // 64 bytes is the size of the DOS header and of a 64-bit ELF header, so one read serves both
    // formats.
    unsigned char dos[64];
    in.read(reinterpret_cast<char*>(dos), sizeof dos);
    if (in.gcount() < 64) {
      TW_LOG_AS("Is64BitDLL", 3, 1) << "Failed to read complete DOS header\n";
      return false;
    }
    if (dos[0] == 0x7F && dos[1] == 'E' && dos[2] == 'L' && dos[3] == 'F') {
      // ELF: 64-bit class, x86-64 machine.
      const uint16_t machine = static_cast<uint16_t>(dos[18] | (dos[19] << 8));
      // The machine number is stored low byte first: bytes 62 and 0 at offset 18 give 62. A 32-bit
      // ELF module has class 1 and fails the first test.
      return dos[4] == 2 && machine == 62;
    }
    // The file starts with 'M' (0x4D) and 'Z' (0x5A); read low byte first, they make 0x5A4D.
    const uint16_t magic = static_cast<uint16_t>(dos[0] | (dos[1] << 8));
    if (magic != 0x5A4D) {
      TW_LOG_AS("Is64BitDLL", 3, 1) << "Invalid DOS header: " << path << '\n';
      return false;
    }
    int32_t lfanew = 0;
    std::memcpy(&lfanew, dos + 60, 4);
    // The offset comes from the file and is signed, so a set top bit makes it negative and fails
    // here. Below 64 it would point back into the DOS header; the upper bound is 1 MiB.
    if (lfanew < 64 || lfanew > 0x100000) {
      TW_LOG_AS("Is64BitDLL", 3, 1) << "Invalid e_lfanew offset: " << lfanew << '\n';
      return false;
    }
    in.seekg(lfanew);
    if (!in) {
      TW_LOG_AS("Is64BitDLL", 3, 1) << "Failed to seek to NT header\n";
      return false;
    }
    // 264 bytes are the 64-bit NT headers: 4 of signature, 20 of file header and 240 of optional
    // header. All must be present, though only the first six are used.
    unsigned char nt[264];
    in.read(reinterpret_cast<char*>(nt), sizeof nt);
    if (in.gcount() < 264) {
      TW_LOG_AS("Is64BitDLL", 3, 1) << "Failed to read complete NT header\n";
      return false;
    }
    // 'P', 'E', 0, 0 gives 0x00004550. The last byte is widened to unsigned before its shift,
    // because 24 places could push it into the sign bit of an int.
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
  return probe_(given, getPluginDirectories());
}

// Collects what the file itself tells, then asks the probe program for the rest. A step that fails
// returns what is known so far without setting isValid, and callers go by that flag.
PluginInfo PluginLibraryService::probe_(const std::string& given, const std::vector<std::string>& folders) {
  PluginInfo info;
  const fs::path absolute = fs::absolute(given);
  info.path = absolute.string();
  info.nameShown = absolute.stem().string();
  info.isExtractedFromShell = false;
  // Nothing of a module the rule refuses is run, in the probe program or here.
  const PluginPathVerdict verdict = DecidePluginPath(PluginType::VST3, absolute, folders);
  if (verdict != PluginPathVerdict::kAllowed) {
    TW_LOG_AS("loadPluginInfo", 1, 1) << "[DIAG] PluginPathRefused stage=probe path=" << info.path
                                      << " reason=" << PluginPathVerdictCode(verdict) << '\n';
    return info;
  }
  const bool outsideVendor = HasPluginQuirk(PluginQuirk::kMakerFilesNotProbed, info.path);
  {
    struct stat st {};
    // Not fatal: the size and time are simply not set, and the later steps decide whether the
    // module is valid.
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
    // Such a module is listed from its path and file data alone; the probe program is not started
    // for it.
    info.isValid = true;
    // The whole path is searched, not just the extension: in
    // /p/Foo.vst3/Contents/x86_64-linux/Foo.so only the bundle folder carries ".vst3". Entries
    // typed "VST2" are dropped by finalizePluginList.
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
  // Fields are copied one by one so that path, size, time and architecture stay as determined
  // here, whatever the probe program put in its record.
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
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile; a stray copy of
  // the write end would delay the end of output. The duplicate made as descriptor 1 does not
  // inherit the flag, so the probe program keeps its output.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("pipe_failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv takes pointers to writable characters, so both strings are copied, and the copies outlive
  // the spawn call.
  std::string program = probeProgram_;
  std::string argument = path;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, hence strerror(spawned) below.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // The parent's write end is closed by now, since while it stayed open read would never report
  // the end of output. After a failed spawn there is no child to wait for.
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return fail(std::string("spawn_failed error=") + std::strerror(spawned));
  }
  std::string answer;
  bool silent = false;
  bool oversized = false;
  // Read once, so that a change during the probe does not give the two waits different limits.
  const int limit = probeSilenceLimitMs_.load();
  // The limit bounds silence, not total time: each piece of output starts it anew. With 10000 ms,
  // a program that writes something every 9 s is not stopped by it.
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, limit);
    if (ready < 0 && errno == EINTR) continue;
    // 0 means the limit passed without output; a poll error other than an interruption is handled
    // as a timeout too.
    if (ready <= 0) {
      silent = true;
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end of output. A read error also ends the loop, and what has arrived by then is
    // judged as the answer.
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    // Bounds the memory a runaway program can take: the text passes the limit by at most one
    // buffer of 4096 bytes.
    if (answer.size() > kPluginProbeAnswerJsonLimits.maxBytes) {
      oversized = true;
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  // SIGKILL cannot be ignored by a hung module, and the waitpid after it collects the child so
  // that no zombie stays.
  if (silent || oversized) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return fail(silent ? "timeout" : "bad_answer");
  }
  // The program closed its output; it must now end on its own, within the same limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  pid_t waited = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs. It is asked before the clock is
  // read, so a child that has already ended is collected even when the deadline has passed.
  while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(1000);
  }
  if (waited == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return fail("timeout");
  }
  // Stays empty after a normal exit with status 0. A segmentation fault gives "crashed signal=11"
  // on Linux, and a return of 3 gives "exit code=3".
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

// Expects an object such as {"record": {...}, "log": ["text"]} with both members present. On
// false, `info` and `logLines` are left unchanged, since each is assigned only after its part has
// been read.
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
    // One log entry that is not a string rejects the whole answer, the record included.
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
