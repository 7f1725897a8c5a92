#pragma once
// The real PortAudio with the engine's stream callback passed through a hook, so a test or a
// benchmark can watch what the device plays without faking the device.
#include "engine/port_audio_api.h"

namespace tw::test {

class ForwardingPortAudio : public IPortAudioApi {
 public:
  PaError initialize() override { return real().initialize(); }
  PaError terminate() override { return real().terminate(); }
  const char* errorText(PaError code) override { return real().errorText(code); }
  const PaHostErrorInfo* lastHostErrorInfo() override { return real().lastHostErrorInfo(); }
  PaHostApiIndex hostApiCount() override { return real().hostApiCount(); }
  PaHostApiIndex defaultHostApi() override { return real().defaultHostApi(); }
  const PaHostApiInfo* hostApiInfo(PaHostApiIndex i) override { return real().hostApiInfo(i); }
  PaHostApiIndex hostApiTypeIdToHostApiIndex(PaHostApiTypeId t) override {
    return real().hostApiTypeIdToHostApiIndex(t);
  }
  PaDeviceIndex hostApiDeviceIndexToDeviceIndex(PaHostApiIndex h, int d) override {
    return real().hostApiDeviceIndexToDeviceIndex(h, d);
  }
  PaDeviceIndex deviceCount() override { return real().deviceCount(); }
  PaDeviceIndex defaultInputDevice() override { return real().defaultInputDevice(); }
  PaDeviceIndex defaultOutputDevice() override { return real().defaultOutputDevice(); }
  const PaDeviceInfo* deviceInfo(PaDeviceIndex d) override { return real().deviceInfo(d); }
  PaError isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output,
                            double rate) override {
    return real().isFormatSupported(input, output, rate);
  }
  PaError openStream(PaStream** stream, const PaStreamParameters* input,
                     const PaStreamParameters* output, double rate, unsigned long fpb,
                     PaStreamFlags flags, PaStreamCallback* callback, void* userData) override {
    engineCallback_ = callback;
    engineUserData_ = userData;
    inputChannels_ = input ? input->channelCount : 0;
    outputChannels_ = output ? output->channelCount : 0;
    return real().openStream(stream, input, output, rate, fpb, flags, &Trampoline, this);
  }
  PaError startStream(PaStream* s) override { return real().startStream(s); }
  PaError stopStream(PaStream* s) override { return real().stopStream(s); }
  PaError abortStream(PaStream* s) override { return real().abortStream(s); }
  PaError closeStream(PaStream* s) override { return real().closeStream(s); }
  PaError isStreamActive(PaStream* s) override { return real().isStreamActive(s); }
  PaError isStreamStopped(PaStream* s) override { return real().isStreamStopped(s); }
  const PaStreamInfo* streamInfo(PaStream* s) override { return real().streamInfo(s); }
  void enableAlsaRealtimeScheduling(PaStream* s) override { real().enableAlsaRealtimeScheduling(s); }
  void sleepMs(long ms) override { real().sleepMs(ms); }

 protected:
  // Runs on the device thread before the engine's callback.
  virtual void beforeEngineCallback() {}
  // Runs on the device thread before the engine's callback, with the device's input (`frames`
  // interleaved frames of `inputChannels` floats; null without input): what it returns is what
  // the engine's callback captures. The device's own input unless a test feeds its own.
  virtual const float* engineInput(const float* in, unsigned long /*frames*/, int /*inputChannels*/) {
    return in;
  }
  // Runs on the device thread with what the engine's callback wrote (interleaved floats).
  virtual void afterEngineCallback(const float* /*out*/, unsigned long /*frames*/,
                                   int /*outputChannels*/) {}

 private:
  static IPortAudioApi& real() { return RealPortAudioApi(); }

  static int Trampoline(const void* in, void* out, unsigned long frames,
                        const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                        void* self) {
    auto* me = static_cast<ForwardingPortAudio*>(self);
    me->beforeEngineCallback();
    const float* input = me->engineInput(static_cast<const float*>(in), frames, me->inputChannels_);
    const int result = me->engineCallback_(input, out, frames, time, flags, me->engineUserData_);
    me->afterEngineCallback(static_cast<const float*>(out), frames, me->outputChannels_);
    return result;
  }

  PaStreamCallback* engineCallback_ = nullptr;
  void* engineUserData_ = nullptr;
  int inputChannels_ = 0;
  int outputChannels_ = 0;
};

}  // namespace tw::test
