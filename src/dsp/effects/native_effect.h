#pragma once
// The common base of the ten built-in effects ("native:<name>"): identity and serial, the
// parameter block, the processChunk contract, the state text files and the IPlugin operations
// that all ten fill the same way.
//
// How an effect plugs in:
//   1. Describe it with a static NativeEffectDescriptor: id ("native:chorus"), display name,
//      magic line ("TW_NATIVE_CHORUS_V1", plus an older one it also reads, or null), whether
//      processChunk refuses sample rates below 1000, and one NativeParamSpec per parameter index
//      (minimum, maximum, default, how it is stored: double, 32-bit float or integer, and how an
//      integer selector is rounded).
//   2. Derive from NativeEffect; the constructor passes (owner, sampleRate, blockSize,
//      descriptor, DrawNativeEffectSerial(<the effect's own static counter starting at 1>)),
//      then sets up its processing state. The base has already stored the defaults (without
//      calling onParameterChanged_), set pluginType NATIVE, loaded and playing.
//   3. Override processBlock_ (core thread): it gets left/right input (right == left for a
//      mono input) and writes `frames` samples to outL/outR; frames never exceed
//      preparedFrames() (max(1, block size)), because processChunk cuts a longer host block
//      into pieces itself. Read parameters with param(i) (atomic loads); allocate nothing.
//   4. When a parameter needs more than clamp-round-store (derived coefficients, extra
//      clamping, linked values), override applyParameter_ and/or onParameterChanged_; both run
//      with the instance's writer flag held, so two writers (core thread requests and a UI-thread
//      state restore) never interleave. Readers (processBlock_) never take the flag.
//   5. Override setTempo (the four variants differ) and, where the effect's own rules differ,
//      any other IPlugin operation (the mastering effect: latency, stop, state reset).
//   6. Add the id to the creation table in native_effect_catalog.cpp (the slot holder creates
//      effects only through it).
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_api/iplugin.h"

namespace tw {

// How a parameter is kept and written in the state text.
enum class NativeParamKind : uint8_t {
  Double,   // written as it is
  Float,    // kept as a 32-bit float, written widened to double
  Integer,  // kept as a whole number, written without a decimal point
};

// How a value is rounded after clamping (integer selectors).
enum class NativeParamRounding : uint8_t {
  None,
  TowardZero,    // 1.9 -> 1
  NearestAway,   // halves away from zero: 1.5 -> 2
};

struct NativeParamSpec {
  const char* name;
  double minimum;
  double maximum;
  double defaultValue;
  NativeParamKind kind;
  NativeParamRounding rounding;
};

struct NativeEffectDescriptor {
  const char* id;            // "native:filter"
  const char* name;          // "Filter"
  const char* magic;         // first line written: "TW_NATIVE_FILTER_V1"
  const char* legacyMagic;   // another first line also read, or null
  bool requiresRateAtLeast1000;  // processChunk returns null below 1000 Hz
  int parameterCount;
  const NativeParamSpec* parameters;
};

// Takes the counter's value as a serial and advances it (one atomic fetch-and-add). Counters
// start at 1, one per effect class. Any thread.
uint64_t DrawNativeEffectSerial(std::atomic<uint64_t>& counter);

// Formats a double as %.17g would in the C locale ("0.34999999403953552", "3200", "1e-05"),
// whatever the process locale. Any thread.
std::string FormatStateNumber(double value);

class NativeEffect : public IPlugin {
 public:
  static constexpr int kMaxParameters = 16;
  // Output capacity in frames: a host block up to this size is processed in pieces of the
  // prepared size; a longer block gets a null result.
  static constexpr int kMaxHostFrames = 8192;

  // UI thread (the holder constructs). Allocates the output buffers and stores the defaults.
  NativeEffect(PluginFactory* owner, int sampleRate, int blockSize,
               const NativeEffectDescriptor& descriptor, uint64_t serial);
  ~NativeEffect() override;

  // True exactly when path equals the effect's id (case-sensitive).
  bool load(const std::string& path) override;
  // Clears `loaded`; frees nothing.
  void cleanup() override;
  bool startProcessing() override;
  // Sets `playing`; true.
  bool transportPlay() override;
  bool stopProcessing() override;
  // Clears `playing`; tails, delay lines and smoothed values stay as they are. True.
  bool transportStop() override;
  bool transportPlayAtTempo(double bpm) override;
  // Clears `loaded`.
  void close() override;
  // Writes the state text to a temporary file beside `path` and renames it over `path`, so a
  // failed save leaves the previous file intact. False for a null path or any failure.
  bool SaveChunk(const char* path) override;
  bool CaptureProjectSnapshotBytes(std::string& bytes) override;
  bool setParameter(uint32_t parameterId, double normalizedValue) override;
  bool supportsParameterUndo() override;
  // UI thread. Applies a whole state file or nothing: a missing, foreign, short or damaged
  // file (or a value that is not finite) changes no parameter. Values are clamped as
  // setNativeParameter clamps them. Processing state is kept.
  void LoadChunk(const char* path) override;
  // Core thread. Null (nothing changed) for null or missing inputs, fewer than 1 channel or
  // frame, more than kMaxHostFrames (or the prepared size, when larger) frames, or a sample
  // rate below 1000 for the effects that refuse it. Otherwise two output channels of `frames`
  // samples, valid until the next call; a mono input feeds both sides.
  float** processChunk(float** inputs, int inputChannels, int outputChannels,
                       int frames) override;
  const std::string& getPluginPath() override;
  const std::string& getPath() override;
  void sendNoteEvent(int channel, int key, bool noteOn, float velocity,
                     int sampleOffset) override;
  void sendControlChange(int channel, int controller, int value, int sampleOffset) override;
  std::string getName() override;
  int64_t getMainOutputChannelCount() override;
  int64_t getNumInputs() override;
  int64_t getNumOutputs() override;
  double getTempo() override;
  int64_t getSampleRate() override;
  int64_t getBlockSize() override;
  int64_t getSamplePosition() override;
  bool isEditorShown() override;
  void UpdateWindowSize(int width, int height) override;
  void Show() override;
  void Hide() override;
  bool isEditorOpen() override;
  bool reservedQuery41() override;
  bool reservedQuery42() override;
  bool reservedQuery43() override;
  bool reservedQuery44() override;
  void queueMidiEvent(int channel, int key, int velocity, int value4, int value5) override;
  bool isInstrument() override;
  bool isEffect() override;
  bool isLegacyVst2() override;
  uint64_t getInstanceSerial() override;
  // Core or UI thread. False (nothing stored) for an index out of range or a non-finite value;
  // otherwise clamps, rounds, stores, recomputes what depends on it and returns true.
  bool setNativeParameter(int index, double value) override;
  // Any thread. The stored value, or 0.0 for an index out of range.
  double getNativeParameter(int index) override;
  // Any thread. Writes the magic line and one parameter per line, 17 significant digits;
  // leaves out's precision at 17. True when `out` has no error state afterwards.
  bool getNativeStateText(std::ostream& out) override;

  // Raised when the slot content changes around the effect (moves, swaps, bypass changes).
  // Only the mastering effect resets anything; the others ignore it. Any thread.
  virtual void requestStateReset();

  const NativeEffectDescriptor& descriptor() const { return descriptor_; }
  int parameterCount() const { return descriptor_.parameterCount; }
  // max(1, block size): the longest piece processBlock_ is ever given.
  int preparedFrames() const { return preparedFrames_; }
  // The sample rate as a double, for the effects' maths.
  double rate() const { return static_cast<double>(sampleRate); }

 protected:
  // Core thread. Processes frames <= preparedFrames() samples; inR == inL for a mono input.
  virtual void processBlock_(const float* inL, const float* inR, float* outL, float* outR,
                             int frames) = 0;
  // Writer flag held. Default: clampParameter_, store, then onParameterChanged_.
  virtual void applyParameter_(int index, double value);
  // Writer flag held. Default: the parameter's range, then its rounding.
  virtual double clampParameter_(int index, double value) const;
  // Writer flag held. Recompute what depends on parameter `index`. Default: nothing.
  virtual void onParameterChanged_(int index);
  // UI thread, after a state file was applied whole (writer flag released). Default: nothing.
  virtual void onStateLoaded_();

  // Any thread. Atomic load of a stored parameter.
  double param(int index) const {
    return params_[index].load(std::memory_order_acquire);
  }
  // Writer flag held. Stores a value in the parameter's kind (float / integer conversion).
  void storeParam_(int index, double value);

  // Serialises writers of this instance; never taken by processing.
  class WriterLock {
   public:
    explicit WriterLock(NativeEffect& effect);
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

   private:
    NativeEffect& effect_;
  };

 private:
  const NativeEffectDescriptor& descriptor_;
  const std::string effectId_;
  const uint64_t instanceSerial_;
  const int preparedFrames_;
  // Written by processChunk only (core thread).
  std::vector<float> outputBuffers_[2];
  float* outputChannels_[2];
  // The parameter block: written under the writer flag, read by any thread.
  std::atomic<double> params_[kMaxParameters];
  std::atomic_flag writerBusy_ = ATOMIC_FLAG_INIT;
};

}  // namespace tw
