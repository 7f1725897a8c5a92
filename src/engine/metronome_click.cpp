/*
 * Turns the click preferences into a cached mono buffer, and an imported audio file into the user
 * click that buffer may come from. Preparation derives a key from the preferences and the user
 * file, stops when the cache already matches, and otherwise builds outside the lock and swaps the
 * result in. Reading checks only whether the cache is filled, so changed preferences need a
 * prepare call, while an import empties the cache to force a rebuild. The file loader and writer
 * must be installed before a user click is prepared or imported.
 */
#include "engine/metronome_click.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "engine/metronome_click_builtin.h"
#include "engine/metronome_click_shaping.h"

namespace tw {

namespace {

constexpr const char* kUserClickFileName = "MetronomeUser.wav";
constexpr const char* kPrepareFailedText = "No se pudo preparar la claqueta activa.";
constexpr const char* kUserClickMissingText =
    "No se encontró la claqueta externa seleccionada. Se ha restaurado la claqueta por defecto.";

// Samples, rate and key are replaced together under the one lock, so a reader cannot pair one
// click's samples with another click's rate.
struct ClickCache {
  std::mutex mutex;
  std::vector<float> samples;  // guarded by mutex
  int32_t sampleRate = 0;      // guarded by mutex; 0 when empty
  std::string key;             // guarded by mutex
};

// A function-local static is constructed on first use and thread-safely, so callers do not depend
// on the initialisation order of globals.
ClickCache& Cache() {
  static ClickCache cache;
  return cache;
}

struct PendingError {
  std::mutex mutex;
  std::string text;  // guarded by mutex
};

PendingError& Pending() {
  static PendingError pending;
  return pending;
}

void SetPendingError(const std::string& text) {
  PendingError& p = Pending();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.text = text;
}

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// Null until installed; the functions that load either pointer test it first and report failure
// instead of calling through it.
std::atomic<ClickAudioFileLoader> gLoader{nullptr};
std::atomic<ClickWavFileWriter> gWriter{nullptr};

// A path cannot be swapped atomically like the two pointers above, so it needs a mutex.
std::mutex gFolderMutex;
std::filesystem::path gUserFolderForTesting;  // guarded by gFolderMutex

std::filesystem::path UserClickFolder() {
  {
    // The inner block drops the lock before the settings path is resolved, and the caller gets its
    // own copy of the path.
    std::lock_guard<std::mutex> lock(gFolderMutex);
    if (!gUserFolderForTesting.empty()) return gUserFolderForTesting;
  }
  return ResolveSettingsFilePath("samples");
}

// Decodes through the installed loader and averages each frame's channels; empty when the file
// cannot be read (*unreadable set) or holds no frames.
std::vector<float> LoadMono(const std::filesystem::path& path, int32_t* rate, bool* unreadable) {
  *unreadable = true;
  const ClickAudioFileLoader loader = gLoader.load();
  if (loader == nullptr) return {};
  int frames = 0, channels = 0, fileRate = 0;
  // The array form of unique_ptr frees with delete[], matching the loader's new[], on both returns
  // below.
  const std::unique_ptr<float[]> data(loader(path.string().c_str(), &frames, &channels, &fileRate));
  // A zero count or rate is reported as unreadable too, because the flag is cleared only after
  // this test. The test also keeps the average below from dividing by zero.
  if (!data || frames <= 0 || channels <= 0 || fileRate <= 0) return {};
  *unreadable = false;
  *rate = fileRate;
  std::vector<float> mono(static_cast<size_t>(frames));
  for (size_t f = 0; f < mono.size(); ++f) {
    float sum = 0.0f;
    // Samples are interleaved: in a stereo file frame 1 is data[2] and data[3], and values 0.6 and
    // 0.2 give 0.4.
    for (int c = 0; c < channels; ++c) sum += data[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
    mono[f] = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
  }
  return mono;
}

// The file name without its folder ('/' or '\\') and its last extension; the part after a ':'
// does not count; "." and ".." are their own stem; an empty stem gives the whole name.
std::string DisplayNameOf(const std::string& path) {
  // "C:\sounds\kick.hard.wav" gives "kick.hard": both separators count on any platform, and only
  // the last extension goes.
  const size_t slash = path.find_last_of("/\\");
  const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string name = fileName.substr(0, fileName.find(':'));
  if (name != "." && name != "..") {
    const size_t dot = name.find_last_of('.');
    // A dot in first place is kept, so ".wav" stays ".wav" rather than becoming empty.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
  }
  return name.empty() ? fileName : name;
}

// Writes the click to a new file beside `target`, syncs it, renames it over `target` and syncs
// the folder: the previous click survives any failure before the rename.
bool WriteClickReplacing(const std::filesystem::path& target, const std::vector<float>& samples) {
  const ClickWavFileWriter writer = gWriter.load();
  if (writer == nullptr) return false;
  const std::filesystem::path folder = target.parent_path();
  // Appended piece by piece: GCC 12 warns of a false overlap (-Wrestrict) when a literal is
  // prepended to a temporary string.
  std::string tempName = ".";
  tempName += target.filename().string();
  tempName += ".tmp-XXXXXX";
  // The temporary file must share the target's folder, because rename cannot move a file across
  // file systems.
  std::string pattern = (folder / tempName).string();
  // mkstemp overwrites the X's in place, so from here on pattern holds the real file name for the
  // writer, the rename and the unlink. It creates the file readable by its owner only, hence the
  // wider mode set next.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return false;
  ::fchmod(fd, 0644);
  bool ok = false;
  // One channel, and format 0 for 16-bit PCM. The writer opens the file by name while fd stays
  // open for the sync; ok starts false, so a writer that never sets it counts as failed.
  writer(pattern.c_str(), kClickRate, samples.data(), static_cast<int>(samples.size()), 1, 0, &ok);
  // The data must reach the disk before the rename, or a power cut could leave the final name on
  // an incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // Closing happens whether or not the write worked, and its result counts because close can
  // report a delayed write error.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(pattern.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(pattern.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable. Its outcome does not change the result,
  // since the new click is already in place.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace

std::string NormalizeMetronomeSoundId(const std::string& id) {
  if (id == "USER") return id;
  // The match is exact and case-sensitive: "bright" becomes "ORIGINAL".
  return FindBuiltinMetronomeClick(id) != nullptr ? id : std::string("ORIGINAL");
}

std::filesystem::path GetUserMetronomeClickPath() { return UserClickFolder() / kUserClickFileName; }

// A built-in gives a key such as "BRIGHT|kick"; a user click without its file gives
// "USER|kick|missing". Size and time let a replaced file miss the cache although the preferences
// are unchanged.
std::string MakeMetronomeClickCacheKey(const SongSettings& preferences) {
  const std::string id = NormalizeMetronomeSoundId(preferences.metronomeSoundId);
  std::string key = id + "|" + preferences.metronomeUserSampleName;
  if (id != "USER") return key;
  const std::filesystem::path path = GetUserMetronomeClickPath();
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  key += ec ? std::string("|missing") : "|size=" + std::to_string(size);
  // This call resets ec when it succeeds, so the test below concerns the time alone, not the size
  // read before.
  const auto time = std::filesystem::last_write_time(path, ec);
  if (!ec) key += "|mtime=" + std::to_string(static_cast<long long>(time.time_since_epoch().count()));
  return key;
}

// The outputs are written only after the last step that can fail, so a failure leaves *out and
// *sampleRate as the caller set them.
bool LoadUserMetronomeClick(const std::filesystem::path& path, std::vector<float>* out, int32_t* sampleRate,
                            std::string* error) {
  if (out == nullptr) {
    SetError(error, "No se pudo cargar la claqueta externa.");
    return false;
  }
  int32_t rate = 0;
  bool unreadable = true;
  const std::vector<float> mono = LoadMono(path, &rate, &unreadable);
  if (unreadable) {
    SetError(error, "No se pudo leer la claqueta externa seleccionada.");
    return false;
  }
  if (mono.empty()) {
    SetError(error, "La claqueta externa seleccionada no contiene audio válido.");
    return false;
  }
  std::vector<float> resampled = ResampleClickLinear(mono, rate, kClickRate);
  if (resampled.empty()) {
    SetError(error, "No se pudo convertir la claqueta externa seleccionada.");
    return false;
  }
  *out = std::move(resampled);
  if (sampleRate != nullptr) *sampleRate = kClickRate;
  if (error != nullptr) error->clear();
  return true;
}

// Clears the outputs first, so a failed attempt leaves no earlier samples behind. For "USER" it
// tries the file and falls back to "ORIGINAL"; the result then tells whether the fallback was
// built, not whether the user click was found.
bool BuildActiveMetronomeClick(const SongSettings& preferences, std::vector<float>* out, int32_t* sampleRate,
                               std::string* error) {
  if (out == nullptr) {
    SetError(error, kPrepareFailedText);
    return false;
  }
  out->clear();
  if (sampleRate != nullptr) *sampleRate = 0;
  const std::string id = NormalizeMetronomeSoundId(preferences.metronomeSoundId);
  if (id == "USER") {
    const std::filesystem::path path = GetUserMetronomeClickPath();
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && LoadUserMetronomeClick(path, out, sampleRate, error)) return true;
    const BuiltinMetronomeClick* original = FindBuiltinMetronomeClick("ORIGINAL");
    // A successful build clears *error, so the warning has to be set after this call or it would
    // be lost.
    const bool built = original != nullptr && BuildBuiltinMetronomeClick(*original, out, sampleRate, error);
    // A missing user click still gives a click, with a warning that start-up shows.
    SetError(error, kUserClickMissingText);
    SetPendingError(kUserClickMissingText);
    return built;
  }
  const BuiltinMetronomeClick* entry = FindBuiltinMetronomeClick(id);
  if (entry == nullptr) entry = FindBuiltinMetronomeClick("ORIGINAL");
  if (entry == nullptr) {
    const std::string text = "No se encontró ninguna claqueta interna válida.";
    SetError(error, text);
    SetPendingError(text);
    return false;
  }
  return BuildBuiltinMetronomeClick(*entry, out, sampleRate, error);
}

// The key is taken before the build: if the user file changes in between, the stored key describes
// the older file and the next call rebuilds. Two threads may build at once; the last to store
// wins.
bool PrepareActiveMetronomeClick(const SongSettings& preferences, std::string* error) {
  const std::string key = MakeMetronomeClickCacheKey(preferences);
  ClickCache& cache = Cache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    // A fallback for a missing user click is cached under the "USER" key, so repeated calls with
    // that key return here with no warning and do not retry the file until the key changes or an
    // import empties the cache.
    if (!cache.samples.empty() && cache.sampleRate > 0 && cache.key == key) {
      if (error != nullptr) error->clear();
      return true;
    }
  }
  std::vector<float> samples;
  int32_t rate = 0;
  std::string text;
  const bool built = BuildActiveMetronomeClick(preferences, &samples, &rate, &text);
  if (!built || samples.empty() || rate <= 0) {
    if (text.empty()) text = kPrepareFailedText;
    SetError(error, text);
    SetPendingError(text);
    return false;
  }
  {
    // Only a finished click is moved in, and the lock covers just these assignments, so readers
    // never wait for decoding or synthesis.
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.samples = std::move(samples);
    cache.sampleRate = rate;
    cache.key = key;
  }
  // After a success text is either empty or the fallback warning, so this also clears an old
  // message.
  SetError(error, text);
  return true;
}

bool GetActiveMetronomeClick(std::vector<float>* samples, int32_t* sampleRate) {
  ClickCache& cache = Cache();
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    empty = cache.samples.empty() || cache.sampleRate <= 0;
  }
  // The lock is released before this call because preparing takes the same non-recursive mutex;
  // holding it would deadlock.
  if (empty) PrepareActiveMetronomeClick(GetPreferencesSnapshot(), nullptr);
  // The state is tested again, since preparing may have failed or an import may have emptied the
  // cache meanwhile.
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.samples.empty() || cache.sampleRate <= 0) return false;
  if (samples != nullptr) *samples = cache.samples;
  if (sampleRate != nullptr) *sampleRate = cache.sampleRate;
  return true;
}

std::string TakePendingMetronomeClickError() {
  PendingError& p = Pending();
  std::lock_guard<std::mutex> lock(p.mutex);
  std::string text = std::move(p.text);
  // A moved-from string has an unspecified value, so it is cleared explicitly to keep the same
  // text from being taken twice.
  p.text.clear();
  return text;
}

bool ImportMetronomeUserSound(const std::string& sourcePath, std::string* displayName, std::string* error) {
  int32_t rate = 0;
  bool unreadable = true;
  const std::vector<float> mono = LoadMono(sourcePath, &rate, &unreadable);
  if (unreadable) {
    SetError(error, "No se pudo leer el archivo de claqueta.");
    return false;
  }
  if (mono.empty()) {
    SetError(error, "El archivo de claqueta no contiene audio válido.");
    return false;
  }
  std::vector<float> click = ResampleClickLinear(mono, rate, kClickRate);
  if (click.empty()) {
    SetError(error, "No se pudo convertir la claqueta externa.");
    return false;
  }
  // The fade is baked into the saved file because loading the user click applies no shaping. 6 ms
  // at 44100 Hz is 264.6, rounded to 265 samples.
  ApplyClickFadeOut(click, kClickRate, 0.006);
  const std::filesystem::path target = GetUserMetronomeClickPath();
  std::error_code ec;
  CreateFolders(target.parent_path(), ec);
  if (ec) {
    SetError(error, "No se pudo crear la carpeta samples.");
    return false;
  }
  if (!WriteClickReplacing(target, click)) {
    SetError(error, "No se pudo guardar la claqueta externa importada.");
    return false;
  }
  {
    // Emptied only after the new file is in place. GetActiveMetronomeClick does not compare keys,
    // so without this it would go on handing out the previous click.
    ClickCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.samples.clear();
    cache.sampleRate = 0;
    cache.key.clear();
  }
  if (displayName != nullptr) *displayName = DisplayNameOf(sourcePath);
  if (error != nullptr) error->clear();
  return true;
}

void SetMetronomeClickFileAccess(ClickAudioFileLoader loader, ClickWavFileWriter writer) {
  gLoader.store(loader);
  gWriter.store(writer);
}

void SetUserMetronomeClickFolderForTesting(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(gFolderMutex);
  gUserFolderForTesting = folder;
}

}  // namespace tw
