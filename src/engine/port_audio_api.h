#pragma once
// The one seam between the audio engine and PortAudio. Every PortAudio call of the engine goes
// through the process-wide IPortAudioApi, so that tests can put a scripted device in its place
// and drive the audio callback themselves.
#include <portaudio.h>

namespace tw {

class IPortAudioApi {
 public:
  virtual ~IPortAudioApi() = default;

  virtual PaError initialize() = 0;
  virtual PaError terminate() = 0;
  virtual const char* errorText(PaError code) = 0;
  virtual const PaHostErrorInfo* lastHostErrorInfo() = 0;

  virtual PaHostApiIndex hostApiCount() = 0;
  virtual PaHostApiIndex defaultHostApi() = 0;
  virtual const PaHostApiInfo* hostApiInfo(PaHostApiIndex index) = 0;
  virtual PaHostApiIndex hostApiTypeIdToHostApiIndex(PaHostApiTypeId type) = 0;
  virtual PaDeviceIndex hostApiDeviceIndexToDeviceIndex(PaHostApiIndex hostApi,
                                                        int hostApiDeviceIndex) = 0;

  virtual PaDeviceIndex deviceCount() = 0;
  virtual PaDeviceIndex defaultInputDevice() = 0;
  virtual PaDeviceIndex defaultOutputDevice() = 0;
  virtual const PaDeviceInfo* deviceInfo(PaDeviceIndex device) = 0;

  // paFormatIsSupported (0) when a stream with these parameters could open, else the error.
  virtual PaError isFormatSupported(const PaStreamParameters* input,
                                    const PaStreamParameters* output, double sampleRate) = 0;
  virtual PaError openStream(PaStream** stream, const PaStreamParameters* input,
                             const PaStreamParameters* output, double sampleRate,
                             unsigned long framesPerBuffer, PaStreamFlags flags,
                             PaStreamCallback* callback, void* userData) = 0;
  virtual PaError startStream(PaStream* stream) = 0;
  virtual PaError stopStream(PaStream* stream) = 0;
  virtual PaError abortStream(PaStream* stream) = 0;
  virtual PaError closeStream(PaStream* stream) = 0;
  // 1 active, 0 not active, negative error code.
  virtual PaError isStreamActive(PaStream* stream) = 0;
  // 1 stopped, 0 running, negative error code.
  virtual PaError isStreamStopped(PaStream* stream) = 0;
  virtual const PaStreamInfo* streamInfo(PaStream* stream) = 0;
  // Asks the ALSA host to run the stream's callback thread under real-time (FIFO) scheduling.
  // Only for a stream of the ALSA host, between openStream and startStream; a device without the
  // ALSA host has nothing to do here.
  virtual void enableAlsaRealtimeScheduling(PaStream* /*stream*/) {}

  // The engine's short waits (1 ms polls while callbacks drain) go through here too, so that a
  // scripted device can run its callbacks in step with them.
  virtual void sleepMs(long ms) = 0;
};

// The PortAudio library itself.
IPortAudioApi& RealPortAudioApi();

// The api the engine calls now (the real one unless a test installed another). Any thread.
IPortAudioApi& PortAudioApi();

// Installs `api` (null restores the real one) and returns the one it replaces. Call only while
// no stream is open.
IPortAudioApi* SetPortAudioApi(IPortAudioApi* api);

}  // namespace tw
