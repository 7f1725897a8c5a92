// Song: saving the audio and MIDI device choice into the preferences file.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "app/runtime/log.h"
#include "app/runtime/paths.h"
#include "app/runtime/settings_json.h"
#include "app/runtime/ui_dispatch.h"
#include "engine/pa_device_lookup.h"
#include "session/preferences_file.h"
#include "session/song.h"

namespace tw {
namespace {

nlohmann::json AudioMidiObject(const AudioMidiSettings& s) {
  nlohmann::json o = nlohmann::json::object();
  o["HostApiName"] = s.hostApiName;
  o["HostApiType"] = hostApiTypeIdFromName(s.hostApiName);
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

// Under the file's lock, keeping every other member; a file that does not parse is kept aside
// before it is replaced, so its preferences are not lost.
void WriteAudioMidiSettings(const AudioMidiSettings& settings) {
  const std::filesystem::path path = ResolveSettingsFilePath("SettingsPreferences.xml");
  const nlohmann::json object = AudioMidiObject(settings);
  if (!RewriteSettingsFile(path, [&](nlohmann::json& root) { root["audioMidi"] = object; })) {
    TW_LOG(1, 1) << "[DIAG] AudioMidiSettingsSaveError error=Failed to atomically write SettingsPreferences.xml" << '\n';
    return;
  }
  TW_LOG(3, 1) << "Audio/MIDI settings saved into: " << path.string() << '\n';
}

}  // namespace

void Song::save_settings_audiomidi(const AudioMidiSettings& settings) {
  PostToUi([copy = settings]() { WriteAudioMidiSettings(copy); });
}

}  // namespace tw
