/*
 * Adapts MasteringCore to the plugin interface: parameter changes, latency queries, resets and
 * audio blocks are passed on to the core, while the base class holds the parameter values. Loading
 * a state parses the text into a local array and checks it before touching a parameter, so text
 * that fails leaves the effect as it was. Resets are only requested here and are carried out by a
 * later processed block.
 */
#include "dsp/effects/native_mastering_plugin.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <string>

#include "dsp/effects/native_state_text.h"

namespace tw {
namespace {

std::atomic<uint64_t> gMasteringSerials{1};

constexpr const char* kMagicV2 = "TW_NATIVE_MASTERING_V2";
constexpr const char* kMagicV1 = "TW_NATIVE_MASTERING_V1";

constexpr const auto& kMasteringRanges = MasteringCore::kRanges;

// Takes limits and default from the core's own table, so the two cannot disagree. Each row of
// kMasteringParams must stand at the position equal to its index, because parameters are passed to
// the core by that number.
constexpr NativeParamSpec MasteringSpec(const char* name, int index) {
  return {name, kMasteringRanges[index].minimum, kMasteringRanges[index].maximum,
          kMasteringRanges[index].defaultValue, NativeParamKind::Double, NativeParamRounding::None};
}

constexpr NativeParamSpec kMasteringParams[] = {
    MasteringSpec("threshold", 0), MasteringSpec("ratio", 1),
    MasteringSpec("attack", 2),    MasteringSpec("release", 3),
    MasteringSpec("knee", 4),      MasteringSpec("amount", 5),
    MasteringSpec("makeup", 6),    MasteringSpec("clipper", 7),
    MasteringSpec("ceiling", 8),   MasteringSpec("limiterRelease", 9),
    MasteringSpec("lookahead", 10),
};

constexpr NativeEffectDescriptor kMasteringDescriptor = {
    "native:mastering", "Mastering", kMagicV2, kMagicV1, true,
    MasteringCore::kParameterCount, kMasteringParams};

}  // namespace

const NativeEffectDescriptor& NativeMasteringPlugin::Descriptor() { return kMasteringDescriptor; }

NativeMasteringPlugin::NativeMasteringPlugin(PluginFactory* ownerHolder, int rateHz, int frames)
    : NativeEffect(ownerHolder, rateHz, frames, kMasteringDescriptor,
                   DrawNativeEffectSerial(gMasteringSerials)),
      core_(static_cast<double>(rateHz)) {}

int64_t NativeMasteringPlugin::getLatencySamples() { return core_.latencySamples(); }

int64_t NativeMasteringPlugin::getReportedLatency() { return core_.reportedLatency(); }

bool NativeMasteringPlugin::setTempo(double bpm) {
  if (!std::isfinite(bpm) || bpm <= 0.0) return false;
  tempo.store(bpm, std::memory_order_release);
  return true;
}

bool NativeMasteringPlugin::stopProcessing() {
  core_.requestReset();
  return true;
}

bool NativeMasteringPlugin::transportStop() {
  NativeEffect::transportStop();
  core_.requestReset();
  return true;
}

void NativeMasteringPlugin::requestStateReset() { core_.requestReset(); }

void NativeMasteringPlugin::requestLoudnessReset() { core_.meters().requestLoudnessReset(); }

bool NativeMasteringPlugin::setNativeParameter(int index, double value) {
  // A finite mode must match exactly, so 1.5 is refused rather than rounded. Non-finite values
  // skip this test and are left to the base class.
  if (index == MasteringCore::kLookaheadMode && std::isfinite(value) &&
      !MasteringCore::isValidLookaheadMode(value)) {
    return false;
  }
  return NativeEffect::setNativeParameter(index, value);
}

void NativeMasteringPlugin::LoadChunk(const char* path) {
  if (path == nullptr) return;
  std::ifstream file(path, std::ios::binary);
  if (!file) return;
  std::string text(kMaxStateFileBytes, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer makes the read fail at its end, so gcount, not the stream
  // state, tells how much arrived. Bytes beyond kMaxStateFileBytes are not read.
  text.resize(static_cast<std::size_t>(file.gcount()));
  const std::size_t lineEnd = text.find('\n');
  if (lineEnd == std::string::npos) return;
  const std::string firstLine = text.substr(0, lineEnd);
  int count = 0;
  // The comparison is exact and the file is opened as binary, so a line ending in a carriage
  // return is not recognised.
  if (firstLine == kMagicV2) {
    count = MasteringCore::kParameterCount;
  } else if (firstLine == kMagicV1) {
    count = MasteringCore::kParameterCount - 1;
  } else {
    return;
  }

  double values[MasteringCore::kParameterCount];
  // The older format stops before this last value: its loop fills slots 0 to 9 and leaves this 0
  // in slot 10. Without it the check below would read an uninitialised number.
  values[MasteringCore::kLookaheadMode] = 0.0;
  const char* cursor = text.data() + lineEnd + 1;
  const char* end = text.data() + text.size();
  for (int i = 0; i < count; ++i) {
    if (!ReadStateNumber(cursor, end, values[i]) || !std::isfinite(values[i])) return;
  }
  if (!MasteringCore::isValidLookaheadMode(values[MasteringCore::kLookaheadMode])) return;
  {
    // Held across all the writes, so another parameter writer cannot slip in between them.
    WriterLock lock(*this);
    for (int i = 0; i < MasteringCore::kParameterCount; ++i) applyParameter_(i, values[i]);
  }
  // Requested after the values are stored, so the block that performs the reset finds the new
  // settings.
  core_.requestReset();
  requestLoudnessReset();
}

float** NativeMasteringPlugin::processChunk(float** inputs, int inputChannels,
                                            int outputChannels, int frames) {
  float** result = NativeEffect::processChunk(inputs, inputChannels, outputChannels, frames);
  // A null result means that the block was refused and did not pass through the core, so its last
  // reported latency no longer holds.
  if (result == nullptr) core_.markLatencyUnknown();
  return result;
}

void NativeMasteringPlugin::onParameterChanged_(int index) {
  // Values applied by LoadChunk also reach the core through this hook, one index at a time.
  core_.setParameter(index, param(index));
}

void NativeMasteringPlugin::processBlock_(const float* inL, const float* inR, float* outL,
                                          float* outR, int frames) {
  core_.process(inL, inR, outL, outR, frames);
}

}  // namespace tw
