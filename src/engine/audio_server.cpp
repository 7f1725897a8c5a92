/*
 * Sets up the engine's configuration and ring storage and hands out the Song being rendered. A
 * configuration change runs under configMutex in a fixed order: close the stream, store the new
 * values, rebuild the rings, publish the snapshot, then raise audioReady. The order matters
 * because the callback reads the slots without a lock and the snapshot holds pointers into them.
 * The simple queries read atomics, while device names are looked up from stored indices under the
 * mutex. The Song travels separately, through a published box that readers take without that
 * mutex.
 */
#include "engine/audio_server.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <new>
#include <stdexcept>

#include "runtime/log.h"
#include "engine/metro.h"
#include "engine/port_audio_api.h"
#include "engine/port_audio_startup.h"

namespace tw {
namespace {

std::mutex gAllocationHookMutex;
std::function<void()> gAllocationHook;

// Copies the hook under the lock and calls it after unlocking, so a hook that throws or installs
// another one does not hold the mutex.
void RunAllocationHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(gAllocationHookMutex);
    hook = gAllocationHook;
  }
  if (hook) hook();
}

// `channels` must be the count the slot was allocated with. Null channel pointers are harmless to
// delete[], so a half-filled slot can be freed too, and nulling the slot makes a second call do
// nothing.
void FreeSlot(float**& slot, uint64_t channels) {
  if (!slot) return;
  for (uint64_t c = 0; c < channels; ++c) delete[] slot[c];
  delete[] slot;
  slot = nullptr;
}

// One slot: a zeroed array of channel pointers, each to `fpb` zeroed floats. Frees what it made
// before rethrowing.
float** AllocateSlot(uint64_t channels, uint64_t fpb) {
  // The hook runs once for the pointer array and once per channel, so a stereo slot runs it three
  // times.
  RunAllocationHook();
  // The parentheses zero the pointers; without them the catch below would delete garbage for
  // channels not reached yet.
  float** slot = new float*[channels]();
  try {
    for (uint64_t c = 0; c < channels; ++c) {
      RunAllocationHook();
      slot[c] = new float[fpb]();
    }
  } catch (...) {
    FreeSlot(slot, channels);
    throw;
  }
  return slot;
}

}  // namespace

AudioStreamState& GetAudioStreamState() {
  static AudioStreamState state;
  return state;
}

// Zeroed stream parameters would name device 0, a valid PortAudio index, so both sides start at
// paNoDevice.
AudioServer::AudioServer() {
  inputParameters.device = paNoDevice;
  outputParameters.device = paNoDevice;
}

AudioServer::~AudioServer() {
  // An early initialisation of the library may still use this server.
  WaitForPortAudioInitialization();
  streamActive.store(0);
  engineEnabled.store(0);
  freeRingStorage_();
  setSong(nullptr);
  // The exchange takes the pointer out atomically, so whoever receives it is its one owner and
  // deletes it once.
  delete pendingRenderListRoom_.exchange(nullptr);
}

AudioServer* AudioServer::instance() {
  static AudioServer server;
  return &server;
}

void AudioServer::SetBufferAllocationHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(gAllocationHookMutex);
  gAllocationHook = std::move(hook);
}

// ---------------------------------------------------------------- IAudioConfig

double AudioServer::getSampleRate() const { return sampleRate.load(std::memory_order_relaxed); }

// Relaxed order is enough here: the number stands alone and announces no other data.
int AudioServer::getFramesPerBuffer() const {
  return static_cast<int>(framesPerBuffer.load(std::memory_order_relaxed));
}

int AudioServer::getInputChannelCount() const {
  return static_cast<int>(engineInputChannels.load(std::memory_order_relaxed));
}

int AudioServer::getOutputChannelCount() const {
  return static_cast<int>(engineOutputChannels.load(std::memory_order_relaxed));
}

bool AudioServer::hasSelectedDevice() const { return hasSelectedDeviceFlag.load() != 0; }

// An index outside 0 to 32 falls back to the spare slot, the last entry of the 33-element array.
float** AudioServer::getCurrentInputBlock() const {
  int slot = currentInputSlot.load(std::memory_order_relaxed);
  if (slot < 0 || slot > kSpareInputSlot) slot = kSpareInputSlot;
  return inputSlots[static_cast<size_t>(slot)];
}

// Before any block is written the index is -1, which becomes slot 0.
float** AudioServer::getCurrentOutputBlock() const {
  int slot = lastOutputSlotWritten.load(std::memory_order_relaxed);
  if (slot < 0) slot = 0;
  if (slot >= kRingSize) slot = kRingSize - 1;
  return outputSlots[static_cast<size_t>(slot)];
}

// The acquire pairs with the release in set_audio_ready: a thread that reads true also sees what
// the storing thread wrote before it.
bool AudioServer::isAudioReady() const { return audioReady.load(std::memory_order_acquire); }

void AudioServer::set_audio_ready(bool ready) { audioReady.store(ready, std::memory_order_release); }

std::string AudioServer::getHostApiName() {
  ensurePortAudioInitialized();
  std::lock_guard lock(configMutex);
  if (selectedHostApiIndex >= 0) {
    const PaHostApiInfo* info = PortAudioApi().hostApiInfo(selectedHostApiIndex);
    if (info && info->name) return info->name;
  }
  return {};
}

// The lock covers the index and the lookup, not the use of the returned record, which PortAudio
// owns and frees when it is terminated.
const PaHostApiInfo* AudioServer::selectedHostApiInfo() const {
  std::lock_guard lock(configMutex);
  return selectedHostApiIndex >= 0 ? PortAudioApi().hostApiInfo(selectedHostApiIndex) : nullptr;
}

const PaDeviceInfo* AudioServer::selectedInputDeviceInfo() const {
  std::lock_guard lock(configMutex);
  return selectedInputDevice >= 0 ? PortAudioApi().deviceInfo(selectedInputDevice) : nullptr;
}

const PaDeviceInfo* AudioServer::selectedOutputDeviceInfo() const {
  std::lock_guard lock(configMutex);
  return selectedOutputDevice >= 0 ? PortAudioApi().deviceInfo(selectedOutputDevice) : nullptr;
}

std::string AudioServer::getSelectedInputName() {
  std::lock_guard lock(configMutex);
  // The explicit choice wins over the stream parameters' device; paNoDevice is negative, so it
  // ends in an empty name.
  const int index = explicitInputDeviceIndex >= 0 ? explicitInputDeviceIndex : inputParameters.device;
  if (index >= 0) {
    const PaDeviceInfo* info = PortAudioApi().deviceInfo(index);
    if (info && info->name) {
      TW_LOG(3, 3) << "AudioServer::getSelectedInputName(): " << info->name << '\n';
      return info->name;
    }
  }
  return {};
}

std::string AudioServer::getSelectedOutputName() {
  std::lock_guard lock(configMutex);
  const int index =
      explicitOutputDeviceIndex >= 0 ? explicitOutputDeviceIndex : outputParameters.device;
  if (index >= 0) {
    const PaDeviceInfo* info = PortAudioApi().deviceInfo(index);
    if (info && info->name) {
      TW_LOG(3, 3) << "AudioServer::getSelectedOutputName(): " << info->name << '\n';
      return info->name;
    }
  }
  return {};
}

// ---------------------------------------------------------------- Storage

void AudioServer::computeRecoveryLengths_() {
  const double rate = sampleRate.load();
  // An unset rate counts as 44100, so the lengths are usable before a device is configured.
  const int64_t r = rate > 0.0 ? static_cast<int64_t>(rate) : 44100;
  const int64_t b = static_cast<int64_t>(std::max<uint64_t>(framesPerBuffer.load(), 1)) * 1000;
  // Blocks that cover 60 ms, rounded up; the factor 1000 in b keeps the sum in whole milliseconds.
  // At 44100 Hz and 64 frames this is 2646000 / 64000, so 42 blocks, and the 6 ms fade below takes
  // 5.
  const int64_t recovery = (r * 60 + b - 1) / b;
  const int64_t fade = (r * 6 + b - 1) / b;
  recoveryLengthBlocks.store(static_cast<int32_t>(std::max<int64_t>(recovery, 1)));
  fadeInLengthBlocks.store(static_cast<int32_t>(std::max<int64_t>(fade, 1)));
}

// Both sides are allocated before either destination is written, so a failure leaves the
// destinations and recorded counts as they were. Whatever a destination held is overwritten, not
// freed: the caller frees it first.
void AudioServer::allocateAudioBuffers(uint64_t inputChannels, uint64_t outputChannels,
                                       uint64_t fpb, float*** inputDestination,
                                       float*** outputDestination) {
  if (fpb == 0 || (inputChannels == 0 && outputChannels == 0)) {
    throw std::invalid_argument(
        "allocateAudioBuffers: FPB=0 o no hay ningún canal (in=0 y out=0).");
  }
  float** in = nullptr;
  float** out = nullptr;
  try {
    if (inputChannels != 0 && inputDestination) in = AllocateSlot(inputChannels, fpb);
    if (outputChannels != 0 && outputDestination) out = AllocateSlot(outputChannels, fpb);
  } catch (...) {
    // If the output side throws, AllocateSlot has already freed its own part, so just the finished
    // input slot remains to be freed.
    FreeSlot(in, inputChannels);
    throw std::bad_alloc();
  }
  // A side without a destination keeps its recorded count, which lets the spare input slot be
  // allocated without wiping the output count.
  if (inputDestination) {
    *inputDestination = in;
    allocatedInputChannels.store(inputChannels);
  }
  if (outputDestination) {
    *outputDestination = out;
    allocatedOutputChannels.store(outputChannels);
  }
  allocatedFramesPerBuffer.store(fpb);
}

// The slots are freed by the recorded counts, so these are read first and zeroed last. No callback
// may be running, as it could still be reading a slot.
void AudioServer::freeRingStorage_() {
  const uint64_t inCh = allocatedInputChannels.load();
  const uint64_t outCh = allocatedOutputChannels.load();
  for (auto& slot : inputSlots) FreeSlot(slot, inCh);
  for (auto& slot : outputSlots) FreeSlot(slot, outCh);
  allocatedInputChannels.store(0);
  allocatedOutputChannels.store(0);
  allocatedFramesPerBuffer.store(0);
  currentInputBlock.store(nullptr);
  currentOutputBlock.store(nullptr);
}

// Index 0 with last-written -1 means an empty ring with nothing written yet. underrunCount is left
// alone because it totals since construction.
void AudioServer::resetRingState_() {
  inputWriteIndex.store(0);
  inputReadIndex.store(0);
  outputWriteIndex.store(0);
  outputReadIndex.store(0);
  inputTiming.fill(InputTimingRecord{});
  lastInputSlotWritten.store(-1);
  lastOutputSlotWritten.store(-1);
  underrunCountU32.store(0);
  underrunCountU64.store(0);
  overrunCount.store(0);
  overrunCountU64.store(0);
  inputStarvationCount.store(0);
  renderRingFullCount.store(0);
  streamFramePosition.store(0);
}

void AudioServer::freeAudioBuffers() {
  std::lock_guard lock(configMutex);
  // The callback reads the slots without a lock: storage goes away only with no stream open.
  if (hasStream()) stopAndCloseStreamIfAny();
  freeRingStorage_();
  resetRingState_();
  currentOutputSlot.store(0);
  currentInputSlot.store(kSpareInputSlot);
}

// Builds all slots or none: on failure the catch frees what was made and returns false. The old
// rings go first, so callers close the stream beforehand.
bool AudioServer::allocateRings_(uint64_t inputChannels, uint64_t outputChannels, uint64_t fpb) {
  freeRingStorage_();
  try {
    for (int i = 0; i < kRingSize; ++i) {
      allocateAudioBuffers(inputChannels, outputChannels, fpb, &inputSlots[static_cast<size_t>(i)],
                           &outputSlots[static_cast<size_t>(i)]);
    }
    if (inputChannels != 0) {
      // Passing no output destination leaves the output count from the loop untouched; freeing the
      // output slots depends on it.
      allocateAudioBuffers(inputChannels, 0, fpb, &inputSlots[kSpareInputSlot], nullptr);
    }
  } catch (const std::exception& e) {
    std::cerr << "Failed to allocate audio buffers: " << e.what() << std::endl;
    // A partly built ring still records the counts it was given; free by those counts.
    allocatedInputChannels.store(inputChannels);
    allocatedOutputChannels.store(outputChannels);
    freeRingStorage_();
    return false;
  }
  resetRingState_();
  currentOutputSlot.store(0);
  currentInputSlot.store(kSpareInputSlot);
  // Until a captured block is taken, rendering reads the zeroed spare slot, which is null without
  // input channels.
  currentInputBlock.store(inputSlots[kSpareInputSlot]);
  currentOutputBlock.store(outputSlots[0]);
  return true;
}

// Checking slot 0 and the spare is enough, since allocateRings_ leaves either a complete ring or
// none. With no channels on either side the answer is false.
bool AudioServer::ringStorageMatchesConfig() const {
  const uint64_t inCh = engineInputChannels.load();
  const uint64_t outCh = engineOutputChannels.load();
  if (allocatedFramesPerBuffer.load() != framesPerBuffer.load()) return false;
  if (allocatedInputChannels.load() != inCh || allocatedOutputChannels.load() != outCh) return false;
  if (inCh != 0 && (!inputSlots[0] || !inputSlots[kSpareInputSlot])) return false;
  if (outCh != 0 && !outputSlots[0]) return false;
  return inCh != 0 || outCh != 0;
}

void AudioServer::init(uint64_t rate, uint64_t fpb, uint64_t inputChannels,
                       uint64_t outputChannels) {
  TW_LOG(3, 3) << "AudioServer::init" << '\n';
  TW_LOG(3, 3) << "INIT MARKER 12345" << '\n';
  std::lock_guard lock(configMutex);
  // Checked before the stream is closed, so bad arguments leave a playing stream and its rings
  // alone.
  if (fpb == 0 || (inputChannels == 0 && outputChannels == 0)) {
    TW_LOG(3, 3) << "init: parámetros inválidos SR=" << rate << " FPB=" << fpb
                 << " in=" << inputChannels << " out=" << outputChannels << '\n';
    return;
  }
  if (hasStream()) stopAndCloseStreamIfAny();
  sampleRate.store(static_cast<double>(rate));
  // The metronome counts bars in engine samples, so it has to learn the new rate along with the
  // engine.
  followSampleRate_(static_cast<double>(rate));
  framesPerBuffer.store(fpb);
  engineInputChannels.store(inputChannels);
  engineOutputChannels.store(outputChannels);
  sizeRenderBuffers_(fpb);
  mainTracks.clear();
  returnTracks.clear();
  reserveRenderLists(0);
  computeRecoveryLengths_();
  recoverySilentBlocks.store(0);
  fadeInBlocksLeft.store(0);
  forcePlayBlocks.store(0);
  if (!allocateRings_(inputChannels, outputChannels, fpb)) return;
  // Comes after the allocation because the snapshot stores slot pointers; calling it with
  // configMutex held works because that mutex is recursive.
  publishStreamSnapshot();
  audioReady.store(true);
  TW_LOG(3, 3) << "STARTED SERVER: FPB=" << fpb << " in=" << inputChannels
               << " out=" << outputChannels << " SR=" << rate << '\n';
}

bool AudioServer::reconfigure(double rate, int fpb) {
  TW_LOG(3, 3) << "[AUDIO] reconfigure sr=" << rate << " fpb=" << fpb << '\n';
  // Written as a negation so that a NaN rate is refused as well.
  if (!(rate > 0.0) || fpb < 1) return false;
  std::lock_guard lock(configMutex);
  if (hasStream()) stopAndCloseStreamIfAny();
  sampleRate.store(rate);
  followSampleRate_(rate);
  framesPerBuffer.store(static_cast<uint64_t>(fpb));
  sizeRenderBuffers_(static_cast<uint64_t>(fpb));
  computeRecoveryLengths_();
  recoverySilentBlocks.store(0);
  fadeInBlocksLeft.store(0);
  forcePlayBlocks.store(0);
  const uint64_t inCh = engineInputChannels.load();
  const uint64_t outCh = engineOutputChannels.load();
  // No channels is a valid state, not a failure: the old rings are dropped and the call goes on to
  // return true.
  if (inCh == 0 && outCh == 0) {
    freeRingStorage_();
    resetRingState_();
  } else if (!allocateRings_(inCh, outCh, static_cast<uint64_t>(fpb))) {
    // The new rate and block length stay stored although the rings are gone.
    return false;
  }
  publishStreamSnapshot();
  hasSelectedDeviceFlag.store(selectedInputDevice >= 0 || selectedOutputDevice >= 0 ? 1 : 0);
  // The flag is raised when at least one side has storage; otherwise it keeps its earlier value.
  if (allocatedInputChannels.load() != 0 || allocatedOutputChannels.load() != 0) {
    audioReady.store(true);
  }
  return true;
}

void AudioServer::publishStreamSnapshot() {
  std::lock_guard lock(configMutex);
  StreamSnapshot snap;
  snap.sampleRate = static_cast<int>(getSampleRate());
  snap.framesPerBuffer = getFramesPerBuffer();
  snap.inputChannels = getInputChannelCount();
  snap.outputChannels = getOutputChannelCount();
  // With nothing written yet the index is -1, and the clamp selects slot 0.
  const int in = std::clamp(lastInputSlotWritten.load(), 0, kRingSize - 1);
  const int out = std::clamp(lastOutputSlotWritten.load(), 0, kRingSize - 1);
  snap.lastInputSlot = inputSlots[static_cast<size_t>(in)];
  snap.lastOutputSlot = outputSlots[static_cast<size_t>(out)];
  streamSnapshot_ = snap;
}

// The copy's slot pointers still refer to the server's rings and dangle once those are freed or
// rebuilt.
StreamSnapshot AudioServer::getStreamSnapshot() const {
  std::lock_guard lock(configMutex);
  return streamSnapshot_;
}

// ---------------------------------------------------------------- Song

void AudioServer::setSong(std::shared_ptr<EngineSong> song) {
  std::shared_ptr<const RenderedSong> box;
  // The box is allocated before the lock and the publish, so a std::bad_alloc leaves the current
  // Song in place. A null song publishes a null box.
  if (song) box = std::make_shared<const RenderedSong>(RenderedSong{std::move(song)});
  std::lock_guard lock(songWriters_);
  song_.publish(std::move(box));
  song_.releaseSpares();
}

std::shared_ptr<EngineSong> AudioServer::getSong() const {
  std::shared_ptr<const RenderedSong> box = song_.load();
  if (!box) return nullptr;
  // Read before the box is moved from; the returned pointer then addresses the Song while its
  // count belongs to the box.
  EngineSong* const song = box->song.get();
  // Shares the box, not the Song: the last holder of a box is the writer, never a reader.
  return std::shared_ptr<EngineSong>(std::move(box), song);
}

void AudioServer::followSampleRate_(double rate) {
  // The local handle keeps the Song alive during the call, even if setSong replaces it meanwhile.
  const std::shared_ptr<EngineSong> song = getSong();
  Metro* metro = song ? song->engine_metro() : nullptr;
  if (metro != nullptr) metro->set_sample_rate(rate);
}

}  // namespace tw
