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
#include "session/song.h"

namespace tw {
namespace {

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `text` beside `target` as "<name>.tmp", flushes it, moves it over the target and
// flushes the folder, so that a crash leaves the old file or the new one, never a torn one.
bool WriteFileStaged(const std::filesystem::path& target, const std::string& text) {
  const std::filesystem::path staging = target.string() + ".tmp";
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(staging.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    return false;
  }
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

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

void WriteAudioMidiSettings(const AudioMidiSettings& settings) {
  const std::filesystem::path path = ResolveSettingsFilePath("SettingsPreferences.xml");
  nlohmann::json root = nlohmann::json::object();
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && !ReadSettingsJsonObject(path, root)) {
    // Overwriting a file we cannot read would lose every preference it holds.
    TW_LOG(1, 1) << "[CFG][ERR] audioMidi not saved: the preferences file does not parse path="
                 << path.string() << '\n';
    return;
  }
  root["audioMidi"] = AudioMidiObject(settings);
  std::string text;
  try {
    text = root.dump(2);
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[CFG][ERR] audioMidi not saved: " << e.what() << '\n';
    return;
  }
  if (!WriteFileStaged(path, text + "\n")) {
    TW_LOG(1, 1) << "[CFG][ERR] audioMidi not saved: write failed path=" << path.string() << '\n';
    return;
  }
  TW_LOG(3, 1) << "[CFG] audioMidi saved " << path.string() << '\n';
}

}  // namespace

void Song::save_settings_audiomidi(const AudioMidiSettings& settings) {
  PostToUi([copy = settings]() { WriteAudioMidiSettings(copy); });
}

}  // namespace tw
