#pragma once
// "native:mastering": compressor, soft clipper, lookahead limiter and true-peak guard for the
// master bus, with loudness meters (see MasteringCore and MasteringMeters). Its latency follows
// the lookahead mode; it writes "TW_NATIVE_MASTERING_V2" state text and also reads V1.
#include "dsp/effects/mastering_core.h"
#include "dsp/effects/native_effect.h"

namespace tw {

class NativeMasteringPlugin final : public NativeEffect {
 public:
  static const NativeEffectDescriptor& Descriptor();

  // UI thread. Lane 0 in mode 0; the first processed block performs a full state reset.
  NativeMasteringPlugin(PluginFactory* owner, int sampleRate, int blockSize);

  // Latency of the stored lookahead mode (0, or the mode's filter, lookahead and guard delay).
  int64_t getLatencySamples() override;
  // -1 before the first block, during a lane switch and after a refused block; else the
  // current lane's latency. Any thread.
  int64_t getReportedLatency() override;
  // False for infinite, NaN, zero or negative tempi; otherwise stores it (unused).
  bool setTempo(double bpm) override;
  // Both also ask for a state reset at the next processed block.
  bool stopProcessing() override;
  bool transportStop() override;
  // UI thread. Reads "TW_NATIVE_MASTERING_V2" with 11 numbers or "TW_NATIVE_MASTERING_V1" with
  // 10 (lookahead mode 0); a file whose lookahead mode is not exactly 0, 1 or 2 changes
  // nothing. A file applied asks for a state reset and a loudness reset.
  void LoadChunk(const char* path) override;
  // As the framework's; a refused block also marks the reported latency unknown.
  float** processChunk(float** inputs, int inputChannels, int outputChannels,
                       int frames) override;
  // As the framework's, and false for a lookahead mode other than 0, 1 or 2 exactly.
  bool setNativeParameter(int index, double value) override;
  // Any thread.
  void requestStateReset() override;

  // Asks for a full loudness reset (integrated measurement included) at the next block. Any
  // thread.
  void requestLoudnessReset();
  // The published meters. Any thread may read() them.
  const MasteringMeters& meters() const { return core_.meters(); }
  // The signal path, for inspection in tests. Core thread (or between blocks).
  const MasteringCore& core() const { return core_; }

 protected:
  void processBlock_(const float* inL, const float* inR, float* outL, float* outR,
                     int frames) override;
  void onParameterChanged_(int index) override;

 private:
  MasteringCore core_;
};

}  // namespace tw
