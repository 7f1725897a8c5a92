/*
 * Loads the audio and MIDI device choice and completes it against the devices present now.
 * LoadSettingsAudioMidi reads the main settings file and turns to the legacy file only when the
 * first offers no device settings. Whatever was read, even after an error halfway, then goes
 * through one completion step that fills in the host, devices, channel pairs and MIDI ports. The
 * readPairs flags link the two halves: they tell a channel list the user saved from one that still
 * needs defaults.
 */
#include "persistence/settings_files.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "app/runtime/log.h"
#include "app/runtime/paths.h"
#include "app/runtime/preferences.h"
#include "engine/midi_device_lookup.h"
#include "engine/pa_device_lookup.h"
#include "engine/port_audio_api.h"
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

// One known key is enough to accept an object as device settings, so a file holding only
// "AudioBufferSize" is read and the rest is completed later.
bool HasAudioMidiConfigKeys(const json& object) {
  for (const char* key : kDeviceKeys) {
    if (object.contains(key)) return true;
  }
  return false;
}

// Appends the integer elements of an array in order; false (the list then takes the default
// pairs) when the key is absent or not an array.
bool ReadChannelPairList_(const json& object, const char* key, std::vector<int32_t>& list) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return false;
  for (const auto& e : *it) {
    // Elements of another kind, such as 2.5 or "2", are skipped without failing the list.
    if (!e.is_number_integer()) continue;
    try {
      list.push_back(ToCheckedInt(e, key));
    } catch (const std::out_of_range&) {
      // A pair start int cannot hold names no channel.
    }
  }
  // An empty array also returns true, so a saved choice of no pairs is kept and not replaced by
  // the defaults.
  return true;
}

// Reads the device object into s, member by member, by reference: the nested object is never
// copied. Throws on a value of the wrong kind; members read before it stay.
// readPairs[i] says whether the i-th pair list (input mono, input stereo, output mono, output
// stereo) was read from an array.
void ReadDeviceObject(const json& o, AudioMidiSettings& s, bool (&readPairs)[4]) {
  auto str = [&](const char* key, std::string& field) {
    // An absent key leaves the field at its default; a present one of another kind throws and ends
    // the read of the whole object.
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
    // Accepts any JSON number, 48000 as well as 48000.0; a string such as "48000" ends the read.
    if (!it->is_number()) throw std::invalid_argument("type must be number for key AudioSampleRate");
    s.sampleRate = it->get<double>();
  }
  integer("AudioBufferSize", s.framesPerBuffer);
  // The lists are read last, so a bad value in a field above leaves all four flags false and the
  // lists take their defaults.
  readPairs[0] = ReadChannelPairList_(o, "enabledInputMonoPairs", s.enabledInputMonoPairs);
  readPairs[1] = ReadChannelPairList_(o, "enabledInputStereoPairs", s.enabledInputStereoPairs);
  readPairs[2] = ReadChannelPairList_(o, "enabledOutputMonoPairs", s.enabledOutputMonoPairs);
  readPairs[3] = ReadChannelPairList_(o, "enabledOutputStereoPairs", s.enabledOutputStereoPairs);
}

// kNotFound lets the caller try the next file. kStopped means device settings may be there but
// could not be read through, and the caller does not go on to another file.
enum class DeviceRead { kNotFound, kFound, kStopped };

DeviceRead ReadDeviceFile(const std::filesystem::path& path, bool nested, AudioMidiSettings& s,
                          bool (&readPairs)[4]) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return DeviceRead::kNotFound;
  try {
    // Malformed JSON throws here and gives kStopped, so a damaged settings file does not bring
    // older legacy values back.
    json root = json::parse(in);
    // Starts at the root and moves to "audioMidi" only if that is an object. If it is and holds
    // none of the known keys, the result is kNotFound; the root's own keys are not tried after it.
    const json* candidate = &root;
    if (nested && root.is_object()) {
      auto it = root.find("audioMidi");
      if (it != root.end() && it->is_object()) candidate = &*it;
    }
    if (!candidate->is_object() || !HasAudioMidiConfigKeys(*candidate)) return DeviceRead::kNotFound;
    ReadDeviceObject(*candidate, s, readPairs);
    return DeviceRead::kFound;
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[DIAG] AudioMidiSettingsLoadError path=" << path.string() << " error=" << e.what() << '\n';
    return DeviceRead::kStopped;
  }
}

bool EqualsIgnoreCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  // The casts are needed because tolower is undefined for negative values, which a plain char
  // above 127 can have.
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// 0, 2, 4, ... for every pair start i with i + 1 < channels.
std::vector<int32_t> FillDefaultChannelPairs(int channels) {
  std::vector<int32_t> pairs;
  // Five channels give 0 and 2: the odd last channel starts no pair. Zero or one channel gives an
  // empty list.
  for (int i = 0; i + 1 < channels; i += 2) pairs.push_back(i);
  return pairs;
}

// Prefers ASIO, then PortAudio's default host, then the first host with a name. An empty result
// means that no host reported one.
std::string CompleteHostApiName(IPortAudioApi& pa) {
  const int count = pa.hostApiCount();
  for (int i = 0; i < count; ++i) {
    const PaHostApiInfo* info = pa.hostApiInfo(i);
    if (info && info->name && EqualsIgnoreCase(info->name, "ASIO")) return info->name;
  }
  const int fallback = pa.defaultHostApi();
  if (fallback >= 0) {
    const PaHostApiInfo* info = pa.hostApiInfo(fallback);
    if (info && info->name) return info->name;
  }
  for (int i = 0; i < count; ++i) {
    const PaHostApiInfo* info = pa.hostApiInfo(i);
    if (info && info->name) return info->name;
  }
  return {};
}

std::string DeviceName(IPortAudioApi& pa, int index) {
  // PortAudio reports "no device" as -1, which becomes an empty name here.
  if (index < 0) return {};
  const PaDeviceInfo* info = pa.deviceInfo(index);
  return info && info->name ? info->name : std::string();
}

// The host's default device of that direction, else its first device with channels in that
// direction (PortAudio order), else -1.
int HostDevice(IPortAudioApi& pa, int hostType, bool input) {
  const int host = pa.hostApiTypeIdToHostApiIndex(static_cast<PaHostApiTypeId>(hostType));
  if (host < 0) return -1;
  const PaHostApiInfo* info = pa.hostApiInfo(host);
  if (!info) return -1;
  const int preferred = input ? info->defaultInputDevice : info->defaultOutputDevice;
  if (preferred >= 0) return preferred;
  const int count = pa.deviceCount();
  for (int i = 0; i < count; ++i) {
    const PaDeviceInfo* d = pa.deviceInfo(i);
    // PortAudio numbers devices across all hosts, so the host must be compared as well as the
    // channel count.
    if (d && d->hostApi == host && (input ? d->maxInputChannels : d->maxOutputChannels) > 0) return i;
  }
  return -1;
}

// A missing device counts as having no channels, which later gives it empty default pair lists.
int MaxChannels(IPortAudioApi& pa, int index, bool input) {
  if (index < 0) return 0;
  const PaDeviceInfo* d = pa.deviceInfo(index);
  if (!d) return 0;
  return input ? d->maxInputChannels : d->maxOutputChannels;
}

// Completes the choice against the devices present now: host, device names and indices,
// default channel pairs and the MIDI ports.
void CompleteAudioMidiSettings(AudioMidiSettings& s, bool found, const bool (&readPairs)[4]) {
  IPortAudioApi& pa = PortAudioApi();
  if (s.hostApiName.empty()) s.hostApiName = CompleteHostApiName(pa);
  // Taken after the host name has been completed, because each device lookup below depends on it.
  const int hostType = hostApiTypeIdFromName(s.hostApiName);
  // PortAudio's overall default device may belong to another host. The lookup by name within the
  // chosen host can then yield no index, and HostDevice below picks one of that host's own devices
  // and replaces the name.
  if (s.inputDeviceName.empty()) s.inputDeviceName = DeviceName(pa, pa.defaultInputDevice());
  if (s.outputDeviceName.empty()) s.outputDeviceName = DeviceName(pa, pa.defaultOutputDevice());
  if (s.inputDeviceIndex < 0 && !s.inputDeviceName.empty()) {
    s.inputDeviceIndex = getPaDeviceIndexByNameForHostType(s.inputDeviceName, hostType);
  }
  if (s.outputDeviceIndex < 0 && !s.outputDeviceName.empty()) {
    s.outputDeviceIndex = getPaDeviceIndexByNameForHostType(s.outputDeviceName, hostType);
  }
  if (s.inputDeviceIndex < 0) {
    s.inputDeviceIndex = HostDevice(pa, hostType, true);
    // The name follows the index only when a device was found; otherwise the wanted name stays
    // beside index -1.
    if (s.inputDeviceIndex >= 0) s.inputDeviceName = DeviceName(pa, s.inputDeviceIndex);
  }
  if (s.outputDeviceIndex < 0) {
    s.outputDeviceIndex = HostDevice(pa, hostType, false);
    if (s.outputDeviceIndex >= 0) s.outputDeviceName = DeviceName(pa, s.outputDeviceIndex);
  }
  // Counted after both indices are final, since the default pairs must fit the device actually
  // chosen.
  const int inChannels = MaxChannels(pa, s.inputDeviceIndex, true);
  const int outChannels = MaxChannels(pa, s.outputDeviceIndex, false);
  std::vector<int32_t>* lists[4] = {&s.enabledInputMonoPairs, &s.enabledInputStereoPairs,
                                    &s.enabledOutputMonoPairs, &s.enabledOutputStereoPairs};
  for (int i = 0; i < 4; ++i) {
    // A list from the file stays only if the read succeeded as a whole and its key held an array.
    // The first two entries are inputs, the other two outputs, hence the choice by i < 2.
    if (!found || !readPairs[i]) *lists[i] = FillDefaultChannelPairs(i < 2 ? inChannels : outChannels);
  }
  if (s.midiInputDeviceIndex < 0 && !s.midiInputDeviceName.empty()) {
    s.midiInputDeviceIndex = getPmIndexByName(s.midiInputDeviceName, true);
  }
  if (s.midiOutputDeviceIndex < 0 && !s.midiOutputDeviceName.empty()) {
    s.midiOutputDeviceIndex = getPmIndexByName(s.midiOutputDeviceName, false);
  }
  // Runs after the lookups and overrides an index from the file: a port without a name is left
  // unselected.
  if (s.midiInputDeviceName.empty()) s.midiInputDeviceIndex = -1;
  if (s.midiOutputDeviceName.empty()) s.midiOutputDeviceIndex = -1;
}

}  // namespace

// Returns 1 only when one file was read to the end. After a read that stopped, fields set before
// the error stay in `out`, yet the result is 0. `out` is reset first, so nothing from the caller's
// earlier settings survives.
int LoadSettingsAudioMidi(const std::filesystem::path& legacyPath, AudioMidiSettings& out) {
  out = AudioMidiSettings{};
  bool readPairs[4] = {false, false, false, false};
  // The content is parsed as JSON whatever the file's extension says.
  DeviceRead result = ReadDeviceFile(ResolveSettingsFilePath("SettingsPreferences.xml"), true, out, readPairs);
  if (result == DeviceRead::kNotFound && !legacyPath.empty()) result = ReadDeviceFile(legacyPath, false, out, readPairs);
  const bool found = result == DeviceRead::kFound;
  CompleteAudioMidiSettings(out, found, readPairs);
  TW_LOG(3, 3) << "[CFG][LOAD] fromFile=" << (found ? 1 : 0) << " host='" << out.hostApiName << "'"
               << " in='" << out.inputDeviceName << "'(" << out.inputDeviceIndex << ")"
               << " out='" << out.outputDeviceName << "'(" << out.outputDeviceIndex << ")"
               << " sr=" << out.sampleRate << " fpb=" << out.framesPerBuffer
               << " midiIn='" << out.midiInputDeviceName << "'(" << out.midiInputDeviceIndex << ")"
               << " midiOut='" << out.midiOutputDeviceName << "'(" << out.midiOutputDeviceIndex << ")" << '\n';
  return found ? 1 : 0;
}

}  // namespace tw
