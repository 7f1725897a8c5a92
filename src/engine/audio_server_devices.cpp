// AudioServer: host API and ASIO selection, and the channel maps between engine and stream.
#include <algorithm>
#include <cstring>

#include "runtime/log.h"
#include "engine/audio_server.h"
#include "engine/port_audio_api.h"

namespace tw {
namespace {

// The listed pairs p (channels p and p + 1) that fit below `count`, sorted, without duplicates.
std::vector<int> EnabledChannels(const std::vector<int>& mono, const std::vector<int>& stereo,
                                 int count) {
  std::vector<int> channels;
  for (const std::vector<int>* list : {&mono, &stereo}) {
    for (int p : *list) {
      // Both channels of a pair must exist: with a count of 4, p = 2 gives channels 2 and 3, while
      // p = 3 is dropped because channel 4 is out of range.
      if (p >= 0 && p + 1 < count) {
        channels.push_back(p);
        channels.push_back(p + 1);
      }
    }
  }
  std::sort(channels.begin(), channels.end());
  // std::unique only removes equal neighbours, so the sort has to come first. Overlapping pairs 0
  // and 1 give 0, 1, 1, 2 and end as 0, 1, 2.
  channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
  return channels;
}

void FillAsioInfo(AsioStreamInfo& info, std::vector<int>& selectors) {
  info.size = 24;
  info.hostApiType = paASIO;
  info.version = 1;
  info.flags = 1;
  // The struct borrows the vector's storage, so `selectors` must outlive it, and the struct must
  // be filled again after a change that can move that storage.
  info.channelSelectors = selectors.empty() ? nullptr : selectors.data();
}

}  // namespace

// Takes the first host API of type ASIO and drops the device choices, since they were made for the
// earlier selection. On failure the selection stays as it was.
bool AudioServer::requireAsioHost() {
  if (!ensurePortAudioInitialized()) return false;
  IPortAudioApi& pa = PortAudioApi();
  std::lock_guard lock(configMutex);
  const PaHostApiIndex count = pa.hostApiCount();
  for (PaHostApiIndex i = 0; i < count; ++i) {
    const PaHostApiInfo* info = pa.hostApiInfo(i);
    if (info && info->type == paASIO) {
      selectedHostApiIndex = i;
      selectedInputDevice = -1;
      selectedOutputDevice = -1;
      explicitInputDeviceIndex = -1;
      explicitOutputDeviceIndex = -1;
      return true;
    }
  }
  TW_LOG(3, 3) << "[ASIO][ERR] Host API ASIO no disponible en PortAudio." << '\n';
  return false;
}

// Needs an ASIO host already selected, as requireAsioHost leaves it. The first device whose name
// matches exactly wins; without a match nothing is changed.
bool AudioServer::selectAsioDeviceByName(const std::string& name) {
  IPortAudioApi& pa = PortAudioApi();
  std::lock_guard lock(configMutex);
  const PaHostApiInfo* host =
      selectedHostApiIndex >= 0 ? pa.hostApiInfo(selectedHostApiIndex) : nullptr;
  if (!host || host->type != paASIO) {
    TW_LOG(3, 3) << "[ASIO][ERR] Host no es ASIO o no está seleccionado." << '\n';
    return false;
  }
  for (int i = 0; i < host->deviceCount; ++i) {
    // The loop counts devices within the host, while PortAudio opens them by global index. A
    // negative result is an error code, so that entry is skipped.
    const PaDeviceIndex global = pa.hostApiDeviceIndexToDeviceIndex(selectedHostApiIndex, i);
    if (global < 0) continue;
    const PaDeviceInfo* info = pa.deviceInfo(global);
    if (!info || !info->name || name != info->name) continue;
    selectedInputDevice = global;
    selectedOutputDevice = global;
    explicitInputDeviceIndex = global;
    explicitOutputDeviceIndex = global;
    // The floor at 0 keeps a negative count from turning into a huge unsigned value.
    // applyAudioIoPairs later sizes its channel maps from these two counts.
    engineInputChannels.store(static_cast<uint64_t>(std::max(info->maxInputChannels, 0)));
    engineOutputChannels.store(static_cast<uint64_t>(std::max(info->maxOutputChannels, 0)));
    TW_LOG(3, 3) << "[ASIO] Selected '" << name << "' (idx=" << global
                 << ") inCh=" << info->maxInputChannels << " outCh=" << info->maxOutputChannels
                 << '\n';
    return true;
  }
  TW_LOG(3, 3) << "[ASIO][ERR] Dispositivo no encontrado: '" << name << "'" << '\n';
  return false;
}

bool AudioServer::selectHostApiByName(const std::string& name) {
  IPortAudioApi& pa = PortAudioApi();
  std::lock_guard lock(configMutex);
  const PaHostApiIndex count = pa.hostApiCount();
  for (PaHostApiIndex i = 0; i < count; ++i) {
    const PaHostApiInfo* info = pa.hostApiInfo(i);
    if (info && info->name && name == info->name) {
      selectedHostApiIndex = i;
      selectedInputDevice = -1;
      selectedOutputDevice = -1;
      return true;
    }
  }
  return false;
}

// An explicit choice wins over the device in the stream parameters: explicit 3 with parameters at
// 5 gives 3, explicit -1 gives 5, and neither gives -1.
int AudioServer::getSelectedInputIndex() const {
  std::lock_guard lock(configMutex);
  if (explicitInputDeviceIndex >= 0) return explicitInputDeviceIndex;
  return inputParameters.device >= 0 ? inputParameters.device : -1;
}

int AudioServer::getSelectedOutputIndex() const {
  std::lock_guard lock(configMutex);
  if (explicitOutputDeviceIndex >= 0) return explicitOutputDeviceIndex;
  return outputParameters.device >= 0 ? outputParameters.device : -1;
}

// A side without a device or without channels is passed as null, PortAudio's way to ask about a
// one-way stream, and its channel count is reported back as 0.
PaError AudioServer::checkFormatSupported(double rate, int& inputChannels,
                                          int& outputChannels) const {
  std::lock_guard lock(configMutex);
  const bool hasInput = inputParameters.device >= 0 && inputParameters.channelCount > 0;
  const bool hasOutput = outputParameters.device >= 0 && outputParameters.channelCount > 0;
  inputChannels = hasInput ? inputParameters.channelCount : 0;
  outputChannels = hasOutput ? outputParameters.channelCount : 0;
  return PortAudioApi().isFormatSupported(hasInput ? &inputParameters : nullptr,
                                          hasOutput ? &outputParameters : nullptr, rate);
}

void AudioServer::applyAudioIoPairs(const std::vector<int>& inMono,
                                    const std::vector<int>& inStereo,
                                    const std::vector<int>& outMono,
                                    const std::vector<int>& outStereo) {
  std::lock_guard lock(configMutex);
  // The callback reads the maps without a lock.
  if (hasStream()) stopAndCloseStreamIfAny();
  const int ni = static_cast<int>(engineInputChannels.load());
  const int no = static_cast<int>(engineOutputChannels.load());
  streamInputChannels.store(static_cast<uint32_t>(ni));
  streamOutputChannels.store(static_cast<uint32_t>(no));
  inputChannelMap.resize(static_cast<size_t>(ni));
  outputChannelMap.resize(static_cast<size_t>(no));
  // Both maps start as identity. Hosts other than ASIO keep them so and ignore the pair lists,
  // which leaves every engine channel open.
  for (int c = 0; c < ni; ++c) inputChannelMap[static_cast<size_t>(c)] = c;
  for (int c = 0; c < no; ++c) outputChannelMap[static_cast<size_t>(c)] = c;

  const PaHostApiInfo* host = selectedHostApiInfo();
  const bool asio = host && host->type == paASIO;
  if (!asio) {
    asioInputSelectors.clear();
    asioOutputSelectors.clear();
    asioInputSelectorCount.store(0);
    return;
  }
  const std::vector<int> inChannels = EnabledChannels(inMono, inStereo, ni);
  const std::vector<int> outChannels = EnabledChannels(outMono, outStereo, no);
  streamInputChannels.store(static_cast<uint32_t>(inChannels.size()));
  // The input map is indexed by engine channel and holds the stream channel, or -1 for a channel
  // that is not open. With 4 inputs and the pair 2 enabled, the stream carries 2 channels and the
  // map is -1, -1, 0, 1.
  inputChannelMap.assign(static_cast<size_t>(ni), -1);
  for (size_t i = 0; i < inChannels.size(); ++i) {
    inputChannelMap[static_cast<size_t>(inChannels[i])] = static_cast<int>(i);
  }
  streamOutputChannels.store(static_cast<uint32_t>(outChannels.size()));
  // The output map runs the other way: its index is the stream channel and its value the engine
  // channel. With 4 outputs and the pair 2 enabled it becomes 2, 3.
  outputChannelMap = outChannels;
  // The selectors are copied into members before FillAsioInfo takes their addresses; pointers into
  // the local lists would dangle once this method returns.
  asioInputSelectors = inChannels;
  asioOutputSelectors = outChannels;
  asioInputSelectorCount.store(static_cast<int32_t>(asioInputSelectors.size()));
  FillAsioInfo(asioInputStreamInfo, asioInputSelectors);
  FillAsioInfo(asioOutputStreamInfo, asioOutputSelectors);
}

}  // namespace tw
