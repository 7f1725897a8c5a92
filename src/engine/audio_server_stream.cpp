// AudioServer: PortAudio initialisation, device selection by index and the stream lifecycle.
#include <algorithm>
#include <cmath>

#include "runtime/log.h"
#include "engine/audio_server.h"
#include "engine/output_block_wake.h"
#include "engine/port_audio_api.h"
#include "engine/port_audio_startup.h"

namespace tw {
namespace {

// Turns a null text into an empty string, so the result can be streamed straight into a log line.
const char* ErrorText(PaError code) {
  const char* text = PortAudioApi().errorText(code);
  return text ? text : "";
}

void LogPaHostError(const char* call) {
  const PaHostErrorInfo* info = PortAudioApi().lastHostErrorInfo();
  if (!info) {
    TW_LOG(3, 3) << "[PA][HostErr] at " << call << " (no info)" << '\n';
    return;
  }
  TW_LOG(3, 3) << "[PA][HostErr] at " << call << " hostApiType=" << info->hostApiType
               << " code=" << info->errorCode
               << " text=" << (info->errorText ? info->errorText : "(null)") << '\n';
}

}  // namespace

// Checks the flag once without the lock for the common case and again under it, because another
// thread may have finished the work in between. The flag is set only after success, so a failed
// attempt can be repeated by a later call.
bool AudioServer::ensurePortAudioInitialized() {
  if (portAudioInitialized.load()) return true;
  // An initialisation begun early ends first; then this one finds the library ready, or (when
  // that one failed) tries again.
  WaitForPortAudioInitialization();
  std::lock_guard<std::mutex> lock(PortAudioInitializationMutex());
  if (portAudioInitialized.load()) return true;
  const PaError err = PortAudioApi().initialize();
  if (err != paNoError) {
    TW_LOG(3, 3) << "[CFG][ERR] Pa_Initialize failed: " << err << '\n';
    return false;
  }
  portAudioInitialized.store(1);
  TW_LOG(3, 3) << "[CFG] PortAudio initialized" << '\n';
  return true;
}

// Fills both parameter sets from the library's default devices, with the full channel count of
// each. A missing device leaves paNoDevice and zero channels. The explicit device indexes are not
// touched, and startPaAudioStream prefers those when they are set.
void AudioServer::selectDefaultDevices() {
  IPortAudioApi& pa = PortAudioApi();
  std::lock_guard lock(configMutex);
  const PaHostApiIndex host = pa.defaultHostApi();
  selectedHostApiIndex = host >= 0 ? host : -1;

  const PaDeviceIndex inDev = pa.defaultInputDevice();
  const PaDeviceInfo* inInfo = inDev >= 0 ? pa.deviceInfo(inDev) : nullptr;
  inputParameters = PaStreamParameters{};
  inputParameters.device = inDev >= 0 ? inDev : paNoDevice;
  inputParameters.channelCount = inInfo ? inInfo->maxInputChannels : 0;
  inputParameters.sampleFormat = paFloat32;
  inputParameters.suggestedLatency = inInfo ? inInfo->defaultLowInputLatency : 0.0;
  inputParameters.hostApiSpecificStreamInfo = nullptr;

  const PaDeviceIndex outDev = pa.defaultOutputDevice();
  const PaDeviceInfo* outInfo = outDev >= 0 ? pa.deviceInfo(outDev) : nullptr;
  outputParameters = PaStreamParameters{};
  outputParameters.device = outDev >= 0 ? outDev : paNoDevice;
  outputParameters.channelCount = outInfo ? outInfo->maxOutputChannels : 0;
  outputParameters.sampleFormat = paFloat32;
  outputParameters.suggestedLatency = outInfo ? outInfo->defaultLowOutputLatency : 0.0;
  outputParameters.hostApiSpecificStreamInfo = nullptr;

  // Negative counts are raised to 0 before the cast, since a negative value would turn into a huge
  // unsigned one.
  engineInputChannels.store(static_cast<uint64_t>(std::max(inputParameters.channelCount, 0)));
  engineOutputChannels.store(static_cast<uint64_t>(std::max(outputParameters.channelCount, 0)));
  // The rate follows the output device alone; 44100 stands in when there is no such device or it
  // reports no positive rate.
  const double rate = outInfo ? outInfo->defaultSampleRate : 0.0;
  sampleRate.store(rate > 0.0 ? rate : 44100.0);
  framesPerBuffer.store(64);
  streamActive.store(0);
}

// Shared body of the two public selectors. Returns -1 only when PortAudio cannot be initialised;
// an unknown device or one without channels in this direction returns 0 but leaves nothing
// selected. A changed selection closes the current stream and does not open a new one, so
// start_audio has to follow. The configuration lock is taken before the stream lock here.
int AudioServer::selectDevice_(bool input, int deviceIndex) {
  std::lock_guard lock(configMutex);
  if (!ensurePortAudioInitialized()) return -1;
  int& explicitIndex = input ? explicitInputDeviceIndex : explicitOutputDeviceIndex;
  // Choosing the same device again leaves a running stream alone. This also covers -1 when nothing
  // was chosen explicitly, so default devices stay in place.
  if (deviceIndex == explicitIndex) return 0;
  streamActive.store(0);
  stopAndCloseStreamIfAny();
  int& selected = input ? selectedInputDevice : selectedOutputDevice;
  PaStreamParameters& params = input ? inputParameters : outputParameters;
  // The old choice is wiped before the new one is looked up, so the early returns below cannot
  // leave a stale device behind.
  explicitIndex = -1;
  selected = -1;
  params = PaStreamParameters{};
  params.device = paNoDevice;
  if (deviceIndex == -1) return 0;

  IPortAudioApi& pa = PortAudioApi();
  const PaDeviceInfo* info = pa.deviceInfo(deviceIndex);
  if (!info) return 0;
  selectedHostApiIndex = info->hostApi;
  explicitIndex = deviceIndex;
  selected = deviceIndex;
  const int maxChannels = input ? info->maxInputChannels : info->maxOutputChannels;
  if (maxChannels < 1) {
    explicitIndex = -1;
    selected = -1;
    return 0;
  }
  std::atomic<uint64_t>& engineCount = input ? engineInputChannels : engineOutputChannels;
  const int current = static_cast<int>(engineCount.load());
  // Keeps the engine's present width, or 2 if it has none, within what the device offers. The
  // result is stored back, so a narrow device has a lasting effect: 8 channels on a stereo device
  // become 2, and a later 8-channel device still gets 2.
  const int channels = std::min(maxChannels, current != 0 ? current : 2);
  engineCount.store(static_cast<uint64_t>(channels));
  params.device = deviceIndex;
  params.channelCount = channels;
  params.sampleFormat = paFloat32;
  params.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
  params.hostApiSpecificStreamInfo = nullptr;
  return 0;
}

void AudioServer::selectInputDevice(int deviceIndex) { selectDevice_(true, deviceIndex); }

void AudioServer::selectOutputDevice(int deviceIndex) { selectDevice_(false, deviceIndex); }

// Closes any old stream, makes the rings fit the configuration, queues silence and then opens the
// stream. Mode 1 first resets to the default devices; other modes keep the present selection. The
// returned PortAudio code is also kept in lastStreamStartError.
int AudioServer::start_audio(int mode) {
  // The rings are rebuilt, cleared and prefilled below; no callback of an older stream may run
  // over them meanwhile.
  if (hasStream()) stopAndCloseStreamIfAny();
  if (mode == 1) selectDefaultDevices();
  {
    std::lock_guard lock(configMutex);
    const double rate = sampleRate.load();
    const uint64_t fpb = framesPerBuffer.load();
    const uint64_t inCh = engineInputChannels.load();
    const uint64_t outCh = engineOutputChannels.load();
    if (ringStorageMatchesConfig()) {
      TW_LOG(2, 2) << "[AUDIO] start_audio: reusing preallocated buffers SR=" << rate
                   << " FPB=" << fpb << " INch=" << inCh << " OUTch=" << outCh << '\n';
    } else {
      init(rate > 0.0 ? static_cast<uint64_t>(rate) : 0, fpb, inCh, outCh);
      // The outcome of init is judged by testing the storage again. A zero block size or no
      // channels is not treated as a memory failure here; startPaAudioStream makes its own checks
      // of those values.
      if (fpb != 0 && (inCh != 0 || outCh != 0) && !ringStorageMatchesConfig()) {
        // Opening a stream that can only ever play silence would look like success.
        TW_LOG(1, 1) << "[AUDIO][ERR] start_audio: audio buffers could not be allocated; "
                        "stream not opened."
                     << '\n';
        streamActive.store(0);
        lastStreamStartError.store(paInsufficientMemory);
        return paInsufficientMemory;
      }
    }
    clearOutputRing();
    if (fpb > 0 && outCh > 0 && rate > 0.0 && ringStorageMatchesConfig()) {
      // About 50 ms of silence, held between 2 and 31 blocks. At 44100 Hz that is 2205 frames:
      // 512-frame blocks give 5, 64-frame blocks would need 35 and get 31, and 4096-frame blocks
      // give 1, raised to 2.
      const double blocks = std::ceil(rate * 0.05 / static_cast<double>(fpb));
      const int prefill = static_cast<int>(std::clamp(blocks, 2.0, 31.0));
      for (int i = 0; i < prefill; ++i) {
        const uint64_t w = outputWriteIndex.load();
        // The write index keeps counting up; only the slot number wraps round the ring.
        const int slot = static_cast<int>(w % kRingSize);
        float** channels = outputSlots[static_cast<size_t>(slot)];
        for (uint64_t c = 0; c < outCh; ++c) std::fill_n(channels[c], fpb, 0.0f);
        lastOutputSlotWritten.store(slot);
        currentOutputSlot.store(slot);
        currentOutputBlock.store(channels);
        // The index moves last, with release order, so a reader that acquires the new value also
        // sees the filled slot.
        outputWriteIndex.fetch_add(1, std::memory_order_release);
      }
    }
  }
  // Callbacks may begin as soon as the stream starts, so the silence has to be in the ring by now.
  const int result = startPaAudioStream();
  lastStreamStartError.store(result);
  return result;
}

// Opens and starts a stream from the current selection. The engine and active flags drop to 0
// first and return to 1 only after the start succeeds, so every failure path leaves them off. An
// output is required, while input is optional.
int AudioServer::startPaAudioStream() {
  AudioStreamState& st = GetAudioStreamState();
  IPortAudioApi& pa = PortAudioApi();
  // Held for the whole start. stopAndCloseStreamIfAny locks the same mutex again below, so it has
  // to be one that its owner can re-enter.
  std::lock_guard lock(st.streamMutex);
  engineEnabled.store(0);
  streamActive.store(0);
  stopAndCloseStreamIfAny();

  const int outDev = explicitOutputDeviceIndex >= 0 ? explicitOutputDeviceIndex
                                                    : outputParameters.device;
  const int inDev = explicitInputDeviceIndex >= 0 ? explicitInputDeviceIndex
                                                  : inputParameters.device;
  const uint64_t engOut = engineOutputChannels.load();
  const uint64_t engIn = engineInputChannels.load();
  if (outDev < 0 || engOut < 1) {
    TW_LOG(3, 3) << "[AUDIO][ERR] No output device/channels to open stream." << '\n';
    return paInvalidChannelCount;
  }
  const PaHostApiInfo* host = selectedHostApiInfo();
  const bool asio = host && host->type == paASIO;

  PaStreamParameters out{};
  const PaDeviceInfo* outInfo = pa.deviceInfo(outDev);
  // ASIO takes its width from streamOutputChannels, other hosts from the engine count. Either is
  // cut to the device maximum: 8 wanted on a 2-channel device opens 2.
  const int outWanted = asio ? static_cast<int>(streamOutputChannels.load())
                             : static_cast<int>(engOut);
  out.device = outDev;
  out.channelCount = outInfo ? std::min(outInfo->maxOutputChannels, outWanted) : outWanted;
  out.sampleFormat = paFloat32;
  out.suggestedLatency = outInfo ? outInfo->defaultLowOutputLatency : 0.0;
  out.hostApiSpecificStreamInfo = asio ? &asioOutputStreamInfo : nullptr;

  PaStreamParameters in{};
  const bool hasInput = inDev >= 0 && engIn >= 1;
  if (hasInput) {
    const PaDeviceInfo* inInfo = pa.deviceInfo(inDev);
    const int inWanted = asio ? static_cast<int>(streamInputChannels.load())
                              : static_cast<int>(engIn);
    in.device = inDev;
    in.channelCount = inInfo ? std::min(inInfo->maxInputChannels, inWanted) : inWanted;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = inInfo ? inInfo->defaultLowInputLatency : 0.0;
    in.hostApiSpecificStreamInfo = asio ? &asioInputStreamInfo : nullptr;
  }

  const double rate = sampleRate.load();
  const uint64_t fpb = framesPerBuffer.load();
  // Written as a negated comparison so that a NaN rate is rejected as well.
  if (!(rate > 0.0) || fpb == 0) {
    TW_LOG(3, 3) << "[AUDIO][ERR] Invalid SR/FPB for Pa_OpenStream: SR=" << rate
                 << " FPB=" << fpb << '\n';
    return paInvalidSampleRate;
  }

  // The callback walks the device buffers with these widths, so they must be exactly the
  // channel counts the stream is opened with.
  streamOutputChannels.store(static_cast<uint32_t>(std::max(out.channelCount, 0)));
  streamInputChannels.store(hasInput ? static_cast<uint32_t>(std::max(in.channelCount, 0)) : 0);

  PaStream* stream = nullptr;
  PaError err = pa.openStream(&stream, hasInput ? &in : nullptr, &out, rate,
                              static_cast<unsigned long>(fpb), paNoFlag, &audioStreamCallback,
                              this);
  if (err != paNoError) {
    // PortAudio's host error record is meaningful only for this code, so it is not read for
    // others.
    if (err == paUnanticipatedHostError) LogPaHostError("Pa_OpenStream");
    st.stream.store(nullptr);
    streamActive.store(0);
    return err;
  }
  st.stream.store(stream);
  // Set before the start call because the first callback can run before that call returns; the
  // failure path takes it back.
  st.streamStarted.store(1);
  err = pa.startStream(stream);
  if (err != paNoError) {
    TW_LOG(3, 3) << "[AUDIO][ERR] Pa_StartStream failed: " << err << " (" << ErrorText(err)
                 << ")" << '\n';
    // The stream is already open at this point, so a failed start still has to close it or the
    // handle would leak.
    pa.closeStream(stream);
    st.streamStarted.store(0);
    st.stream.store(nullptr);
    streamActive.store(0);
    return err;
  }
  TW_LOG(2, 2) << "[AUDIO] Stream started. SR=" << rate << " FPB=" << fpb
               << " inCh=" << (hasInput ? in.channelCount : 0) << " outCh=" << out.channelCount
               << '\n';
  st.streamRunning.store(1);
  engineEnabled.store(1);
  streamActive.store(1);
  // Comes after the flags, so whatever reacts to the bump finds them already set.
  CoreIdleWake().bump();
  return paNoError;
}

// Returns 0 when there is no stream. Otherwise it lowers streamRunning, gives callbacks time to
// leave, then aborts and closes. The handle is dropped even if those calls fail, and a close error
// takes precedence over an abort error in the result. The streamActive flag is left to the
// callers.
int AudioServer::stopAndCloseStreamIfAny() {
  AudioStreamState& st = GetAudioStreamState();
  std::lock_guard lock(st.streamMutex);
  PaStream* stream = st.stream.load();
  if (!stream) return 0;
  IPortAudioApi& pa = PortAudioApi();
  st.streamRunning.store(0);
  int waited = 0;
  // At most 250 sleeps of 1 ms, so a stuck callback cannot hold the caller here forever. The
  // stream lock is kept meanwhile, and isStreamActive and isStreamStopped block on it from other
  // threads.
  while (st.callbackDepth.load() > 0 && waited < 250) {
    pa.sleepMs(1);
    ++waited;
  }
  if (st.callbackDepth.load() > 0) {
    TW_LOG(3, 3) << "[AUDIO][WARN] stopAndCloseStreamIfAny: callbacks still running after "
                 << waited << "ms, closing anyway." << '\n';
  }
  // Abort drops buffers that are still pending, where a stop would play them out first.
  const PaError abortErr = pa.abortStream(stream);
  if (abortErr != paNoError) {
    TW_LOG(3, 3) << "[AUDIO][WARN] Pa_AbortStream failed: " << ErrorText(abortErr) << '\n';
  }
  const PaError closeErr = pa.closeStream(stream);
  if (closeErr != paNoError) {
    TW_LOG(3, 3) << "[AUDIO][WARN] Pa_CloseStream failed: " << ErrorText(closeErr) << '\n';
  }
  st.streamStarted.store(0);
  st.stream.store(nullptr);
  return closeErr != paNoError ? closeErr : abortErr;
}

int AudioServer::stop_audio() {
  const int result = stopAndCloseStreamIfAny();
  streamActive.store(0);
  return result;
}

// Stops the stream but keeps it open, so resume_engine can start the same handle again. With abort
// set, pending output is dropped, and a normal stop follows if the abort fails or the stream does
// not report itself stopped.
void AudioServer::pause_engine(bool abort) {
  AudioStreamState& st = GetAudioStreamState();
  IPortAudioApi& pa = PortAudioApi();
  engineEnabled.exchange(0);
  {
    std::lock_guard lock(st.streamMutex);
    PaStream* stream = st.stream.load();
    if (stream && pa.isStreamActive(stream) == 1) {
      if (abort) {
        const PaError err = pa.abortStream(stream);
        if (err != paNoError || pa.isStreamStopped(stream) != 1) {
          TW_LOG(1, 1) << "[DIAG] ProjectSaveAudioPause method=abort result=fallback"
                       << " code=" << err << '\n';
          pa.stopStream(stream);
        } else {
          TW_LOG(2, 2) << "[DIAG] ProjectSaveAudioPause method=abort result=ok" << '\n';
        }
      } else {
        pa.stopStream(stream);
      }
    }
    // Asks the library rather than assuming the stop worked; a stream that is still active keeps
    // the flag at 1.
    if (stream) st.streamStarted.store(pa.isStreamActive(stream) == 1 ? 1 : 0);
  }
  int waited = 0;
  // Runs after the stream lock is released and gives up after 200 polls. A timeout is only logged,
  // so a caller that depends on idle callbacks has to check isCallbackIdle.
  while (st.callbackDepth.load() > 0 && waited < 200) {
    pa.sleepMs(1);
    ++waited;
  }
  const int depth = st.callbackDepth.load();
  if (depth > 0) {
    TW_LOG(3, 3) << "[PAUSE][WARN] callbackDepth sigue en " << depth
                 << " tras StopStream (posible driver/ASIO delay)" << '\n';
  } else {
    TW_LOG(3, 3) << "[PAUSE] callbackDepth=0 (safe)" << '\n';
  }
}

// Counterpart of pause_engine for a stream that is still open. The engine flag is raised even when
// there is no stream; opening one is the work of start_audio.
void AudioServer::resume_engine() {
  AudioStreamState& st = GetAudioStreamState();
  IPortAudioApi& pa = PortAudioApi();
  engineEnabled.store(1);
  std::lock_guard lock(st.streamMutex);
  PaStream* stream = st.stream.load();
  if (!stream) {
    TW_LOG(3, 3) << "[AUDIO][WARN] resume_engine: no stream to start." << '\n';
    return;
  }
  st.streamStarted.store(1);
  // PortAudio reports an error when an active stream is started again, so here only the flags are
  // refreshed.
  if (pa.isStreamActive(stream) == 1) {
    st.streamRunning.store(1);
    CoreIdleWake().bump();
    return;
  }
  const PaError err = pa.startStream(stream);
  if (err != paNoError) {
    TW_LOG(3, 3) << "[AUDIO][ERR] resume_engine: Pa_StartStream failed: " << err << " ("
                 << ErrorText(err) << ")" << '\n';
    // The early store of 1 is corrected from the stream's real state after a failed start.
    st.streamStarted.store(pa.isStreamActive(stream) == 1 ? 1 : 0);
    streamActive.store(0);
    return;
  }
  st.streamRunning.store(1);
  streamActive.store(1);
  CoreIdleWake().bump();
}

void AudioServer::clearStreamActive() { streamActive.store(0); }

// A momentary reading: a new callback may enter right after it unless the stream has been stopped.
bool AudioServer::isCallbackIdle() { return GetAudioStreamState().callbackDepth.load() == 0; }

bool AudioServer::hasStream() { return GetAudioStreamState().stream.load() != nullptr; }

// Compares with 1 because PortAudio returns negative codes on error, which would otherwise count
// as active. The lock keeps the handle from being closed during the query.
bool AudioServer::isStreamActive() {
  AudioStreamState& st = GetAudioStreamState();
  std::lock_guard lock(st.streamMutex);
  PaStream* stream = st.stream.load();
  return stream && PortAudioApi().isStreamActive(stream) == 1;
}

bool AudioServer::isStreamStarted() { return GetAudioStreamState().streamStarted.load() != 0; }

// No stream counts as stopped, while a library error does not. This is not the opposite of
// isStreamActive: a stream whose callback has ended playback by itself is neither active nor
// stopped until it is stopped explicitly.
bool AudioServer::isStreamStopped() {
  AudioStreamState& st = GetAudioStreamState();
  std::lock_guard lock(st.streamMutex);
  PaStream* stream = st.stream.load();
  return !stream || PortAudioApi().isStreamStopped(stream) == 1;
}

}  // namespace tw
