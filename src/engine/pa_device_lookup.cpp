/*
 * Turns stored host and device names into PortAudio indices by linear scans, and logs what
 * PortAudio and PortMidi report. A lookup by host type first resolves the type id to a host index,
 * then matches the device name within that host only, so one name present under two hosts stays
 * unambiguous. Failures come back as -1, 0 or an empty vector. The record pointers handed out
 * belong to PortAudio, so callers must neither free them nor keep them after the library
 * terminates.
 */
#include "engine/pa_device_lookup.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/log.h"
#include "engine/midi_device_lookup.h"
#include "engine/port_audio_api.h"

namespace tw {
namespace {

// Several spellings may share one type id, such as JACK's long and short names; the lookup
// compares exactly, so each accepted spelling needs its own row.
struct HostNameEntry {
  const char* name;
  int type;
};

// ASIO and WASAPI entries stay so that settings written on other systems keep their type ids;
// no host of those types exists here, so they never select anything.
constexpr HostNameEntry kHostNames[] = {
    {"ASIO", paASIO},
    {"WASAPI", paWASAPI},
    {"Windows WASAPI", paWASAPI},
    {"MME", paMME},
    {"Windows MME", paMME},
    {"DirectSound", paDirectSound},
    {"Windows DirectSound", paDirectSound},
    {"WDM-KS", paWDMKS},
    {"Windows WDM-KS", paWDMKS},
    {"ALSA", paALSA},
    {"JACK Audio Connection Kit", paJACK},
    {"JACK", paJACK},
    {"OSS", paOSS},
};

// PortAudio reports a failed count as a negative error code. It is printed as unsigned hex, so
// paNotInitialized (-10000) appears as 0xffffd8f0; a count of 0 is valid and just gives empty
// scans.
bool DeviceCountOk(PaDeviceIndex count) {
  if (count >= 0) return true;
  std::printf("ERROR: Pa_GetDeviceCount returned 0x%x\n", static_cast<unsigned>(count));
  std::fflush(stdout);
  return false;
}

}  // namespace

int getPaDeviceIndexByName(const char* name, int hostApiIndex) {
  IPortAudioApi& pa = PortAudioApi();
  const PaDeviceIndex count = pa.deviceCount();
  if (!DeviceCountOk(count)) return -1;
  if (!name) return -1;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = pa.deviceInfo(i);
    if (info && info->hostApi == hostApiIndex && info->name && std::strcmp(info->name, name) == 0) {
      return i;
    }
  }
  return -1;
}

int getPaDeviceIndexByNameForHostType(const char* name, int hostApiType) {
  const PaHostApiIndex host =
      PortAudioApi().hostApiTypeIdToHostApiIndex(static_cast<PaHostApiTypeId>(hostApiType));
  // A host type that is not available, or a PortAudio error, comes back negative; stopping here
  // folds those codes into the -1 that callers test for.
  if (host < 0) return -1;
  return getPaDeviceIndexByName(name, host);
}

int getPaDeviceIndexByNameForHostType(const std::string& name, int hostApiType) {
  if (name.empty()) return -1;
  return getPaDeviceIndexByNameForHostType(name.c_str(), hostApiType);
}

std::vector<const PaDeviceInfo*> getPaDevicesForHostApi(int hostApiIndex) {
  IPortAudioApi& pa = PortAudioApi();
  std::vector<const PaDeviceInfo*> devices;
  const PaDeviceIndex count = pa.deviceCount();
  if (!DeviceCountOk(count)) return devices;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = pa.deviceInfo(i);
    if (info && info->hostApi == hostApiIndex) devices.push_back(info);
  }
  return devices;
}

std::vector<const PaHostApiInfo*> getPaHostApis() {
  IPortAudioApi& pa = PortAudioApi();
  std::vector<const PaHostApiInfo*> hosts;
  const PaHostApiIndex count = pa.hostApiCount();
  // Null records are kept, so the position in the vector stays equal to the host API index and
  // callers must check each pointer. A negative count runs no iteration and gives an empty vector
  // without a printed line.
  for (PaHostApiIndex i = 0; i < count; ++i) hosts.push_back(pa.hostApiInfo(i));
  return hosts;
}

int hostApiTypeIdFromName(const std::string& name) {
  for (const HostNameEntry& entry : kHostNames) {
    if (name == entry.name) return entry.type;
  }
  return 0;
}

void printDeviceInfo(const PaDeviceInfo* info, int index) {
  if (!info) return;
  TW_LOG(3, 3) << "Device " << index << ": " << (info->name ? info->name : "")
               << "\nMax Input Channels: " << info->maxInputChannels
               << "\nMax Output Channels: " << info->maxOutputChannels
               << "\nDefault Sample Rate: " << info->defaultSampleRate << '\n';
}

void printHostApiInfo(const PaHostApiInfo* info) {
  if (!info) return;
  TW_LOG(3, 3) << "Host API: " << (info->name ? info->name : "")
               << "\nDevice Count: " << info->deviceCount << '\n';
}

void dumpAsioDevices() {
  IPortAudioApi& pa = PortAudioApi();
  const PaHostApiIndex host = pa.hostApiTypeIdToHostApiIndex(paASIO);
  const PaHostApiInfo* info = host >= 0 ? pa.hostApiInfo(host) : nullptr;
  if (!info) {
    TW_LOG(3, 3) << "[DBG] No hay host ASIO disponible." << '\n';
    return;
  }
  printHostApiInfo(info);
  for (int i = 0; i < info->deviceCount; ++i) {
    // `i` counts within the ASIO host, while deviceInfo takes the index across all hosts, hence
    // the conversion. A negative result leaves `device` null: the next line still logs it with an
    // empty name, and printDeviceInfo then prints nothing.
    const PaDeviceIndex global = pa.hostApiDeviceIndexToDeviceIndex(host, i);
    const PaDeviceInfo* device = global >= 0 ? pa.deviceInfo(global) : nullptr;
    TW_LOG(3, 3) << "[DBG][ASIO] hostDevIdx=" << i << " -> paDevIdx=" << global << " name='"
                 << (device && device->name ? device->name : "") << "'" << '\n';
    printDeviceInfo(device, global);
  }
}

void LogAudioMidiInventoryVerboseOnce() {
  static std::atomic<int> logged{0};
  int expected = 0;
  // The exchange succeeds for one caller only, so two simultaneous first calls cannot both write
  // the inventory.
  if (!logged.compare_exchange_strong(expected, 1)) return;
  TW_LOG(3, 3) << "[CFG][INVENTORY] begin" << '\n';
  IPortAudioApi& pa = PortAudioApi();
  const PaHostApiIndex hostCount = pa.hostApiCount();
  for (PaHostApiIndex i = 0; i < hostCount; ++i) {
    const PaHostApiInfo* host = pa.hostApiInfo(i);
    if (!host || !host->name) continue;
    TW_LOG(3, 3) << "[CFG][INVENTORY][AUDIO][HOST] index=" << i << " name='" << host->name << "'"
                 << '\n';
    for (const PaDeviceInfo* device : getPaDevicesForHostApi(i)) {
      if (!device || !device->name) continue;
      TW_LOG(3, 3) << "[CFG][INVENTORY][AUDIO][DEVICE] host='" << host->name << "' name='"
                   << device->name << "' inCh=" << device->maxInputChannels
                   << " outCh=" << device->maxOutputChannels << '\n';
    }
  }
  WithPortMidiDevices([](IPortMidiDevices& devices) {
    const int count = devices.countDevices();
    // A PortMidi id is either an input or an output, so two passes over the same ids group the
    // inputs ahead of the outputs in the log.
    for (int pass = 0; pass < 2; ++pass) {
      for (int id = 0; id < count; ++id) {
        const PmDeviceInfo* info = devices.deviceInfo(id);
        if (!info || !info->name || !(pass == 0 ? info->input : info->output)) continue;
        TW_LOG(3, 3) << (pass == 0 ? "[CFG][INVENTORY][MIDI][IN] name='"
                                   : "[CFG][INVENTORY][MIDI][OUT] name='")
                     << info->name << "'" << '\n';
      }
    }
  });
  TW_LOG(3, 3) << "[CFG][INVENTORY] end" << '\n';
}

}  // namespace tw
