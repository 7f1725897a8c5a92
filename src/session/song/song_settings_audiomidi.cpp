// Song: loading the audio and MIDI device choice from the preferences file (or the older
// device file) and saving it back into the preferences file.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/settings_json.h"
#include "runtime/ui_dispatch.h"
#include "engine/midi_device_lookup.h"
#include "engine/midi_server.h"
#include "engine/pa_device_lookup.h"
#include "engine/port_audio_api.h"
#include "session/song/preferences_file.h"
#include "session/song/song.h"

namespace tw {
namespace {

using nlohmann::json;

// An object that holds one of these names counts as device settings. HostApiType, which
// AudioMidiObject also writes, is absent because loading works from HostApiName and does not read
// that number back.
constexpr const char* kDeviceKeys[] = {
    "HostApiName",           "AudioInputDeviceName",    "AudioOutputDeviceName",    "AudioInputDeviceIndex",
    "AudioOutputDeviceIndex", "AudioSampleRate",        "AudioBufferSize",          "enabledInputMonoPairs",
    "enabledInputStereoPairs", "enabledOutputMonoPairs", "enabledOutputStereoPairs", "MidiInputDeviceIndex",
    "MidiOutputDeviceIndex", "MidiInputDeviceName",     "MidiOutputDeviceName"};

// One known key is enough, whatever its value: {"AudioBufferSize": "x"} passes here and throws
// later in ReadDeviceObject. An object with none of the keys lets the search go on to the older
// file.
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
  // Elements that are not integers are skipped, so [0, "x", 2.5, 4] gives {0, 4}.
  for (const auto& e : *it) {
    if (!e.is_number_integer()) continue;
    try {
      list.push_back(ToCheckedInt(e, key));
    } catch (const std::out_of_range&) {
      // A pair start int cannot hold names no channel.
    }
  }
  // True even when the array was empty or held nothing usable. An empty list is then a saved
  // choice of no pairs, which CompleteAudioMidiSettings leaves empty instead of filling it with
  // defaults.
  return true;
}

// Reads the device object into s, member by member, by reference: the nested object is never
// copied. Throws on a value of the wrong kind; members read before it stay.
// readPairs[i] says whether the i-th pair list (input mono, input stereo, output mono, output
// stereo) was read from an array.
void ReadDeviceObject(const json& o, AudioMidiSettings& s, bool (&readPairs)[4]) {
  // An absent key leaves the field at its default. A value that is not a string makes get throw,
  // which ends the read in ReadDeviceFile.
  auto str = [&](const char* key, std::string& field) {
    if (auto it = o.find(key); it != o.end()) field = it->get<std::string>();
  };
  // The range error that a pair list swallows is not caught here, so an index or buffer size that
  // int32_t cannot hold ends the whole read.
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
  // Integer and fractional values are both accepted: 48000 and 48000.0 give the same rate.
  if (auto it = o.find("AudioSampleRate"); it != o.end()) {
    if (!it->is_number()) throw std::invalid_argument("type must be number for key AudioSampleRate");
    s.sampleRate = it->get<double>();
  }
  integer("AudioBufferSize", s.framesPerBuffer);
  readPairs[0] = ReadChannelPairList_(o, "enabledInputMonoPairs", s.enabledInputMonoPairs);
  readPairs[1] = ReadChannelPairList_(o, "enabledInputStereoPairs", s.enabledInputStereoPairs);
  readPairs[2] = ReadChannelPairList_(o, "enabledOutputMonoPairs", s.enabledOutputMonoPairs);
  readPairs[3] = ReadChannelPairList_(o, "enabledOutputStereoPairs", s.enabledOutputStereoPairs);
}

// kNotFound lets the load try the older file. kStopped means a file was there but could not be
// read through, and it ends the search. Both make load_settings_audiomidi return false.
enum class DeviceRead { kNotFound, kFound, kStopped };

// With nested set, the device object is looked for under "audioMidi"; when that member is missing
// or is not an object, the root itself is examined. Without it, the root is the device object, as
// in the older file.
DeviceRead ReadDeviceFile(const std::filesystem::path& path, bool nested, AudioMidiSettings& s,
                          bool (&readPairs)[4]) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return DeviceRead::kNotFound;
  try {
    json root = ParseSettingsJson(in);
    // Points into root, so root has to stay alive and unchanged until ReadDeviceObject is done.
    const json* candidate = &root;
    if (nested && root.is_object()) {
      auto it = root.find("audioMidi");
      if (it != root.end() && it->is_object()) candidate = &*it;
    }
    // This return comes before anything is written to s, so the next file still starts from
    // untouched defaults.
    if (!candidate->is_object() || !HasAudioMidiConfigKeys(*candidate)) return DeviceRead::kNotFound;
    ReadDeviceObject(*candidate, s, readPairs);
    return DeviceRead::kFound;
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[DIAG] AudioMidiSettingsLoadError path=" << path.string() << " error=" << e.what() << '\n';
    // Members read before the throw stay in s, and CompleteAudioMidiSettings works from them. The
    // older file is not mixed into a half-read record.
    return DeviceRead::kStopped;
  }
}

bool EqualsIgnoreCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  // Equal lengths are checked first, so the loop can index both strings up to n.
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // become, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// 0, 2, 4, ... for every pair start i with i + 1 < channels.
std::vector<int32_t> FillDefaultChannelPairs(int channels) {
  std::vector<int32_t> pairs;
  // 8 channels give 0, 2, 4, 6; 5 channels give 0, 2, leaving the odd last channel out; 1 or 0
  // channels give an empty list.
  for (int i = 0; i + 1 < channels; i += 2) pairs.push_back(i);
  return pairs;
}

// Picks a host in three steps: one named ASIO wherever it stands in the list, then PortAudio's
// default host, then the first host that has a name. The result is empty when no host has one.
std::string CompleteHostApiName(IPortAudioApi& pa) {
  const int count = pa.hostApiCount();
  for (int i = 0; i < count; ++i) {
    const PaHostApiInfo* info = pa.hostApiInfo(i);
    // Hands back PortAudio's own spelling, not the literal used for the comparison.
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

// Empty for a negative index, which is how PortAudio reports that there is no device, and for a
// device without a record or a name.
std::string DeviceName(IPortAudioApi& pa, int index) {
  if (index < 0) return {};
  const PaDeviceInfo* info = pa.deviceInfo(index);
  return info && info->name ? info->name : std::string();
}

// The host's default device of that direction, else its first device with channels in that
// direction (PortAudio order), else -1.
int HostDevice(IPortAudioApi& pa, int hostType, bool input) {
  // The type id is a fixed number for a kind of host, while the index is its position among the
  // hosts present in this run. A negative result means the host is not available.
  const int host = pa.hostApiTypeIdToHostApiIndex(static_cast<PaHostApiTypeId>(hostType));
  if (host < 0) return -1;
  const PaHostApiInfo* info = pa.hostApiInfo(host);
  if (!info) return -1;
  const int preferred = input ? info->defaultInputDevice : info->defaultOutputDevice;
  if (preferred >= 0) return preferred;
  const int count = pa.deviceCount();
  for (int i = 0; i < count; ++i) {
    const PaDeviceInfo* d = pa.deviceInfo(i);
    // Device indices run across all hosts, so the owning host has to be compared as well as the
    // channel count.
    if (d && d->hostApi == host && (input ? d->maxInputChannels : d->maxOutputChannels) > 0) return i;
  }
  return -1;
}

// 0 stands for no device, and FillDefaultChannelPairs turns that into an empty list.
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
  // The host has to be settled first, because the device lookups below search within its type.
  if (s.hostApiName.empty()) s.hostApiName = CompleteHostApiName(pa);
  const int hostType = hostApiTypeIdFromName(s.hostApiName);
  // An empty name takes PortAudio's overall default device, which may belong to another host than
  // the chosen one. The index steps below then look for that name under the chosen host.
  if (s.inputDeviceName.empty()) s.inputDeviceName = DeviceName(pa, pa.defaultInputDevice());
  if (s.outputDeviceName.empty()) s.outputDeviceName = DeviceName(pa, pa.defaultOutputDevice());
  // The lookup runs for a negative index alone. An index of 0 or more from the file is kept and is
  // not compared with the name.
  if (s.inputDeviceIndex < 0 && !s.inputDeviceName.empty()) {
    s.inputDeviceIndex = getPaDeviceIndexByNameForHostType(s.inputDeviceName, hostType);
  }
  if (s.outputDeviceIndex < 0 && !s.outputDeviceName.empty()) {
    s.outputDeviceIndex = getPaDeviceIndexByNameForHostType(s.outputDeviceName, hostType);
  }
  // Last resort when the name led nowhere. The name is replaced together with the index so that
  // the two describe the same device; if the host offers no device either, the old name stays with
  // index -1.
  if (s.inputDeviceIndex < 0) {
    s.inputDeviceIndex = HostDevice(pa, hostType, true);
    if (s.inputDeviceIndex >= 0) s.inputDeviceName = DeviceName(pa, s.inputDeviceIndex);
  }
  if (s.outputDeviceIndex < 0) {
    s.outputDeviceIndex = HostDevice(pa, hostType, false);
    if (s.outputDeviceIndex >= 0) s.outputDeviceName = DeviceName(pa, s.outputDeviceIndex);
  }
  // Read after both indices are final, since the default pairs depend on the channel count of the
  // chosen device.
  const int inChannels = MaxChannels(pa, s.inputDeviceIndex, true);
  const int outChannels = MaxChannels(pa, s.outputDeviceIndex, false);
  // Same order as readPairs: entries 0 and 1 are input lists, 2 and 3 output lists, which is what
  // i < 2 tests below.
  std::vector<int32_t>* lists[4] = {&s.enabledInputMonoPairs, &s.enabledInputStereoPairs,
                                    &s.enabledOutputMonoPairs, &s.enabledOutputStereoPairs};
  for (int i = 0; i < 4; ++i) {
    // Without a complete read, lists that were already filled are replaced too, so they follow the
    // device now selected.
    if (!found || !readPairs[i]) *lists[i] = FillDefaultChannelPairs(i < 2 ? inChannels : outChannels);
  }
  // MIDI has no default port to fall back on: a name that is not found leaves whatever
  // getPmIndexByName returned.
  if (s.midiInputDeviceIndex < 0 && !s.midiInputDeviceName.empty()) {
    s.midiInputDeviceIndex = getPmIndexByName(s.midiInputDeviceName, true);
  }
  if (s.midiOutputDeviceIndex < 0 && !s.midiOutputDeviceName.empty()) {
    s.midiOutputDeviceIndex = getPmIndexByName(s.midiOutputDeviceName, false);
  }
  // The name decides whether a port is chosen. Index 3 with an empty name becomes -1, that is, no
  // port.
  if (s.midiInputDeviceName.empty()) s.midiInputDeviceIndex = -1;
  if (s.midiOutputDeviceName.empty()) s.midiOutputDeviceIndex = -1;
}

// 3, 13, 2 or 11 for the exact names of those hosts; 255 for every other host, the Linux
// ones included.
int SavedHostApiType(const std::string& name) {
  // The comparison is exact and case-sensitive, so "asio" gives 255 although EqualsIgnoreCase
  // would accept it.
  if (name == "ASIO") return 3;
  if (name == "WASAPI" || name == "Windows WASAPI") return 13;
  if (name == "MME" || name == "Windows MME") return 2;
  if (name == "WDM-KS" || name == "Windows WDM-KS") return 11;
  return 255;
}

// The keys have to match those in ReadDeviceObject and kDeviceKeys, or a saved value is not found
// on the next load. Empty pair lists are written as empty arrays, which keeps them apart from
// absent ones.
json AudioMidiObject(const AudioMidiSettings& s) {
  json o = json::object();
  o["HostApiName"] = s.hostApiName;
  o["HostApiType"] = SavedHostApiType(s.hostApiName);
  o["AudioInputDeviceName"] = s.inputDeviceName;
  o["AudioOutputDeviceName"] = s.outputDeviceName;
  o["AudioInputDeviceIndex"] = s.inputDeviceIndex;
  o["AudioOutputDeviceIndex"] = s.outputDeviceIndex;
  o["AudioSampleRate"] = s.sampleRate;
  o["AudioBufferSize"] = s.framesPerBuffer;
  o["enabledInputMonoPairs"] = s.enabledInputMonoPairs;
  o["enabledInputStereoPairs"] = s.enabledInputStereoPairs;
  o["enabledOutputMonoPairs"] = s.enabledOutputMonoPairs;
  o["enabledOutputStereoPairs"] = s.enabledOutputStereoPairs;
  o["MidiInputDeviceName"] = s.midiInputDeviceName;
  o["MidiInputDeviceIndex"] = s.midiInputDeviceIndex;
  o["MidiOutputDeviceName"] = s.midiOutputDeviceName;
  o["MidiOutputDeviceIndex"] = s.midiOutputDeviceIndex;
  return o;
}

// Called before and after the MIDI ports are resolved, so the log shows what the save changed.
void LogSaveIndices(const char* tag, const AudioMidiSettings& s) {
  TW_LOG(3, 3) << tag << " host=" << s.hostApiName << " audioInIdx(dto)=" << s.inputDeviceIndex
               << " audioOutIdx(dto)=" << s.outputDeviceIndex << " midiInIdx(dto)=" << s.midiInputDeviceIndex
               << " midiOutIdx(dto)=" << s.midiOutputDeviceIndex << '\n';
}

// The written MIDI name: PortMidi's name of the written index, else the record's, else the
// name of the port the engine has open, else empty.
std::string SavedMidiName(int writtenIndex, const std::string& recordName, int engineIndex) {
  if (writtenIndex >= 0) {
    std::string name = getPmDeviceName(writtenIndex);
    if (!name.empty()) return name;
  }
  // A port that is not present keeps its recorded name with index -1. The next load then searches
  // by that name, so the port is found again once it is back.
  if (!recordName.empty()) return recordName;
  return getPmDeviceName(engineIndex);
}

// Under the file's lock, keeping every other member; a file that does not parse is kept aside
// before it is replaced, so its preferences are not lost.
void WriteAudioMidiSettings(const json& object) {
  const std::filesystem::path path = ResolveSettingsFilePath("SettingsPreferences.xml");
  // The "audioMidi" member is replaced whole, not merged: a key of the old object that
  // AudioMidiObject does not write is gone afterwards.
  if (!RewriteSettingsFile(path, [&](json& root) { root["audioMidi"] = object; })) {
    TW_LOG(1, 1) << "[DIAG] AudioMidiSettingsSaveError error=Failed to atomically write SettingsPreferences.xml" << '\n';
    return;
  }
  TW_LOG(3, 1) << "Audio/MIDI settings saved into: " << path.string() << '\n';
}

}  // namespace

// Returns whether a file supplied the settings. The completion step runs in either case, so after
// false the record still holds the defaults and devices chosen for this machine.
bool Song::load_settings_audiomidi(const std::string& fallbackPath, AudioMidiSettings& settings) {
  // Starts from defaults so that values left in the caller's record cannot pass for values from
  // the file.
  settings = AudioMidiSettings{};
  bool readPairs[4] = {false, false, false, false};
  DeviceRead result =
      ReadDeviceFile(ResolveSettingsFilePath("SettingsPreferences.xml"), true, settings, readPairs);
  // A preferences file that failed partway gives kStopped and does not lead here.
  if (result == DeviceRead::kNotFound && !fallbackPath.empty()) {
    result = ReadDeviceFile(fallbackPath, false, settings, readPairs);
  }
  const bool found = result == DeviceRead::kFound;
  CompleteAudioMidiSettings(settings, found, readPairs);
  TW_LOG(3, 3) << "[CFG][LOAD] fromFile=" << (found ? 1 : 0) << " host='" << settings.hostApiName << "'"
               << " in='" << settings.inputDeviceName << "'(" << settings.inputDeviceIndex << ")"
               << " out='" << settings.outputDeviceName << "'(" << settings.outputDeviceIndex << ")"
               << " sr=" << settings.sampleRate << " fpb=" << settings.framesPerBuffer
               << " midiIn='" << settings.midiInputDeviceName << "'(" << settings.midiInputDeviceIndex << ")"
               << " midiOut='" << settings.midiOutputDeviceName << "'(" << settings.midiOutputDeviceIndex << ")"
               << '\n';
  return found;
}

// Resolves the MIDI ports against the devices present now, working on a copy, and posts the file
// write. The audio fields are written as given.
void Song::save_settings_audiomidi(const AudioMidiSettings& settings) {
  LogSaveIndices("[SAVE][PREV]", settings);
  // The ports the engine has open, or -1 without a MIDI server. They stand in for a record that
  // names no index.
  const int curIn = midiServer ? midiServer->activeInputDeviceId.load() : -1;
  const int curOut = midiServer ? midiServer->activeOutputDeviceId.load() : -1;
  TW_LOG(3, 3) << "[SAVE][ENGINE] midiInIdx(engine)=" << curIn << " midiOutIdx(engine)=" << curOut << '\n';
  AudioMidiSettings saved = settings;
  int count = 0;
  WithPortMidiDevices([&](IPortMidiDevices& devices) { count = devices.countDevices(); });
  const int preferredIn = settings.midiInputDeviceIndex >= 0 ? settings.midiInputDeviceIndex : curIn;
  const int preferredOut = settings.midiOutputDeviceIndex >= 0 ? settings.midiOutputDeviceIndex : curOut;
  // With 3 devices the valid indices are 0 to 2, so a preferred 3 is written as -1. The engine's
  // port is not tried again at this point.
  saved.midiInputDeviceIndex = preferredIn >= 0 && preferredIn < count ? preferredIn : -1;
  saved.midiOutputDeviceIndex = preferredOut >= 0 && preferredOut < count ? preferredOut : -1;
  TW_LOG(3, 3) << "[SAVE][MIDI] preferredIn=" << preferredIn << " preferredOut=" << preferredOut << " curIn=" << curIn
               << " curOut=" << curOut << " midiDeviceCount=" << count << '\n';
  // Works from the checked index, so it has to follow the range check above.
  saved.midiInputDeviceName = SavedMidiName(saved.midiInputDeviceIndex, settings.midiInputDeviceName, curIn);
  saved.midiOutputDeviceName = SavedMidiName(saved.midiOutputDeviceIndex, settings.midiOutputDeviceName, curOut);
  LogSaveIndices("[SAVE][POST]", saved);
  // The JSON object is built here and captured by value, so the posted write depends on neither
  // the caller's record nor this Song.
  PostToUi([object = AudioMidiObject(saved)]() { WriteAudioMidiSettings(object); });
}

}  // namespace tw
