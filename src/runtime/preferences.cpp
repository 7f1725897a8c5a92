/*
 * Keeps the preferences in two forms: a whole immutable record handed out as a shared snapshot,
 * and a few atomics that can be read without a lock. Publishing first applies the runtime values,
 * which may also start or stop the log writer, and then swaps in the new record under the
 * publishers' lock. Until something is published, readers get built-in defaults. The early readers
 * stand apart: they parse the settings file directly and change neither form.
 */
#include "runtime/preferences.h"
#include "runtime/shared_preferences.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/settings_json.h"

namespace tw {
namespace {

constexpr const char* kPreferencesFileName = "SettingsPreferences.xml";

// Packs the five values into one word, lowest bits first: 1 bit for acceleration, 11 for the
// initial delay, 10 for the repeat interval, 12 for the acceleration start, and the fastest repeat
// on top. Nothing is masked here, so values must already be in range or they spill into their
// neighbours. GetMidiPressHoldSettings undoes this layout, and the two must change together.
uint64_t PackPressHold(bool acceleration, int initialDelay, int repeatInterval, int accelStart,
                       int fastest) {
  uint64_t word = static_cast<uint64_t>(fastest);
  word = (word * 4096u) | static_cast<uint64_t>(accelStart);
  word = (word << 10) | static_cast<uint64_t>(repeatInterval);
  word = (word << 11) | static_cast<uint64_t>(initialDelay);
  return (word * 2u) | (acceleration ? 1u : 0u);
}

// Has to stay above g_pressHoldWord, which is initialised from it: within one source file such
// variables are set up in the order they are written.
const uint64_t kDefaultPressHoldWord = PackPressHold(false, 600, 150, 1500, 75);

// The published record: replaced whole, never changed after publication. Built on first use, so
// that a reader during another file's static start-up finds it.
PreferencesPublication& Published() {
  static PreferencesPublication publication;
  return publication;
}

// Runtime copies, written by ApplyRuntimePreferences and read lock-free on every thread.
std::atomic<int> g_monMixCurve{1};
std::atomic<bool> g_monitorAutoIndependentOfArm{kDefaultMonitorAutoIndependentOfArm};
std::atomic<bool> g_returnTracksRequireFxToPassAudio{true};
std::atomic<bool> g_playLockRetriggerOnOwnSceneLaunch{true};
std::atomic<uint64_t> g_pressHoldWord{kDefaultPressHoldWord};

}  // namespace

// Never returns null. The pointer keeps its record alive and unchanged even when a newer one is
// published meanwhile, so a caller that needs several consistent values should read them all from
// one snapshot.
std::shared_ptr<const SongSettings> SharedPreferencesSnapshot() {
  std::shared_ptr<const SongSettings> current = Published().cell.load();
  if (current) return current;
  // Made once and shared, so calls before the first publication do not each build a default
  // record.
  static const std::shared_ptr<const SongSettings> defaults = std::make_shared<const SongSettings>();
  return defaults;
}

// Returns a copy the caller may change freely; SharedPreferencesSnapshot avoids the cost of
// copying.
SongSettings GetPreferencesSnapshot() {
  std::shared_ptr<const SongSettings> current = Published().cell.load();
  if (!current) return SongSettings{};
  return *current;
}

// Settings may hold any numbers, so each is brought into range before it is stored. The result is
// false only when logging was to be switched on and its writer did not start; the other values are
// applied by then.
bool ApplyRuntimePreferences(const SongSettings& settings) {
  const int level = std::clamp(settings.diagnosticLogLevel, 1, 3);
  // The upper limits also guarantee that the values fit their fields in the packed word: 150 in 9
  // bits, 3000 in 12, 400 in 10 and 1000 in 11.
  const int fastest = std::clamp(settings.midiPressHoldFastestRepeatMs, 25, 150);
  const int accelStart = std::clamp(settings.midiPressHoldAccelerationStartMs, 750, 3000);
  const int repeat = std::clamp(settings.midiPressHoldRepeatIntervalMs, 75, 400);
  const int initial = std::clamp(settings.midiPressHoldInitialDelayMs, 200, 1000);
  // One store for all five values, so a reader on another thread never sees a new delay together
  // with an old interval.
  g_pressHoldWord.store(
      PackPressHold(settings.midiPressHoldAccelerationEnabled, initial, repeat, accelStart, fastest),
      std::memory_order_release);
  SetDiagnosticLogLevel(level);
  const int curve = settings.monMixCurve;
  // An unknown curve falls back to 1 and is not clamped to the nearest: 7 gives 1, not 2.
  g_monMixCurve.store(curve >= 0 && curve <= 2 ? curve : 1, std::memory_order_release);
  g_monitorAutoIndependentOfArm.store(settings.monitorAutoIndependentOfArm,
                                      std::memory_order_release);
  g_returnTracksRequireFxToPassAudio.store(settings.returnTracksRequireFxToPassAudio,
                                           std::memory_order_release);
  g_playLockRetriggerOnOwnSceneLaunch.store(settings.playLockRetriggerOnOwnSceneLaunch,
                                            std::memory_order_release);
  const bool wanted = settings.diagnosticLoggingEnabled;
  // The exchange returns the previous state, so the writer is started or stopped only on a real
  // change, and publishing the same settings again leaves it alone.
  const bool was = ExchangeDiagnosticLoggingEnabled(wanted);
  if (wanted && !was) return StartLogWriter();  // on failure the logger switched itself off
  if (!wanted && was) StopLogWriter();
  return true;
}

void PublishPreferences(const SongSettings& settings) {
  // A writer that cannot start leaves logging off, but the record is published all the same:
  // the runtime values above were already applied from it.
  ApplyRuntimePreferences(settings);
  // The copy is made before the lock is taken, which keeps the hold short. From here on the record
  // is const, and later changes to the caller's settings do not reach it.
  auto record = std::make_shared<const SongSettings>(settings);
  PreferencesPublication& published = Published();
  std::lock_guard lock(published.publishers);
  published.cell.publish(std::move(record));
}

PreferencesPublication& PreferencesPublicationForTesting() { return Published(); }

int GetMonMixCurve() {
  int curve = g_monMixCurve.load(std::memory_order_acquire);
  return curve >= 0 && curve <= 2 ? curve : 1;
}

bool GetMonitorAutoIndependentOfArm() {
  return g_monitorAutoIndependentOfArm.load(std::memory_order_acquire);
}

bool GetReturnTracksRequireFxToPassAudio() {
  return g_returnTracksRequireFxToPassAudio.load(std::memory_order_acquire);
}

bool GetPlayLockRetriggerOnOwnSceneLaunch() {
  return g_playLockRetriggerOnOwnSceneLaunch.load(std::memory_order_acquire);
}

uint64_t GetMidiPressHoldWord() { return g_pressHoldWord.load(std::memory_order_acquire); }

// Loads the word once and unpacks that copy, so the five values belong together. The shifts 1, 12,
// 22 and 34 are the running sums of the field widths in PackPressHold: 1, then 11, 10 and 12 more.
MidiPressHoldSettings GetMidiPressHoldSettings() {
  const uint64_t word = GetMidiPressHoldWord();
  MidiPressHoldSettings s;
  s.accelerationEnabled = (word & 0x1u) != 0;
  s.initialDelayMs = static_cast<int>((word >> 1) & 0x7FFu);
  s.repeatIntervalMs = static_cast<int>((word >> 12) & 0x3FFu);
  s.accelerationStartMs = static_cast<int>((word >> 22) & 0xFFFu);
  s.fastestRepeatMs = static_cast<int>((word >> 34) & 0x1FFu);
  return s;
}

EarlyStartupPreferences ReadEarlyStartupPreferencesFrom(const std::filesystem::path& primary,
                                                         const std::filesystem::path& fallback) {
  const EarlyStartupPreferences defaults;
  std::error_code ec;
  std::filesystem::path chosen = primary;
  // The fallback is taken only when the primary file is absent. A primary that exists but cannot
  // be opened or parsed gives the defaults instead.
  if (!std::filesystem::exists(primary, ec) && !fallback.empty() &&
      std::filesystem::exists(fallback, ec) && primary != fallback) {
    chosen = fallback;
  }
  std::ifstream in(chosen, std::ios::binary);
  if (!in) return defaults;
  try {
    nlohmann::json root = ParseSettingsJson(in);
    if (!root.is_object()) return defaults;
    EarlyStartupPreferences result;
    if (auto it = root.find("allowMultipleAppInstances"); it != root.end()) {
      // A member of the wrong type throws, and the catch below then returns the defaults whole,
      // dropping anything already read. A missing member just leaves its default.
      result.allowMultipleAppInstances = it->get<bool>();
    }
    std::string language = "EN";
    if (auto it = root.find("uiLanguage"); it != root.end()) language = it->get<std::string>();
    // Compared exactly, so "es" or any other text counts as not Spanish.
    result.uiLanguageSpanish = language == "ES";
    return result;
  } catch (const std::exception&) {
    return defaults;
  }
}

EarlyStartupPreferences ReadEarlyStartupPreferences() {
  try {
    std::filesystem::path primary = ResolveSettingsFilePath(kPreferencesFileName);
    std::filesystem::path base = GetAppBasePath();
    std::filesystem::path fallback = base.empty() ? std::filesystem::path()
                                                  : base / kPreferencesFileName;
    return ReadEarlyStartupPreferencesFrom(primary, fallback);
  } catch (const std::exception&) {
    return EarlyStartupPreferences{};
  }
}

// Both strings are inputs as well as outputs: the caller fills in its defaults first, and they
// stand when the file cannot be read.
void ReadEarlyMetronomePreferences(std::string& soundId, std::string& userSampleName) {
  try {
    nlohmann::json root;
    if (!ReadSettingsJsonObject(ResolveSettingsFilePath(kPreferencesFileName), root)) return;
    ReadSettingsMember(root, "metronomeSoundId", soundId);
    ReadSettingsMember(root, "metronomeUserSampleName", userSampleName);
  } catch (const std::exception&) {
    // No per-user folder: the values passed in stand.
  }
}

void ResetPreferencesForTesting() {
  {
    // Publishing null brings back the state before the first publication, in which the snapshot
    // functions answer with defaults. The lock keeps other publishers out for both steps.
    PreferencesPublication& published = Published();
    std::lock_guard lock(published.publishers);
    published.cell.publish(nullptr);
    published.cell.releaseSpares();
  }
  // These values repeat the initialisers of the atomics above and have to be kept equal to them,
  // or a test would start from a state the program never starts in.
  g_monMixCurve.store(1);
  g_monitorAutoIndependentOfArm.store(kDefaultMonitorAutoIndependentOfArm);
  g_returnTracksRequireFxToPassAudio.store(true);
  g_playLockRetriggerOnOwnSceneLaunch.store(true);
  g_pressHoldWord.store(kDefaultPressHoldWord);
  SetDiagnosticLogLevel(1);
  // Stops the writer only if logging was on until now.
  if (ExchangeDiagnosticLoggingEnabled(false)) StopLogWriter();
}

}  // namespace tw
