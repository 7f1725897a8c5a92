/*
 * Forwards the engine's calls to the PortAudio C library and holds the process-wide pointer that
 * decides whether callers reach that library or an installed substitute. The pointer is read again
 * at each PortAudioApi() call, so a substitute takes effect from the next call, while a reference
 * obtained earlier still leads to the previous object.
 */
#include "engine/port_audio_api.h"

#include <pa_linux_alsa.h>

#include <atomic>

#include "engine/sound_library_messages.h"

namespace tw {
namespace {

class RealApi final : public IPortAudioApi {
 public:
  PaError initialize() override {
    // The probe's complaints (no sound card, no sound server) go to the log, not the terminal.
    RouteAlsaMessagesToLog();
    // Set again at each initialisation, a rescan's included, because PortAudio replaces JACK's
    // error function once it has connected. Moved below Pa_Initialize, this would overwrite
    // PortAudio's own.
    RouteJackMessagesToLog();
    return Pa_Initialize();
  }
  PaError terminate() override { return Pa_Terminate(); }
  const char* errorText(PaError code) override { return Pa_GetErrorText(code); }
  const PaHostErrorInfo* lastHostErrorInfo() override { return Pa_GetLastHostErrorInfo(); }

  PaHostApiIndex hostApiCount() override { return Pa_GetHostApiCount(); }
  PaHostApiIndex defaultHostApi() override { return Pa_GetDefaultHostApi(); }
  const PaHostApiInfo* hostApiInfo(PaHostApiIndex index) override {
    return Pa_GetHostApiInfo(index);
  }
  PaHostApiIndex hostApiTypeIdToHostApiIndex(PaHostApiTypeId type) override {
    return Pa_HostApiTypeIdToHostApiIndex(type);
  }
  PaDeviceIndex hostApiDeviceIndexToDeviceIndex(PaHostApiIndex hostApi,
                                                int hostApiDeviceIndex) override {
    return Pa_HostApiDeviceIndexToDeviceIndex(hostApi, hostApiDeviceIndex);
  }

  PaDeviceIndex deviceCount() override { return Pa_GetDeviceCount(); }
  PaDeviceIndex defaultInputDevice() override { return Pa_GetDefaultInputDevice(); }
  PaDeviceIndex defaultOutputDevice() override { return Pa_GetDefaultOutputDevice(); }
  const PaDeviceInfo* deviceInfo(PaDeviceIndex device) override {
    return Pa_GetDeviceInfo(device);
  }

  PaError isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output,
                            double sampleRate) override {
    return Pa_IsFormatSupported(input, output, sampleRate);
  }
  PaError openStream(PaStream** stream, const PaStreamParameters* input,
                     const PaStreamParameters* output, double sampleRate,
                     unsigned long framesPerBuffer, PaStreamFlags flags,
                     PaStreamCallback* callback, void* userData) override {
    return Pa_OpenStream(stream, input, output, sampleRate, framesPerBuffer, flags, callback,
                         userData);
  }
  PaError startStream(PaStream* stream) override { return Pa_StartStream(stream); }
  PaError stopStream(PaStream* stream) override { return Pa_StopStream(stream); }
  PaError abortStream(PaStream* stream) override { return Pa_AbortStream(stream); }
  PaError closeStream(PaStream* stream) override { return Pa_CloseStream(stream); }
  PaError isStreamActive(PaStream* stream) override { return Pa_IsStreamActive(stream); }
  PaError isStreamStopped(PaStream* stream) override { return Pa_IsStreamStopped(stream); }
  const PaStreamInfo* streamInfo(PaStream* stream) override { return Pa_GetStreamInfo(stream); }
  // The 1 turns it on. This only sets a flag on the stream, which PortAudio reads when it creates
  // the callback thread in startStream.
  void enableAlsaRealtimeScheduling(PaStream* stream) override { PaAlsa_EnableRealtimeScheduling(stream, 1); }

  void sleepMs(long ms) override { Pa_Sleep(ms); }
};

// Not owned: an installed api must outlive its use here. Null stands for the real library.
std::atomic<IPortAudioApi*> gInstalledApi{nullptr};

}  // namespace

IPortAudioApi& RealPortAudioApi() {
  static RealApi api;
  return api;
}

IPortAudioApi& PortAudioApi() {
  // The acquire pairs with the release in SetPortAudioApi, so a thread that sees a new pointer
  // also sees the object behind it fully built. One load serves both the test and the result.
  IPortAudioApi* api = gInstalledApi.load(std::memory_order_acquire);
  return api ? *api : RealPortAudioApi();
}

IPortAudioApi* SetPortAudioApi(IPortAudioApi* api) {
  // A null previous value comes back as the real api, so the caller can always pass the result in
  // again to undo its change.
  IPortAudioApi* previous = gInstalledApi.exchange(api, std::memory_order_acq_rel);
  return previous ? previous : &RealPortAudioApi();
}

}  // namespace tw
