#include "engine/port_audio_rescan.h"

#include <mutex>
#include <string>

#include "engine/audio_server.h"
#include "engine/port_audio_api.h"
#include "engine/port_audio_startup.h"
#include "runtime/log.h"

namespace tw {
namespace {

// A device as a stored choice names it: its own name and its host API's name. Indices and
// records change when PortAudio lists again; names are what stays.
struct DeviceIdentity {
  std::string host;
  std::string name;
  bool known() const { return !name.empty(); }
};

std::string HostNameAt(IPortAudioApi& pa, PaHostApiIndex index) {
  const PaHostApiInfo* info = index >= 0 ? pa.hostApiInfo(index) : nullptr;
  return info && info->name ? info->name : std::string();
}

DeviceIdentity IdentityOf(IPortAudioApi& pa, int device) {
  const PaDeviceInfo* info = device >= 0 ? pa.deviceInfo(device) : nullptr;
  if (!info || !info->name) return {};
  return {HostNameAt(pa, info->hostApi), info->name};
}

PaHostApiIndex FindHost(IPortAudioApi& pa, const std::string& name) {
  if (name.empty()) return -1;
  const PaHostApiIndex count = pa.hostApiCount();
  for (PaHostApiIndex i = 0; i < count; ++i) {
    if (HostNameAt(pa, i) == name) return i;
  }
  return -1;
}

// The first device of the named host with that name (PortAudio order); -1 when either is gone.
int FindDevice(IPortAudioApi& pa, const DeviceIdentity& id) {
  const PaHostApiIndex host = FindHost(pa, id.host);
  const PaHostApiInfo* info = host >= 0 ? pa.hostApiInfo(host) : nullptr;
  if (!info || !id.known()) return -1;
  for (int i = 0; i < info->deviceCount; ++i) {
    const PaDeviceIndex device = pa.hostApiDeviceIndexToDeviceIndex(host, i);
    const PaDeviceInfo* d = device >= 0 ? pa.deviceInfo(device) : nullptr;
    if (d && d->name && id.name == d->name) return device;
  }
  return -1;
}

// One side's choice as the server holds it, before the lists are read again.
struct SideChoice {
  bool explicitChoice = false;  // chosen by index (else the stream parameters' default device)
  bool picked = false;          // also the server's picked device (a host choice since forgets it)
  DeviceIdentity device;
};

SideChoice ChoiceOf(IPortAudioApi& pa, int explicitIndex, int selected, const PaStreamParameters& params) {
  SideChoice choice;
  choice.explicitChoice = explicitIndex >= 0;
  choice.picked = selected >= 0;
  choice.device = IdentityOf(pa, choice.explicitChoice ? explicitIndex : params.device);
  return choice;
}

// Puts one side's choice back on the new lists; a device no longer there is forgotten, as
// AudioServer::selectInputDevice(-1) forgets it. Returns whether a device is still chosen.
bool RestoreSide(IPortAudioApi& pa, const SideChoice& choice, int& explicitIndex, int& selected,
                 PaStreamParameters& params) {
  const int device = FindDevice(pa, choice.device);
  if (device < 0) {
    explicitIndex = -1;
    selected = -1;
    params = PaStreamParameters{};
    params.device = paNoDevice;
    return false;
  }
  params.device = device;
  explicitIndex = choice.explicitChoice ? device : -1;
  selected = choice.explicitChoice && choice.picked ? device : -1;
  return true;
}

}  // namespace

std::shared_mutex& PortAudioDeviceTablesMutex() {
  static std::shared_mutex mutex;
  return mutex;
}

DeviceRescanResult RescanPortAudioDevices(AudioServer& server) {
  // An initialisation begun at start-up ends first: it is the one this replaces.
  WaitForPortAudioInitialization();
  std::unique_lock<std::shared_mutex> tables(PortAudioDeviceTablesMutex());
  std::lock_guard config(server.configMutex);
  // Held so that no stream opens meanwhile; a stream's records belong to the library's lists.
  std::lock_guard stream(GetAudioStreamState().streamMutex);
  if (AudioServer::hasStream()) return DeviceRescanResult::kStreamOpen;
  if (!server.portAudioInitialized.load()) {
    return server.ensurePortAudioInitialized() ? DeviceRescanResult::kRescanned : DeviceRescanResult::kFailed;
  }

  IPortAudioApi& pa = PortAudioApi();
  const std::string host = HostNameAt(pa, server.selectedHostApiIndex);
  const SideChoice input = ChoiceOf(pa, server.explicitInputDeviceIndex, server.selectedInputDevice, server.inputParameters);
  const SideChoice output = ChoiceOf(pa, server.explicitOutputDeviceIndex, server.selectedOutputDevice, server.outputParameters);

  std::lock_guard<std::mutex> init(PortAudioInitializationMutex());
  pa.terminate();
  const PaError err = pa.initialize();
  if (err != paNoError) {
    // Every record of the old lists is gone: nothing may point into them any more.
    server.portAudioInitialized.store(0);
    server.selectedHostApiIndex = -1;
    RestoreSide(pa, {}, server.explicitInputDeviceIndex, server.selectedInputDevice, server.inputParameters);
    RestoreSide(pa, {}, server.explicitOutputDeviceIndex, server.selectedOutputDevice, server.outputParameters);
    server.hasSelectedDeviceFlag.store(0);
    TW_LOG(1, 1) << "[DIAG] AudioDeviceRescanFailed code=" << err << '\n';
    return DeviceRescanResult::kFailed;
  }

  const PaHostApiIndex hostIndex = FindHost(pa, host);
  server.selectedHostApiIndex = hostIndex;
  const bool hadDevice = input.device.known() || output.device.known();
  const bool inputKept = RestoreSide(pa, input, server.explicitInputDeviceIndex, server.selectedInputDevice,
                                     server.inputParameters);
  const bool outputKept = RestoreSide(pa, output, server.explicitOutputDeviceIndex,
                                      server.selectedOutputDevice, server.outputParameters);
  if (hadDevice && !inputKept && !outputKept) server.hasSelectedDeviceFlag.store(0);
  TW_LOG(2, 2) << "[DIAG] AudioDevicesRescanned hosts=" << pa.hostApiCount() << " devices=" << pa.deviceCount()
               << " host='" << HostNameAt(pa, hostIndex) << "' in='" << (inputKept ? input.device.name : "")
               << "' out='" << (outputKept ? output.device.name : "") << "'\n";
  return DeviceRescanResult::kRescanned;
}

}  // namespace tw
