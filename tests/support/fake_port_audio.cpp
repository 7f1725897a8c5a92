/*
 * Plays the part of the PortAudio library in memory, with no sound hardware and no thread of its
 * own. The host and device lists become tables of PortAudio structs that the query methods hand
 * out by pointer. Opening a stream stores the engine's callback and user data; starting it lets
 * sleepMs drive that callback, while runCallback needs only the open. There is a single stream
 * state, so the stream handle passed to the later calls is ignored.
 */
#include "support/fake_port_audio.h"

#include <algorithm>

namespace tw::test {

FakePortAudio::FakePortAudio() {
  setHostApis({{"JACK Audio Connection Kit", paJACK}});
  setDevices({{"system", 0, 2, 2, 44100.0, 0.005, 0.005}}, 0, 0);
}

FakePortAudio::~FakePortAudio() = default;

void FakePortAudio::setHostApis(std::vector<FakeHostApi> hosts, int defaultHost) {
  hosts_ = std::move(hosts);
  defaultHost_ = defaultHost;
  rebuildHostInfos_();
}

void FakePortAudio::setDevices(std::vector<FakeDevice> devices, int defaultInput,
                               int defaultOutput) {
  devices_ = std::move(devices);
  defaultInput_ = defaultInput;
  defaultOutput_ = defaultOutput;
  // The infos hold raw pointers into these names. A deque keeps its elements in place on
  // push_back, where a growing vector could move short strings and leave earlier pointers
  // dangling. Replacing the list ends the life of every info handed out before.
  deviceNames_.clear();
  deviceInfos_.clear();
  for (const FakeDevice& d : devices_) {
    deviceNames_.push_back(d.name);
    PaDeviceInfo info{};
    info.structVersion = 2;
    info.name = deviceNames_.back().c_str();
    info.hostApi = d.hostApi;
    info.maxInputChannels = d.maxInputChannels;
    info.maxOutputChannels = d.maxOutputChannels;
    info.defaultLowInputLatency = d.lowInputLatency;
    info.defaultLowOutputLatency = d.lowOutputLatency;
    // The high latencies are four times the low ones, so 0.005 s becomes 0.02 s.
    info.defaultHighInputLatency = d.lowInputLatency * 4;
    info.defaultHighOutputLatency = d.lowOutputLatency * 4;
    info.defaultSampleRate = d.defaultSampleRate;
    deviceInfos_.push_back(info);
  }
  // Each host's device count is derived from the device list, so the host table has to be rebuilt
  // too.
  rebuildHostInfos_();
}

void FakePortAudio::rebuildHostInfos_() {
  hostNames_.clear();
  hostInfos_.clear();
  for (size_t h = 0; h < hosts_.size(); ++h) {
    hostNames_.push_back(hosts_[h].name);
    PaHostApiInfo info{};
    info.structVersion = 1;
    info.type = hosts_[h].type;
    info.name = hostNames_.back().c_str();
    // A host never names its own defaults here; the defaults given to setDevices are reported only
    // by defaultInputDevice and defaultOutputDevice.
    info.defaultInputDevice = paNoDevice;
    info.defaultOutputDevice = paNoDevice;
    for (size_t d = 0; d < devices_.size(); ++d) {
      if (devices_[d].hostApi == static_cast<int>(h)) ++info.deviceCount;
    }
    hostInfos_.push_back(info);
  }
}

std::vector<float> FakePortAudio::runCallback(float inputValue, PaStreamCallbackFlags flags) {
  const unsigned long frames = framesPerCallback ? framesPerCallback : openedFramesPerBuffer;
  const int inCh = openedWithInput ? openedInput.channelCount : 0;
  const int outCh = std::max(openedOutput.channelCount, 0);
  std::vector<float> in(frames * static_cast<unsigned long>(std::max(inCh, 0)), inputValue);
  // Samples the callback leaves unwritten come back as -7, which sets them apart from silence.
  std::vector<float> out(frames * static_cast<unsigned long>(outCh), -7.0f);
  if (!callback_) return out;
  PaStreamCallbackTimeInfo time{};
  time.inputBufferAdcTime = deviceTime_;
  time.currentTime = deviceTime_;
  time.outputBufferDacTime = deviceTime_ + 0.01;
  // The time struct is already filled, so the callback sees the time before this block. 480 frames
  // at 48000 Hz move the clock on by 0.01 s for the next one.
  if (openedRate > 0.0) deviceTime_ += static_cast<double>(frames) / openedRate;
  // The callback's return value is dropped, so it cannot end the stream by asking to stop.
  callback_(inCh > 0 ? in.data() : nullptr, out.data(), frames, &time, flags, userData_);
  return out;
}

PaError FakePortAudio::initialize() {
  if (beforeInitialize) beforeInitialize();
  ++initializeCalls;
  return initializeResult;
}

PaError FakePortAudio::terminate() {
  ++terminateCalls;
  return paNoError;
}

const char* FakePortAudio::errorText(PaError) { return "fake error"; }

const PaHostErrorInfo* FakePortAudio::lastHostErrorInfo() { return nullptr; }

PaHostApiIndex FakePortAudio::hostApiCount() {
  return static_cast<PaHostApiIndex>(hostInfos_.size());
}

PaHostApiIndex FakePortAudio::defaultHostApi() { return defaultHost_; }

const PaHostApiInfo* FakePortAudio::hostApiInfo(PaHostApiIndex index) {
  if (index < 0 || static_cast<size_t>(index) >= hostInfos_.size()) return nullptr;
  return &hostInfos_[static_cast<size_t>(index)];
}

PaHostApiIndex FakePortAudio::hostApiTypeIdToHostApiIndex(PaHostApiTypeId type) {
  for (size_t h = 0; h < hostInfos_.size(); ++h) {
    if (hostInfos_[h].type == type) return static_cast<PaHostApiIndex>(h);
  }
  return paHostApiNotFound;
}

// Counts only the devices of the given host. With devices on hosts 0, 1, 0, index 1 of host 0 is
// device 2.
PaDeviceIndex FakePortAudio::hostApiDeviceIndexToDeviceIndex(PaHostApiIndex hostApi,
                                                              int hostApiDeviceIndex) {
  int seen = 0;
  for (size_t d = 0; d < devices_.size(); ++d) {
    if (devices_[d].hostApi != hostApi) continue;
    if (seen == hostApiDeviceIndex) return static_cast<PaDeviceIndex>(d);
    ++seen;
  }
  return paInvalidDevice;
}

PaDeviceIndex FakePortAudio::deviceCount() {
  // Only a negative override takes effect; zero or more reports the real list size.
  if (deviceCountOverride < 0) return deviceCountOverride;
  return static_cast<PaDeviceIndex>(deviceInfos_.size());
}

PaDeviceIndex FakePortAudio::defaultInputDevice() { return defaultInput_; }

PaDeviceIndex FakePortAudio::defaultOutputDevice() { return defaultOutput_; }

const PaDeviceInfo* FakePortAudio::deviceInfo(PaDeviceIndex device) {
  if (device < 0 || static_cast<size_t>(device) >= deviceInfos_.size()) return nullptr;
  return &deviceInfos_[static_cast<size_t>(device)];
}

PaError FakePortAudio::isFormatSupported(const PaStreamParameters*, const PaStreamParameters*,
                                         double sampleRate) {
  ++formatChecks;
  if (supportedRates.empty()) return paFormatIsSupported;
  for (double rate : supportedRates) {
    // Rates are compared exactly, and the stream parameters play no part.
    if (rate == sampleRate) return paFormatIsSupported;
  }
  return paInvalidSampleRate;
}

PaError FakePortAudio::openStream(PaStream** stream, const PaStreamParameters* input,
                                  const PaStreamParameters* output, double sampleRate,
                                  unsigned long framesPerBuffer, PaStreamFlags,
                                  PaStreamCallback* callback, void* userData) {
  ++openCalls;
  // A scripted failure is counted, but the handle and the record of the previous open stay
  // untouched.
  if (openResult != paNoError) return openResult;
  openedWithInput = input != nullptr;
  // Copied by value, so tests can read the parameters after the caller's structs are gone.
  openedInput = input ? *input : PaStreamParameters{};
  openedOutput = output ? *output : PaStreamParameters{};
  openedRate = sampleRate;
  openedFramesPerBuffer = framesPerBuffer;
  callback_ = callback;
  userData_ = userData;
  open_ = true;
  started_ = false;
  *stream = &token_;
  return paNoError;
}

PaError FakePortAudio::startStream(PaStream*) {
  ++startCalls;
  if (startResult != paNoError) return startResult;
  started_ = true;
  return paNoError;
}

void FakePortAudio::enableAlsaRealtimeScheduling(PaStream*) {
  ++alsaRealtimeRequests;
  alsaRealtimeAskedBeforeStart = open_ && !started_;
}

PaError FakePortAudio::stopStream(PaStream*) {
  ++stopCalls;
  started_ = false;
  return paNoError;
}

PaError FakePortAudio::abortStream(PaStream*) {
  ++abortCalls;
  // When the abort leaves the stream running, it still reports active and sleeps still run
  // callbacks until a stop or close.
  if (!abortLeavesRunning) started_ = false;
  return abortResult;
}

PaError FakePortAudio::closeStream(PaStream*) {
  ++closeCalls;
  open_ = false;
  started_ = false;
  // Without a callback, runCallback returns its prefilled buffer. The opened parameters are kept
  // for inspection.
  callback_ = nullptr;
  userData_ = nullptr;
  return paNoError;
}

PaError FakePortAudio::isStreamActive(PaStream*) { return open_ && started_ ? 1 : 0; }

// The exact opposite of isStreamActive, so a stream that was never opened counts as stopped.
PaError FakePortAudio::isStreamStopped(PaStream*) { return open_ && started_ ? 0 : 1; }

const PaStreamInfo* FakePortAudio::streamInfo(PaStream*) {
  if (!hasStreamInfo || !open_) return nullptr;
  info_.structVersion = 1;
  info_.inputLatency = streamOutputLatency;
  info_.outputLatency = streamOutputLatency;
  info_.sampleRate = openedRate;
  return &info_;
}

// Returns without waiting. The callbacks run on the caller's thread, and their number does not
// depend on ms: three sleeps with callbacksPerSleep at 2 run six.
void FakePortAudio::sleepMs(long ms) {
  sleeps.push_back(ms);
  if (!open_ || !started_) return;
  for (int i = 0; i < callbacksPerSleep; ++i) runCallback();
}

}  // namespace tw::test
