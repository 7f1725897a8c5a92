#pragma once
// A scripted PortAudio for engine tests: a host API and device list the test describes, a
// stream that records how it was opened, started, stopped and closed, and a device clock the
// test drives by hand (runCallback) or through the engine's own 1 ms waits (sleepMs).
#include <portaudio.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "engine/port_audio_api.h"

namespace tw::test {

struct FakeHostApi {
  std::string name;
  PaHostApiTypeId type = paInDevelopment;
};

struct FakeDevice {
  std::string name;
  int hostApi = 0;
  int maxInputChannels = 0;
  int maxOutputChannels = 0;
  double defaultSampleRate = 44100.0;
  double lowInputLatency = 0.005;
  double lowOutputLatency = 0.005;
};

class FakePortAudio final : public IPortAudioApi {
 public:
  FakePortAudio();
  ~FakePortAudio() override;

  // ---- Script ----
  void setHostApis(std::vector<FakeHostApi> hosts, int defaultHost = 0);
  void setDevices(std::vector<FakeDevice> devices, int defaultInput, int defaultOutput);
  PaError initializeResult = paNoError;
  // Runs inside each initialize, on the calling thread, before it counts the call.
  std::function<void()> beforeInitialize;
  PaDeviceIndex deviceCountOverride = 0;  // a negative value is returned as the device count
  // Rates a format check accepts (empty: every rate); another rate gives paInvalidSampleRate.
  std::vector<double> supportedRates;
  PaError openResult = paNoError;
  PaError startResult = paNoError;
  PaError abortResult = paNoError;
  bool abortLeavesRunning = false;
  double streamOutputLatency = 0.01;
  bool hasStreamInfo = true;
  // Device callbacks run on each engine sleep while the stream is started.
  int callbacksPerSleep = 1;
  // The device delivers this many frames per callback (0: the frames per buffer it was opened
  // with).
  unsigned long framesPerCallback = 0;

  // ---- What happened ----
  int initializeCalls = 0;
  int terminateCalls = 0;
  int formatChecks = 0;
  int openCalls = 0;
  int startCalls = 0;
  int stopCalls = 0;
  int abortCalls = 0;
  int closeCalls = 0;
  std::vector<long> sleeps;
  PaStreamParameters openedInput{};
  PaStreamParameters openedOutput{};
  bool openedWithInput = false;
  // ALSA's real-time switch: how often it was asked for, and whether the stream was open and not
  // yet started the last time.
  int alsaRealtimeRequests = 0;
  bool alsaRealtimeAskedBeforeStart = false;
  double openedRate = 0.0;
  unsigned long openedFramesPerBuffer = 0;
  bool streamOpen() const { return open_; }
  bool streamStarted() const { return started_; }

  // Runs one device callback with a stereo-or-wider interleaved input of `inputValue` on every
  // sample; returns the interleaved output. Works whether or not the stream is started.
  std::vector<float> runCallback(float inputValue = 0.0f, PaStreamCallbackFlags flags = 0);

  // ---- IPortAudioApi ----
  PaError initialize() override;
  PaError terminate() override;
  const char* errorText(PaError code) override;
  const PaHostErrorInfo* lastHostErrorInfo() override;
  PaHostApiIndex hostApiCount() override;
  PaHostApiIndex defaultHostApi() override;
  const PaHostApiInfo* hostApiInfo(PaHostApiIndex index) override;
  PaHostApiIndex hostApiTypeIdToHostApiIndex(PaHostApiTypeId type) override;
  PaDeviceIndex hostApiDeviceIndexToDeviceIndex(PaHostApiIndex hostApi,
                                                int hostApiDeviceIndex) override;
  PaDeviceIndex deviceCount() override;
  PaDeviceIndex defaultInputDevice() override;
  PaDeviceIndex defaultOutputDevice() override;
  const PaDeviceInfo* deviceInfo(PaDeviceIndex device) override;
  PaError isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output,
                            double sampleRate) override;
  PaError openStream(PaStream** stream, const PaStreamParameters* input,
                     const PaStreamParameters* output, double sampleRate,
                     unsigned long framesPerBuffer, PaStreamFlags flags,
                     PaStreamCallback* callback, void* userData) override;
  PaError startStream(PaStream* stream) override;
  PaError stopStream(PaStream* stream) override;
  PaError abortStream(PaStream* stream) override;
  PaError closeStream(PaStream* stream) override;
  PaError isStreamActive(PaStream* stream) override;
  PaError isStreamStopped(PaStream* stream) override;
  const PaStreamInfo* streamInfo(PaStream* stream) override;
  void enableAlsaRealtimeScheduling(PaStream* stream) override;
  void sleepMs(long ms) override;

 private:
  void rebuildHostInfos_();

  std::vector<FakeHostApi> hosts_;
  std::deque<std::string> hostNames_;
  std::vector<PaHostApiInfo> hostInfos_;
  int defaultHost_ = 0;
  std::vector<FakeDevice> devices_;
  std::deque<std::string> deviceNames_;
  std::vector<PaDeviceInfo> deviceInfos_;
  int defaultInput_ = paNoDevice;
  int defaultOutput_ = paNoDevice;
  bool open_ = false;
  bool started_ = false;
  PaStreamCallback* callback_ = nullptr;
  void* userData_ = nullptr;
  PaStreamInfo info_{};
  int token_ = 0;
  double deviceTime_ = 0.0;
};

// Installs a FakePortAudio as the engine's PortAudio for one scope.
class ScopedFakePortAudio {
 public:
  explicit ScopedFakePortAudio(FakePortAudio& fake) : previous_(SetPortAudioApi(&fake)) {}
  ~ScopedFakePortAudio() { SetPortAudioApi(previous_); }
  ScopedFakePortAudio(const ScopedFakePortAudio&) = delete;
  ScopedFakePortAudio& operator=(const ScopedFakePortAudio&) = delete;

 private:
  IPortAudioApi* previous_;
};

}  // namespace tw::test
