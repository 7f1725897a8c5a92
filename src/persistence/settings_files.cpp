#include "persistence/settings_files.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "app/runtime/log.h"
#include "app/runtime/paths.h"
#include "app/runtime/preferences.h"
#include "platform/file_lock.h"
#include "plugins/plugin_library_service.h"
#include "session/preferences_file.h"

namespace tw {
namespace {

using nlohmann::json;

constexpr const char* kDeviceKeys[] = {
    "HostApiName",           "AudioInputDeviceName",    "AudioOutputDeviceName",    "AudioInputDeviceIndex",
    "AudioOutputDeviceIndex", "AudioSampleRate",        "AudioBufferSize",          "enabledInputMonoPairs",
    "enabledInputStereoPairs", "enabledOutputMonoPairs", "enabledOutputStereoPairs", "MidiInputDeviceIndex",
    "MidiOutputDeviceIndex", "MidiInputDeviceName",     "MidiOutputDeviceName"};

bool HasAudioMidiConfigKeys(const json& object) {
  for (const char* key : kDeviceKeys) {
    if (object.contains(key)) return true;
  }
  return false;
}

void ReadPairList(const json& object, const char* key, std::vector<int32_t>& list) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return;
  for (const auto& e : *it) {
    if (!e.is_number_integer()) continue;
    try {
      list.push_back(ToCheckedInt(e, key));
    } catch (const std::out_of_range&) {
      // A pair start int cannot hold names no channel.
    }
  }
}

// Reads the device object into s, member by member, by reference: the nested object is never
// copied. Throws on a value of the wrong kind; members read before it stay.
void ReadDeviceObject(const json& o, AudioMidiSettings& s) {
  auto str = [&](const char* key, std::string& field) {
    if (auto it = o.find(key); it != o.end()) field = it->get<std::string>();
  };
  auto integer = [&](const char* key, int32_t& field) {
    if (auto it = o.find(key); it != o.end()) field = ToCheckedInt(*it, key);
  };
  str("HostApiName", s.hostApiName);
  str("AudioInputDeviceName", s.inputDeviceName);
  str("AudioOutputDeviceName", s.outputDeviceName);
  str("MidiInputDeviceName", s.midiInputDeviceName);
  str("MidiOutputDeviceName", s.midiOutputDeviceName);
  integer("AudioInputDeviceIndex", s.inputDeviceIndex);
  integer("AudioOutputDeviceIndex", s.outputDeviceIndex);
  integer("MidiInputDeviceIndex", s.midiInputDeviceIndex);
  integer("MidiOutputDeviceIndex", s.midiOutputDeviceIndex);
  if (auto it = o.find("AudioSampleRate"); it != o.end()) {
    if (!it->is_number()) throw std::invalid_argument("type must be number for key AudioSampleRate");
    s.sampleRate = it->get<double>();
  }
  integer("AudioBufferSize", s.framesPerBuffer);
  ReadPairList(o, "enabledInputMonoPairs", s.enabledInputMonoPairs);
  ReadPairList(o, "enabledInputStereoPairs", s.enabledInputStereoPairs);
  ReadPairList(o, "enabledOutputMonoPairs", s.enabledOutputMonoPairs);
  ReadPairList(o, "enabledOutputStereoPairs", s.enabledOutputStereoPairs);
}

enum class DeviceRead { kNotFound, kFound, kStopped };

DeviceRead ReadDeviceFile(const std::filesystem::path& path, bool nested, AudioMidiSettings& s) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return DeviceRead::kNotFound;
  try {
    json root = json::parse(in);
    const json* candidate = &root;
    if (nested && root.is_object()) {
      auto it = root.find("audioMidi");
      if (it != root.end() && it->is_object()) candidate = &*it;
    }
    if (!candidate->is_object() || !HasAudioMidiConfigKeys(*candidate)) return DeviceRead::kNotFound;
    ReadDeviceObject(*candidate, s);
    return DeviceRead::kFound;
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[DIAG] AudioMidiSettingsLoadError path=" << path.string() << " error=" << e.what() << '\n';
    return DeviceRead::kStopped;
  }
}

}  // namespace

void LoadSettingsPreferences(const std::string& fileName) {
  SongSettings s;
  std::filesystem::path path = ResolvePreferencesFilePath(fileName);
  bool migrate = false;
  std::error_code ec;
  if (!std::filesystem::path(fileName).is_absolute() && !std::filesystem::exists(path, ec)) {
    const std::filesystem::path old = GetAppBasePath() / fileName;
    if (std::filesystem::exists(old, ec) && !std::filesystem::equivalent(old, path, ec)) {
      path = old;
      migrate = true;
    }
  }
  const bool verbose = GetPreferencesSnapshot().diagnosticLogLevel >= 3;
  if (verbose) {
    TW_LOG(3, 3) << "Song::load_settings_preferences() file: " << fileName << '\n';
    TW_LOG(3, 3) << "Song::load_settings_preferences() app_base_path: " << GetAppBasePath().string() << '\n';
    TW_LOG(3, 3) << "Song::load_settings_preferences() filename: " << path.string() << '\n';
  }
  bool present = false;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Preferences file not found");
    present = true;
    const json root = json::parse(in);
    ReadPreferencesKeys(root, s);
    PluginLibraryService::instance().setPluginDirectories(s.pluginDirectories);
    if (verbose) TW_LOG(3, 3) << "Loaded preferences file." << '\n';
    if (migrate) SavePreferencesFile(s, ResolvePreferencesFilePath(fileName).string());
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[DIAG] PreferencesLoadError error=" << e.what() << '\n';
    // The repair below rewrites the file: keep what the user had, byte for byte, first.
    if (present && !migrate) {
      const platform::ScopedFileLock lock(path.string() + ".lock");
      const std::string copy = platform::KeepFileAside(path.string());
      if (!copy.empty()) TW_LOG(1, 1) << "[DIAG] SettingsFileKeptAside path=" << copy << '\n';
    }
    SavePreferencesFile(s, migrate ? ResolvePreferencesFilePath(fileName).string() : fileName);
  }
  std::string clickMessage;
  const bool clickReady = PrepareActiveMetronomeClick(s, &clickMessage);
  if (!clickReady || !clickMessage.empty()) {
    TW_LOG(1, 1) << "[DIAG] MetronomePreferencesSync status=" << (clickReady ? "warning" : "error")
                 << " message=" << clickMessage << '\n';
  }
  if (s.metronomeSoundId == "USER") {
    const std::filesystem::path click = ResolveSettingsFilePath(std::filesystem::path("samples") / "MetronomeUser.wav");
    if (!std::filesystem::exists(click, ec) || ec) {
      s.metronomeSoundId = "ORIGINAL";
      s.metronomeUserSampleName.clear();
      SavePreferencesFile(s, fileName);
    }
  }
  PublishPreferences(s);
}

int LoadSettingsAudioMidi(const std::filesystem::path& legacyPath, AudioMidiSettings& out) {
  out = AudioMidiSettings{};
  DeviceRead result = ReadDeviceFile(ResolveSettingsFilePath("SettingsPreferences.xml"), true, out);
  if (result == DeviceRead::kNotFound && !legacyPath.empty()) result = ReadDeviceFile(legacyPath, false, out);
  return result == DeviceRead::kFound ? 1 : 0;
}

}  // namespace tw
