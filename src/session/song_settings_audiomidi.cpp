// Song: saving the audio and MIDI device choice into the preferences file.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "app/runtime/log.h"
#include "app/runtime/paths.h"
#include "app/runtime/settings_json.h"
#include "app/runtime/ui_dispatch.h"
#include "engine/midi_device_lookup.h"
#include "engine/midi_server.h"
#include "session/preferences_file.h"
#include "session/song.h"

namespace tw {
namespace {

// 3, 13, 2 or 11 for the exact names of those hosts; 255 for every other host, the Linux
// ones included.
int SavedHostApiType(const std::string& name) {
  // The match is exact and case-sensitive, so "asio" gives 255.
  if (name == "ASIO") return 3;
  if (name == "WASAPI" || name == "Windows WASAPI") return 13;
  if (name == "MME" || name == "Windows MME") return 2;
  if (name == "WDM-KS" || name == "Windows WDM-KS") return 11;
  return 255;
}

nlohmann::json AudioMidiObject(const AudioMidiSettings& s) {
  nlohmann::json o = nlohmann::json::object();
  o["HostApiName"] = s.hostApiName;
  // The type is worked out from the name on each save, so the two members always agree in the
  // file.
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
  if (!recordName.empty()) return recordName;
  return getPmDeviceName(engineIndex);
}

// Under the file's lock, keeping every other member; a file that does not parse is kept aside
// before it is replaced, so its preferences are not lost.
void WriteAudioMidiSettings(const nlohmann::json& object) {
  const std::filesystem::path path = ResolveSettingsFilePath("SettingsPreferences.xml");
  // Replaces the audioMidi member as a whole, so anything in the old object that AudioMidiObject
  // does not write is dropped. A failure is only logged; save_settings_audiomidi has returned its
  // caller no result to check.
  if (!RewriteSettingsFile(path, [&](nlohmann::json& root) { root["audioMidi"] = object; })) {
    TW_LOG(1, 1) << "[DIAG] AudioMidiSettingsSaveError error=Failed to atomically write SettingsPreferences.xml" << '\n';
    return;
  }
  TW_LOG(3, 1) << "Audio/MIDI settings saved into: " << path.string() << '\n';
}

}  // namespace

// Settles which MIDI ports to record, then hands the file write to the UI queue. The audio fields
// are saved just as given; only the MIDI indices and names may differ from the caller's settings.
void Song::save_settings_audiomidi(const AudioMidiSettings& settings) {
  LogSaveIndices("[SAVE][PREV]", settings);
  // Without a MIDI server both engine indices are -1, which the choice below treats as no port.
  const int curIn = midiServer ? midiServer->activeInputDeviceId.load() : -1;
  const int curOut = midiServer ? midiServer->activeOutputDeviceId.load() : -1;
  TW_LOG(3, 3) << "[SAVE][ENGINE] midiInIdx(engine)=" << curIn << " midiOutIdx(engine)=" << curOut << '\n';
  AudioMidiSettings saved = settings;
  // Stays 0 if the callback does not run; both saved indices then become -1.
  int count = 0;
  WithPortMidiDevices([&](IPortMidiDevices& devices) { count = devices.countDevices(); });
  // The caller's index wins, and the engine's active port is used only when that index is
  // negative.
  const int preferredIn = settings.midiInputDeviceIndex >= 0 ? settings.midiInputDeviceIndex : curIn;
  const int preferredOut = settings.midiOutputDeviceIndex >= 0 ? settings.midiOutputDeviceIndex : curOut;
  // The range check comes after the choice and does not try the engine's port again. With 4
  // devices and the engine on 2, a given index of -1 saves 2, but a given index of 7 saves -1.
  saved.midiInputDeviceIndex = preferredIn >= 0 && preferredIn < count ? preferredIn : -1;
  saved.midiOutputDeviceIndex = preferredOut >= 0 && preferredOut < count ? preferredOut : -1;
  TW_LOG(3, 3) << "[SAVE][MIDI] preferredIn=" << preferredIn << " preferredOut=" << preferredOut << " curIn=" << curIn
               << " curOut=" << curOut << " midiDeviceCount=" << count << '\n';
  // Has to follow the range check, because the name is looked up by the index that will be
  // written. When that index is -1, a name given by the caller is kept, so the file still names a
  // device that is not present now.
  saved.midiInputDeviceName = SavedMidiName(saved.midiInputDeviceIndex, settings.midiInputDeviceName, curIn);
  saved.midiOutputDeviceName = SavedMidiName(saved.midiOutputDeviceIndex, settings.midiOutputDeviceName, curOut);
  LogSaveIndices("[SAVE][POST]", saved);
  // The JSON object is built now and moved into the closure, so the posted work does not refer to
  // `settings` or `saved`, which may be gone by the time it runs.
  PostToUi([object = AudioMidiObject(saved)]() { WriteAudioMidiSettings(object); });
}

}  // namespace tw
