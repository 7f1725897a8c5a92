#pragma once
// The one audio engine of the process: device configuration, the 32-block input and output
// rings, the PortAudio stream and its callback, and the Song the engine renders.
//
// Threads: the UI thread (start-up, shutdown, project save and load), the core thread
// (configuration apply, start_audio, the block render) and the device's callback thread, which
// runs audioStreamCallback only and takes no lock. configMutex guards configuration and ring
// storage; the process-wide AudioStreamState guards the stream handle with streamMutex.
#include <portaudio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/pi_mutex.h"
#include "runtime/snapshot_cell.h"
#include "engine/audio_config.h"
#include "engine/engine_session.h"
#include "engine/midi_input_event.h"

namespace tw {

// Timing of one captured input block; written by the callback into the block's slot record and
// copied by the render. Trivially copyable so that the render copies it whole.
struct InputTimingRecord {
  double adcTime = 0.0;               // device input ADC time (seconds), 0 when not valid
  double dacTime = 0.0;               // device output DAC time (seconds), 0 when not valid
  uint64_t inputBlockSequence = 0;    // inputWriteIndex of this block
  uint64_t streamFramePosition = 0;   // streamFramePosition when captured
  uint64_t outputReadIndex = 0;       // outputReadIndex when captured
  uint8_t timingValid = 0;            // the device times describe exactly this block
};
static_assert(std::is_trivially_copyable_v<InputTimingRecord>);

// The state at the last underrun. Written by the callback, read by the core's diagnostics.
struct UnderrunSnapshot {
  std::atomic<int64_t> qpcStamp{0};   // steady-clock ticks; 0 when the clock could not be read
  std::atomic<uint64_t> outputReadIndex{0};
  std::atomic<uint64_t> outputWriteIndex{0};
  std::atomic<uint64_t> inputDepth{0};
  std::atomic<uint64_t> streamFramePosition{0};
  std::atomic<uint32_t> statusFlags{0};
};

// What the last configuration gave the stream; replaced whole under configMutex.
struct StreamSnapshot {
  int sampleRate = 0;
  int framesPerBuffer = 0;
  int inputChannels = 0;
  int outputChannels = 0;
  float** lastInputSlot = nullptr;
  float** lastOutputSlot = nullptr;
};

// Host-specific stream info for the ASIO host (channel selectors). Linux has no ASIO host, so
// it is built but never handed to a stream here.
struct AsioStreamInfo {
  unsigned long size = 0;
  int hostApiType = 0;
  unsigned long version = 0;
  unsigned long flags = 0;
  int* channelSelectors = nullptr;
};

// Process-wide stream state shared by the stream lifecycle, the callback and the save-time
// output control. The callback reads the flags with plain atomic loads once per callback.
struct AudioStreamState {
  std::atomic<PaStream*> stream{nullptr};        // written under streamMutex; read anywhere
  RecursivePiMutex streamMutex{CoreWait::kAudioStreamMutex};  // open, start and close of the stream
  std::atomic<uint8_t> streamRunning{0};         // written by open/close/resume; read by callback
  // PortAudio may run the stream's callbacks: set (under streamMutex) before the stream is
  // started, cleared once a stop, abort or close has returned; read anywhere without the lock.
  std::atomic<uint8_t> streamStarted{0};
  std::atomic<int32_t> callbackDepth{0};         // callbacks now running (callback writes)
  std::atomic<uint8_t> outputMute{0};            // save path writes; callback reads
  std::atomic<int32_t> outputFadeState{0};       // 0 none, 1 in, -1 out, -2 faded out
  std::atomic<int32_t> outputFadeFramesLeft{0};  // callback and save path write
  std::atomic<uint64_t> mutedCallbackCount{0};   // callback writes; save path reads
};

// The process-wide stream state. Any thread.
AudioStreamState& GetAudioStreamState();

// The PortAudio stream callback. userData is the AudioServer. Copies the captured input into
// the input ring and plays the next output ring block; on underrun plays silence, counts it and
// arms recovery. Never blocks, allocates, logs or takes a lock; always returns 0 (continue).
// Audio thread.
int audioStreamCallback(const void* input, void* output, unsigned long frameCount,
                        const PaStreamCallbackTimeInfo* timeInfo,
                        PaStreamCallbackFlags statusFlags, void* userData);

// The block render's track lists, filled afresh in every block within their capacity: the active
// main and Return tracks, then, as indexes into the main list, the render order, and per main
// track its in-degree, the index of its internal input source (-1 none) and whether it has
// rendered in this block. Core thread.
struct RenderTrackLists {
  std::vector<EngineTrack*> mainTracks;
  std::vector<EngineTrack*> returnTracks;
  std::vector<int> renderOrder;
  std::vector<int> inDegree;
  std::vector<int> workQueue;
  std::vector<int> sourceIndex;
  std::vector<uint8_t> renderedFlags;

  // Trades storage with `other`: neither allocates nor frees.
  void swapStorage(RenderTrackLists& other) noexcept {
    mainTracks.swap(other.mainTracks);
    returnTracks.swap(other.returnTracks);
    renderOrder.swap(other.renderOrder);
    inDegree.swap(other.inDegree);
    workQueue.swap(other.workQueue);
    sourceIndex.swap(other.sourceIndex);
    renderedFlags.swap(other.renderedFlags);
  }
};

class AudioServer final : public IAudioConfig, public RenderTrackLists {
 public:
  static constexpr int kRingSize = 32;
  static constexpr int kSpareInputSlot = 32;
  static constexpr int kOutputFadeFrames = 2048;

  AudioServer();
  // Frees the ring storage; does not close the stream (shutdown closes it first).
  ~AudioServer() override;
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  // The process-wide engine, built on first call. Any thread.
  static AudioServer* instance();

  // IAudioConfig. Any thread unless its comment says otherwise.
  double getSampleRate() const override;
  int getFramesPerBuffer() const override;
  int getInputChannelCount() const override;
  int getOutputChannelCount() const override;
  bool hasSelectedDevice() const override;
  float** getCurrentInputBlock() const override;
  float** getCurrentOutputBlock() const override;
  std::string getHostApiName() override;
  std::string getSelectedInputName() override;
  std::string getSelectedOutputName() override;
  bool isAudioReady() const override;
  // Stores the audio-ready flag (the project loader clears and restores it). Any thread.
  void set_audio_ready(bool ready);

  // ---- Configuration and storage (core or UI thread) ----

  // Stores rate, block length and channel counts, sizes the render scratch and allocates the
  // rings. FPB 0 or no channels changes nothing; an allocation failure leaves no ring storage.
  void init(uint64_t sampleRate, uint64_t framesPerBuffer, uint64_t inputChannels,
            uint64_t outputChannels);
  // New rate and block length with the current channel counts; false for a rate not above 0,
  // FPB below 1 or an allocation failure (then no ring storage is left).
  bool reconfigure(double sampleRate, int framesPerBuffer);
  // Allocates one zeroed slot per side with a non-zero count and a destination. Throws
  // std::invalid_argument for FPB 0 or no channels, std::bad_alloc on allocation failure (after
  // freeing what this call allocated).
  void allocateAudioBuffers(uint64_t inputChannels, uint64_t outputChannels,
                            uint64_t framesPerBuffer, float*** inputDestination,
                            float*** outputDestination);
  // Frees all ring storage and zeroes the ring indices, counters and current slots.
  void freeAudioBuffers();
  // True when ring storage matches the configured block length and channel counts.
  bool ringStorageMatchesConfig() const;
  // Installs the stream snapshot from the current configuration.
  void publishStreamSnapshot();
  // A copy of the stream snapshot. Any thread.
  StreamSnapshot getStreamSnapshot() const;

  // ---- Stream lifecycle ----

  // Reuses or rebuilds the ring storage, clears the output ring, queues the silent prefill and
  // opens and starts the stream. Mode 1 selects the default devices first. Returns 0 or a
  // PortAudio error; paInsufficientMemory when the ring storage could not be allocated (no
  // stream is opened then). The result is kept in lastStreamStartError. Core thread (UI thread
  // at start-up).
  int start_audio(int mode);
  // Closes any open stream, then opens and starts one on the selected devices.
  int startPaAudioStream();
  // Stops and closes the open stream after callbacks drain (at most 250 ms); 0 without one.
  int stopAndCloseStreamIfAny();
  // stopAndCloseStreamIfAny, then clears streamActive.
  int stop_audio();
  // Clears engineEnabled and stops (or aborts) an active stream, then waits up to 200 ms for
  // running callbacks to leave. The stream stays open. Only where the stream must stop: a device
  // change, shutdown, a crash report, the project-save barrier and a session replaced by a load
  // or a new project; an edit of the session holds the engine instead. UI or core thread.
  void pause_engine(bool abort);
  // Sets engineEnabled and restarts the open stream unless it is active already.
  void resume_engine();
  // Stores the calling thread's scheduling in callbackScheduling when a start of the stream
  // asked for it: the callback's only system calls, once per start. Audio thread.
  void reportCallbackScheduling();
  // Holds the engine for an edit of what the blocks read: clears engineEnabled, keeps every
  // engine block out until release_engine, and waits (at most 200 ms, then logs and goes on)
  // until no block is being rendered. The stream plays on: the callback plays the ring, then
  // silence for as long as the hold outlasts it, which it neither counts as an underrun nor
  // recovers from, and fades in when blocks come again. Returns whether the engine was enabled.
  // One hold at a time (ScopedAudioEnginePause nests the guards of every thread into one). Any
  // thread but the audio callback; on the core thread between blocks it does not wait, and inside
  // a block it cannot.
  bool hold_engine();
  // Ends the hold: engineEnabled is set again when `wasEnabled` (an engine enabled during the
  // hold stays enabled), blocks render again and an idle core thread is woken.
  void release_engine(bool wasEnabled);
  // What a thread does just before it holds the engine (outside a block): the core thread
  // renders up to its lead there, so that a hold of its own begins with the whole lead to play
  // from. Installed per thread, for the calling thread only; null removes it.
  class HoldPreparer {
   public:
    virtual void beforeHold() = 0;
    // What the thread does right after it released the engine (nothing unless overridden).
    virtual void afterRelease() {}

   protected:
    ~HoldPreparer() = default;
  };
  static void SetHoldPreparerForThisThread(HoldPreparer* preparer);
  bool ensurePortAudioInitialized();
  // Default host API and devices, their channel counts, the default rate, FPB 64.
  void selectDefaultDevices();
  // Selects (or with -1 forgets) the input or output device; closes the stream when the choice
  // changes. Nothing happens when the index is already the explicit choice.
  void selectInputDevice(int deviceIndex);
  void selectOutputDevice(int deviceIndex);
  void clearStreamActive();

  // Process-wide stream queries. Any thread. isStreamActive and isStreamStopped ask PortAudio
  // under the stream lock, which a stop holds for as long as the sound server takes.
  static bool isCallbackIdle();
  static bool hasStream();
  static bool isStreamActive();
  static bool isStreamStopped();
  // Whether PortAudio may be running the stream's callbacks (started, and not stopped, aborted
  // or closed since), read from the stream state without the lock: never waits. Any thread.
  static bool isStreamStarted();

  // ---- Song handle ----
  // Makes `song` (null: none) the Song the engine renders and lets go of the previous handle
  // here, unless a reader still holds it (then the next setSong does). Any thread but the audio
  // callback; never waits for a reader. Throws std::bad_alloc with the Song unchanged.
  void setSong(std::shared_ptr<EngineSong> song);
  // The Song the engine renders; null when none. Any thread, the core thread's block render
  // included: takes no lock, never waits, and releasing the handle never frees the Song.
  std::shared_ptr<EngineSong> getSong() const;

  // ---- Engine block render (core thread only) ----

  // Renders one engine block into the next free output slot and publishes it; nothing when
  // there is no song, no device, the engine is held or the ring is full (counted).
  void updateBuffers();
  // Renders one engine block as updateBuffers does (it takes its input block, records it, runs
  // the taps and advances the metronome) but keeps it out of the output ring: a catch-up block,
  // whose time already passed while the callback played silence. Nothing when updateBuffers
  // would render nothing. Core thread only.
  void renderCatchUpBlock();
  // Whether any track needs live input this block. Core thread (also the save barrier).
  bool anyTrackAudible(const EngineTrackList& tracks) const;
  // Sizes the render's per-block track lists for `trackCount` tracks, so that no block grows
  // them. The song calls it when it publishes its track list. Core thread, between blocks: the
  // lists take the room prepareRenderListRoom made when it fits, and grow here only without one.
  void reserveRenderLists(size_t trackCount);
  // Makes room for render lists of `trackCount` tracks, for the core to swap in when the song's
  // track list outgrows its lists (what it swaps out is freed off its thread); nothing when the
  // lists already have room. Any thread but the core's: an edit that lengthens the track list
  // prepares it before it is queued.
  void prepareRenderListRoom(size_t trackCount);

  // Receives every rendered master block (left, right, frames, sample rate), whether or not a
  // recording runs. The application installs it (the video recorder's audio tap); null removes
  // it. A plain function pointer so that the block path calls it without allocating. Any thread.
  using MasterAudioTap = void (*)(float* left, float* right, size_t frames, unsigned sampleRate);
  static void SetMasterAudioTap(MasterAudioTap tap);

  // ---- MIDI input of the engine block (core thread only) ----

  static constexpr uint32_t kBlockMidiEventCapacity = 128;
  static constexpr int32_t kMidiReadBatch = 32;
  static constexpr uint32_t kMidiPortTargetCacheSize = 32;
  static constexpr uint32_t kBlockRemoteMidiCapacity = 256;

  // Reads every open input port of the song's MIDI server (at most 32 messages per port):
  // clock messages to the clock follower, the pedal copy, the BPM note, the block's event list
  // for tracks (at most 128) and its remote-control messages (at most 256, overflow counted),
  // which then go to the song's mapping work in one call. `nowNs`: the block clock at the start
  // of this step. Nothing without a server.
  void processBlockMidiInput(EngineSong& song, int64_t nowNs);
  // The clock that stamps the block's MIDI and times the mappings' gestures and timers: the core
  // loop installs its own; null means the steady clock. Any thread.
  void setBlockClock(EngineBlockClock* clock) { blockClock_.store(clock, std::memory_order_release); }
  EngineBlockClock* blockClock() const { return blockClock_.load(std::memory_order_acquire); }
  // Steady-clock nanoseconds of the block clock.
  int64_t blockNowNs() const;
  std::atomic<uint64_t> blockRemoteMidiOverflow{0};
  // Turns the clock follower's Start, Continue and Stop edges into transport commands and,
  // while the clock runs, follows its tempo and position (a lost clock pauses, once). Nothing
  // without a server.
  void applyMidiClockFollower(EngineSong& song, int64_t nowMicros);
  // Copies the events of this block that `track` receives into `out` (room for 128), in order;
  // returns how many.
  uint32_t collectTrackMidiEvents(const EngineTrackList& tracks, const EngineTrack& track,
                                  MidiInputEvent* out);
  // The track that receives the events of input `port` this block; null when none. Computed
  // once per block for up to 32 ports.
  EngineTrack* midiTargetTrack(const EngineTrackList& tracks, int port);

  // ---- Rings ----

  // Raises recoverySilentBlocks to at least the recovery length; never lowers it. Returns the
  // value found. Audio or core thread.
  int armOutputRecovery();
  // Empties the output ring (read index moved up to the write index, so a callback running at
  // the same time can never see a ring fuller than it was), zeroes the slots and counters.
  // Core thread, or any thread while the core is parked.
  void clearOutputRing();
  // While muted, drops every queued output and input block. Core thread parked.
  void discardStaleBlocksIfMuted();
  // Blocks rendered ahead and not yet played / captured and not yet rendered. Any thread.
  uint64_t outputRingDepth() const;
  uint64_t inputRingDepth() const;

  // ---- Host API, device and channel selection ----

  // Selects the first ASIO host; false when there is none (always on Linux).
  bool requireAsioHost();
  // On a selected ASIO host, selects the named device for both sides; false otherwise.
  bool selectAsioDeviceByName(const std::string& name);
  // Selects the first host API with exactly that name; false and no change when none.
  bool selectHostApiByName(const std::string& name);
  // The selected input and output device indices (the explicit choice, else the stream
  // parameters' device); -1 when none. Core or UI thread.
  int getSelectedInputIndex() const;
  int getSelectedOutputIndex() const;
  // Asks PortAudio whether a stream on the current input and output parameters could open at
  // `sampleRate` (a side without a device or channels is left out). Returns 0 or the PortAudio
  // error; the channel counts asked for go to the two outputs. Core or UI thread.
  PaError checkFormatSupported(double sampleRate, int& inputChannels, int& outputChannels) const;
  // Builds the stream channel counts and channel maps (identity, or the enabled pairs on ASIO).
  // Run after the device and channel counts are final and before the stream opens.
  void applyAudioIoPairs(const std::vector<int>& inMono, const std::vector<int>& inStereo,
                         const std::vector<int>& outMono, const std::vector<int>& outStereo);

  // ---- Save-time output control (UI thread or the saving thread) ----

  // Fades the output to silence over 2048 frames and waits for the device to drain. False when
  // the engine is not running, the fade does not finish or the latency is unusable.
  static bool fadeOutForProjectSave(AudioServer* server);
  // Mutes the output and waits (at most 60 ms) until a muted callback has run and none runs.
  static bool muteStreamForProjectSave(AudioServer* server);
  // Waits briefly for 3 queued blocks, then fades in and unmutes; true when the stream is active.
  static bool unmuteStreamAfterProjectSave(AudioServer* server);
  static void startOutputFadeIn();
  static void clearOutputFade();
  static void clearOutputMute();

  // Test seam: runs before each slot allocation; it may throw std::bad_alloc to simulate an
  // exhausted heap. Empty to remove.
  static void SetBufferAllocationHookForTesting(std::function<void()> hook);

  // ================= Fields =================
  // Configuration (written under configMutex by the core or UI thread; read anywhere).
  mutable RecursivePiMutex configMutex{CoreWait::kAudioConfigMutex};
  std::atomic<double> sampleRate{0.0};
  std::atomic<uint64_t> framesPerBuffer{64};
  std::atomic<uint64_t> engineInputChannels{0};
  std::atomic<uint64_t> engineOutputChannels{0};
  std::atomic<uint32_t> streamInputChannels{0};   // interleave width of the device input
  std::atomic<uint32_t> streamOutputChannels{0};  // interleave width of the device output
  // Per engine input channel: the stream channel it reads (-1 none); empty = identity.
  // Per stream output channel: the engine channel it plays; empty = identity. Changed only while
  // no stream is open; the callback reads them.
  std::vector<int> inputChannelMap;
  std::vector<int> outputChannelMap;
  std::atomic<uint8_t> hasSelectedDeviceFlag{1};
  std::atomic<uint8_t> portAudioInitialized{0};
  std::atomic<bool> audioReady{false};
  std::atomic<int32_t> globalAudioState{0};  // written by the project reset and restore gates

  // Device selection (core or UI thread, under configMutex). Held as indices, never as
  // PortAudio's records: its lists are freed and built anew when it is initialised again.
  int selectedHostApiIndex = -1;
  // The device picked on each side by index (selectInputDevice and the like, the ASIO device),
  // -1 none; choosing a host API forgets it while the explicit indices below stay.
  int selectedInputDevice = -1;
  int selectedOutputDevice = -1;
  // PortAudio's current records of the selections above; null when none or no longer listed.
  const PaHostApiInfo* selectedHostApiInfo() const;
  const PaDeviceInfo* selectedInputDeviceInfo() const;
  const PaDeviceInfo* selectedOutputDeviceInfo() const;
  int explicitInputDeviceIndex = -1;
  int explicitOutputDeviceIndex = -1;
  PaStreamParameters inputParameters{};
  PaStreamParameters outputParameters{};
  std::vector<int> asioInputSelectors;
  std::vector<int> asioOutputSelectors;
  std::atomic<int32_t> asioInputSelectorCount{0};
  AsioStreamInfo asioInputStreamInfo{};
  AsioStreamInfo asioOutputStreamInfo{};

  // Engine state flags.
  std::atomic<uint8_t> engineEnabled{0};  // pause/resume and hold/release write; callback reads
  // The engine hold: while set no engine block renders (hold and release write; the render, the
  // pacing and the callback read).
  std::atomic<uint8_t> engineHeld{0};
  // The hold found the engine playing: the callback plays the ring on through it although
  // engineEnabled is clear (hold and release write; callback reads).
  std::atomic<uint8_t> playThroughHold{0};
  // The ring held blocks when the hold began: only then is an empty ring during the hold the
  // hold's silence; one already empty had run dry before, an underrun (hold writes; callback
  // reads).
  std::atomic<uint8_t> holdFoundBlocks{0};
  // Set while updateBuffers renders a block; a hold waits for it to clear (core thread writes).
  std::atomic<uint8_t> blockInRender{0};
  // Holds taken, and the time the engine was held in all (from the hold's start to its
  // release), since construction (hold and release write; diagnostics read).
  std::atomic<uint64_t> engineHoldCount{0};
  std::atomic<uint64_t> engineHeldNs{0};
  std::atomic<uint8_t> streamActive{0};   // stream lifecycle writes; anyone reads
  // The audio callback thread's scheduling as the first callback after the latest start of the
  // stream found it (PackThreadScheduling); 0 while unknown: no stream, or none of its callbacks
  // has run since it started. Opening and closing the stream clear it; a start asks the callback
  // for it (callbackSchedulingWanted), which reads it once and stores it. The core thread reads
  // it to run one step below the callback.
  std::atomic<uint64_t> callbackScheduling{0};
  std::atomic<uint8_t> callbackSchedulingWanted{0};  // a start writes 1; the next callback clears
  // PaHostApiTypeId of the open stream's host API; -1 without a stream (open and close write).
  std::atomic<int32_t> streamHostApiType{-1};
  // What the last start_audio returned: 0 (also before the first), or the PortAudio error that
  // left no stream playing, such as paInvalidChannelCount for no output device. start_audio
  // writes; anyone reads.
  std::atomic<int32_t> lastStreamStartError{0};

  // Ring storage: written only while no callback can run (stream closed) under configMutex.
  std::array<float**, kRingSize + 1> inputSlots{};
  std::array<float**, kRingSize> outputSlots{};
  std::atomic<uint64_t> allocatedInputChannels{0};
  std::atomic<uint64_t> allocatedOutputChannels{0};
  std::atomic<uint64_t> allocatedFramesPerBuffer{0};

  // Ring indices. Output: the render writes outputWriteIndex, the callback outputReadIndex.
  // Input: the callback writes inputWriteIndex, the render inputReadIndex.
  std::atomic<uint64_t> inputWriteIndex{0};
  std::atomic<uint64_t> inputReadIndex{0};
  std::atomic<uint64_t> outputWriteIndex{0};
  std::atomic<uint64_t> outputReadIndex{0};
  std::atomic<int32_t> lastInputSlotWritten{-1};   // callback writes
  std::atomic<int32_t> lastOutputSlotWritten{-1};  // render writes
  std::atomic<int32_t> currentOutputSlot{0};       // callback and render write
  std::atomic<int32_t> currentInputSlot{kSpareInputSlot};  // render writes
  std::atomic<float**> currentInputBlock{nullptr};   // render writes; tracks read
  std::atomic<float**> currentOutputBlock{nullptr};  // render writes
  // Per input slot, written by the callback when it captures the slot; read by the render.
  std::array<InputTimingRecord, kRingSize> inputTiming{};

  // Callback bookkeeping (callback writes unless said otherwise).
  std::atomic<uint64_t> streamFramePosition{0};
  std::atomic<uint8_t> inCallback{0};
  std::atomic<uint32_t> lastStatusFlags{0};
  std::atomic<uint32_t> statusFlagCount{0};
  UnderrunSnapshot underrunSnapshot;
  std::atomic<uint64_t> underrunCount{0};     // total since construction
  std::atomic<uint32_t> underrunCountU32{0};  // cleared with the output ring
  std::atomic<uint64_t> underrunCountU64{0};  // cleared with the output ring
  std::atomic<uint32_t> overrunCount{0};      // input ring full (callback) or output ring full
  std::atomic<uint64_t> overrunCountU64{0};
  std::atomic<uint64_t> inputStarvationCount{0};  // render writes
  std::atomic<uint64_t> renderRingFullCount{0};   // render writes
  // Catch-up blocks rendered since construction (renderCatchUpBlock): input that waited through
  // a stall, recorded and not played. Render writes; diagnostics read.
  std::atomic<uint64_t> catchUpBlockCount{0};
  // The steady-clock time (ns) at which the callback first took a block since the core's paced
  // wait cleared it (0: none since): how late the core ran again after it. The core writes 0;
  // the callback writes the time when it finds 0.
  std::atomic<int64_t> firstBlockTakenNs{0};
  // Input blocks the callback dropped (its ring full) while a take recorded, since construction:
  // what the takes of that time miss. The core's diagnostics add; the UI's pump reads.
  std::atomic<uint64_t> recordInputLostBlocks{0};
  // Blocks the render may find the input ring empty before it counts a starvation; set by the
  // audio resume after a project restore (core thread), read by the render.
  std::atomic<int32_t> inputGraceBlocks{0};
  // Pacing deadlines missed by more than 250 us; the core's diagnostics add and take it.
  std::atomic<uint32_t> engineLateCount{0};

  // Recovery after an underrun or a processing spike.
  std::atomic<int32_t> recoverySilentBlocks{0};
  std::atomic<int32_t> fadeInBlocksLeft{0};
  std::atomic<int32_t> recoveryLengthBlocks{1};  // written under configMutex
  std::atomic<int32_t> fadeInLengthBlocks{1};    // written under configMutex
  std::atomic<int32_t> forcePlayBlocks{0};       // the transport-start prefill writes
  // Callbacks that found the ring empty during a hold, and after it until blocks came again
  // (0: none). Silence then is the hold's, not an underrun's. Callback writes; ring resets clear.
  std::atomic<int32_t> holdGapBlocks{0};
  // Frames of that silence played since construction: the song stood still for them, and the
  // MIDI clock's pulses move later by as much. Callback writes; the core's pacing reads.
  std::atomic<uint64_t> holdSilenceFrames{0};

  // Block stamp and timing record of the engine block being rendered. Written and read on the
  // core thread (render, diagnostics, recording alignment).
  InputTimingRecord blockInputTiming{};
  uint64_t blockSessionGeneration = 0;
  uint64_t blockTransportEpoch = 0;
  // The block's place among all blocks rendered: the output ring's write index plus the catch-up
  // blocks rendered before it, so that every block, kept or not, has its own.
  uint64_t blockSequence = 0;
  uint8_t blockInputAligned = 0;
  // The five stage durations are also read by the UI's engine load message.
  std::atomic<int32_t> blockSetupMicros{0};
  std::atomic<int32_t> blockMidiMicros{0};
  std::atomic<int32_t> blockTracksMicros{0};
  std::atomic<int32_t> blockHwMixMicros{0};
  std::atomic<int32_t> blockMasterMicros{0};
  int32_t slowestTrackId = -1;
  int32_t slowestTrackMicros = 0;
  int32_t heaviestPluginTrackId = -1;
  int32_t heaviestPluginSlot = -1;
  int32_t heaviestPluginMicros = 0;
  int32_t masterStatA = -1;
  int32_t masterStatB = 0;
  // Engine-wide per-block sums that every track adds to from its processing.
  std::atomic<int32_t> blockLayerMixMicros{0};
  std::atomic<int32_t> blockPluginMicros{0};
  std::atomic<int32_t> blockRecordMicros{0};
  std::atomic<int32_t> midiToTrackBatches{0};
  int32_t midiToTrackEvents = 0;
  int32_t midiToTrackTarget = -1;

  // The block's MIDI events for tracks and the per-block port targets (core thread).
  struct MidiPortTarget {
    int16_t port = -1;
    EngineTrack* target = nullptr;
  };
  std::array<MidiInputEvent, kBlockMidiEventCapacity> blockMidiEvents{};
  std::array<MidiRemoteMessage, kBlockRemoteMidiCapacity> blockRemoteMidi{};
  uint32_t blockRemoteMidiCount = 0;
  std::atomic<EngineBlockClock*> blockClock_{nullptr};
  uint32_t blockMidiEventCount = 0;
  std::array<MidiPortTarget, kMidiPortTargetCacheSize> midiPortTargets{};
  uint32_t midiPortTargetCount = 0;
  // The events one track receives this block (core thread).
  std::array<MidiInputEvent, kBlockMidiEventCapacity> trackMidiEvents{};
  // Blocks whose track list outgrew the render lists: the tracks past them were not rendered.
  std::atomic<uint64_t> renderListOverflowCount{0};

  // Render scratch, sized by init and reconfigure (buffers) and reserveRenderLists (track
  // lists); the block render only fills them within their size and capacity (core thread).
  std::vector<float> stereoScratch;
  std::vector<float> masterLeft;
  std::vector<float> masterRight;
  std::array<std::vector<float>, 4> sendBusLeft;
  std::array<std::vector<float>, 4> sendBusRight;
  // The track lists (RenderTrackLists) are the server's own.
  size_t orderedCount = 0;  // entries of renderOrder placed by the ordering (the rest: cycles)
  // The tracks the render lists have room for (the core writes; any thread reads), and the room
  // made for more, waiting for the core (null: none).
  std::atomic<size_t> renderListRoomTracks_{0};
  std::atomic<RenderTrackLists*> pendingRenderListRoom_{nullptr};

 private:
  // Marks a block under way; false, and nothing marked, while the engine is held.
  bool enterBlock_();
  void leaveBlock_();
  // One engine block, published to the output ring or kept out of it (a catch-up block).
  void renderBlock_(bool publish);
  // The steps of one engine block, in the order updateBuffers runs them (core thread block
  // render: no allocation, no lock, no wait).
  struct Block_;
  bool beginBlock_(Block_& block);
  void handOffInput_(Block_& block);
  void clearOutputSlot_(Block_& block);
  void readMidiInput_(Block_& block);
  void prepareTracks_(Block_& block);
  void sortTracks_(Block_& block);
  void orderMainTracks_();
  void renderMainTracks_(Block_& block);
  void prepareMaster_(Block_& block);
  void mixSendBuses_(Block_& block);
  void renderReturnTracks_(Block_& block);
  void mixToHardware_(Block_& block, const EngineTrack& track);
  void mixDirectOutputs_(Block_& block);
  void renderMasterAndPfl_(Block_& block);
  void feedTaps_(Block_& block);
  void renderPostMasterTracks_(Block_& block);
  void publishBlock_(Block_& block);
  void noteTrackTimes_(const EngineTrack& track);
  void sizeRenderBuffers_(uint64_t fpb);

  // Before a start of the open stream: the next callback reports its thread's scheduling.
  void askCallbackScheduling_();
  // No stream: no callback thread to report, no host.
  void forgetCallbackScheduling_();

  void computeRecoveryLengths_();
  void resetRingState_();
  bool allocateRings_(uint64_t inputChannels, uint64_t outputChannels, uint64_t fpb);
  void freeRingStorage_();
  int selectDevice_(bool input, int deviceIndex);
  // Hands a newly configured rate to the Song's metronome, which counts bars in engine samples.
  void followSampleRate_(double rate);

  std::atomic<int64_t> holdStartNs_{0};  // steady ns of the open hold's start (hold writes)
  friend struct AudioServerTestAccess;
  // The rendered Song, boxed: a reader's handle shares the box, so the box's count is the
  // readers' alone, and setSong lets go of a box (and with it the Song) as soon as no reader holds
  // it, never a reader. Published by setSong under songWriters_; read by any thread.
  struct RenderedSong {
    std::shared_ptr<EngineSong> song;
  };
  SnapshotCell<RenderedSong> song_{nullptr};
  PiMutex songWriters_;  // serialises setSong
  StreamSnapshot streamSnapshot_{};          // under configMutex
};

}  // namespace tw
