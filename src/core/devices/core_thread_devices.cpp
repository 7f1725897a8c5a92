// CoreThread: the device picture it records and publishes after a device apply.
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "core/devices/audio_midi_settings_apply.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/midi_device_lookup.h"
#include "engine/midi_server.h"
#include "engine/pa_device_lookup.h"
#include "engine/port_audio_api.h"

namespace tw {
namespace {

// Turns the core's device state into a settings record to save, a short selection event and the
// full device list event. The record and the selection read the audio server's current names,
// while the list is built from PortAudio and PortMidi and then marked with the remembered choices,
// falling back to what the servers report. The remembered names must be updated before the list is
// published, because they win over the server's. A selected device name is published only when the
// same list offers it, which this exact, case-sensitive search decides.
bool Contains(const std::vector<std::string>& list, const std::string& name) {
  for (const std::string& entry : list) {
    if (entry == name) return true;
  }
  return false;
}

}  // namespace

// Mixes two sources: device names and indices come from the running servers, while rate, block
// size and channel pairs come from the pending record first. The caller must therefore put the
// pending record in its final state beforehand; applyAudioConfigFromUi restores it after a
// rollback before calling this.
AudioMidiSettings CoreThread::captureCurrentAudioMidiSettings_(const std::string& hostOverride) {
  AudioMidiSettings s;
  AudioServer* audio = audioServer_;
  if (audio) {
    s.hostApiName = hostOverride.empty() ? audio->getHostApiName() : hostOverride;
    s.inputDeviceName = audio->getSelectedInputName();
    s.outputDeviceName = audio->getSelectedOutputName();
    s.inputDeviceIndex = audio->getSelectedInputIndex();
    s.outputDeviceIndex = audio->getSelectedOutputIndex();
  } else {
    s.hostApiName = hostOverride;
  }
  const int32_t midiIn = midiServer_ ? midiServer_->getMidiInDevice() : -1;
  const int32_t midiOut = midiServer_ ? midiServer_->getMidiOutDevice() : -1;
  // Negative ids all become -1, so the record has a single value for no MIDI port.
  s.midiInputDeviceIndex = midiIn < 0 ? -1 : midiIn;
  s.midiOutputDeviceIndex = midiOut < 0 ? -1 : midiOut;
  s.midiInputDeviceName = getPmDeviceName(s.midiInputDeviceIndex);
  s.midiOutputDeviceName = getPmDeviceName(s.midiOutputDeviceIndex);
  const double serverRate = audio ? audio->getSampleRate() : 0.0;
  const int serverFrames = audio ? audio->getFramesPerBuffer() : 0;
  // The pending rate wins when it is positive, for example pending 48000 over a server at 44100; a
  // pending 0 takes the server's 44100. The block size follows the same rule with 1 as its
  // smallest accepted value.
  s.sampleRate = audioMidiSettings_.sampleRate > 0.0 ? audioMidiSettings_.sampleRate : serverRate;
  s.framesPerBuffer =
      audioMidiSettings_.framesPerBuffer >= 1 ? audioMidiSettings_.framesPerBuffer : serverFrames;
  s.enabledInputMonoPairs = audioMidiSettings_.enabledInputMonoPairs;
  s.enabledInputStereoPairs = audioMidiSettings_.enabledInputStereoPairs;
  s.enabledOutputMonoPairs = audioMidiSettings_.enabledOutputMonoPairs;
  s.enabledOutputStereoPairs = audioMidiSettings_.enabledOutputStereoPairs;
  return s;
}

void CoreThread::publishAudioDeviceSelection_() {
  IAudioConfig* config = audioServer_;
  if (!config) return;
  AudioDeviceSelection selection;
  selection.inputChannels = config->getInputChannelCount();
  selection.outputChannels = config->getOutputChannelCount();
  selection.sampleRate = config->getSampleRate();
  selection.framesPerBuffer = config->getFramesPerBuffer();
  selection.hostApi = config->getHostApiName();
  selection.inputDevice = config->getSelectedInputName();
  selection.outputDevice = config->getSelectedOutputName();
  PublishAudioDeviceSelection(selection);
}

void CoreThread::emitAudioDeviceListFromPA_() {
  const std::string rule(110, '=');
  TW_LOG(3, 1) << rule << '\n';
  AudioDeviceList list;
  const std::vector<const PaHostApiInfo*> hosts = getPaHostApis();
  for (const PaHostApiInfo* host : hosts) {
    list.hostApis.push_back(host && host->name ? host->name : "Unknown");
  }
  int fallback = -1;
  if (audioServer_) {
    // The lock is held just for copying the index and is released before the devices are
    // enumerated.
    std::lock_guard lock(audioServer_->configMutex);
    fallback = audioServer_->selectedHostApiIndex;
  }
  if (fallback < 0) fallback = PortAudioApi().defaultHostApi();
  int selected = fallback;
  // The remembered host name overrides the server's index, but only if a host with exactly that
  // name is present; otherwise the fallback stays.
  if (!lastSelectedHost_.empty()) {
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (hosts[i] && hosts[i]->name && lastSelectedHost_ == hosts[i]->name) {
        selected = static_cast<int>(i);
        break;
      }
    }
  }
  if (hosts.empty()) {
    TW_LOG(3, 1) << "[DEVLIST] hostApis vacío\n";
    return;
  }
  // The index can still be negative when PortAudio has no default host, so the range is tested
  // before it is used as a subscript.
  if (selected < 0 || static_cast<size_t>(selected) >= hosts.size() ||
      !hosts[static_cast<size_t>(selected)]) {
    TW_LOG(3, 1) << "[DEVLIST] hostSel fuera de rango: " << selected << "\n";
    return;
  }
  const PaHostApiInfo* host = hosts[static_cast<size_t>(selected)];
  TW_LOG(3, 1) << std::string(55, '=') << '\n';
  TW_LOG(3, 1) << "[DEVLIST] hostSel=" << selected << " name='"
               << (host->name ? host->name : "(null)") << "'" << '\n';
  list.selectedHostApi = host->name ? host->name : "";

  for (const PaDeviceInfo* device : getPaDevicesForHostApi(selected)) {
    if (!device || !device->name || isNoDevicePlaceholderName(device->name)) continue;
    if (device->maxInputChannels > 0) list.inputDevices.push_back(device->name);
    if (device->maxOutputChannels > 0) list.outputDevices.push_back(device->name);
  }

  // A remembered name wins over the server's even when the device is gone; the later Contains
  // checks then blank it rather than return to the server's name.
  auto chosen = [](const std::string& last, std::string server) {
    std::string name = !last.empty() && !isNoDevicePlaceholderName(last) ? last : std::move(server);
    if (isNoDevicePlaceholderName(name)) name.clear();
    return name;
  };
  list.selectedInput =
      chosen(lastSelectedInput_, audioServer_ ? audioServer_->getSelectedInputName() : "");
  list.selectedOutput =
      chosen(lastSelectedOutput_, audioServer_ ? audioServer_->getSelectedOutputName() : "");

  WithPortMidiDevices([&list](IPortMidiDevices& devices) {
    const int count = devices.countDevices();
    for (int id = 0; id < count; ++id) {
      const PmDeviceInfo* info = devices.deviceInfo(id);
      if (!info || !info->name) continue;
      if (info->input) list.midiInputs.push_back(info->name);
      if (info->output) list.midiOutputs.push_back(info->name);
    }
  });
  // MIDI differs from audio here: a remembered port that is absent gives way to the port in use,
  // and only then to an empty name.
  auto chosenMidi = [](const std::string& last, int32_t activeId,
                       const std::vector<std::string>& devices) {
    if (!last.empty() && Contains(devices, last)) return last;
    const std::string active = getPmDeviceName(activeId);
    if (!active.empty() && Contains(devices, active)) return active;
    return std::string();
  };
  list.selectedMidiIn = chosenMidi(lastSelectedMidiIn_,
                                   midiServer_ ? midiServer_->getMidiInDevice() : -1, list.midiInputs);
  list.selectedMidiOut = chosenMidi(
      lastSelectedMidiOut_, midiServer_ ? midiServer_->getMidiOutDevice() : -1, list.midiOutputs);
  TW_LOG(3, 1) << "[DEVLIST][MIDI] in=" << list.midiInputs.size()
               << " out=" << list.midiOutputs.size() << " selIn='" << list.selectedMidiIn << "'"
               << " selOut='" << list.selectedMidiOut << "'" << '\n';

  if (isNoDevicePlaceholderName(list.selectedMidiIn)) list.selectedMidiIn.clear();
  if (isNoDevicePlaceholderName(list.selectedMidiOut)) list.selectedMidiOut.clear();
  // Blanks a name that belongs to another host or an unplugged device, so the page is not told to
  // select an entry its list lacks.
  if (!Contains(list.inputDevices, list.selectedInput)) list.selectedInput.clear();
  if (!Contains(list.outputDevices, list.selectedOutput)) list.selectedOutput.clear();
  if (!Contains(list.midiInputs, list.selectedMidiIn)) list.selectedMidiIn.clear();
  if (!Contains(list.midiOutputs, list.selectedMidiOut)) list.selectedMidiOut.clear();
  PublishAudioDeviceList(list);
  TW_LOG(3, 1) << rule << '\n';
}

}  // namespace tw
