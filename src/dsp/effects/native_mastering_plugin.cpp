#include "dsp/effects/native_mastering_plugin.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <string>

namespace tw {
namespace {

std::atomic<uint64_t> gMasteringSerials{1};

constexpr const char* kMagicV2 = "TW_NATIVE_MASTERING_V2";
constexpr const char* kMagicV1 = "TW_NATIVE_MASTERING_V1";
constexpr std::size_t kMaxStateFileBytes = 1 << 20;

constexpr const auto& kRanges = MasteringCore::kRanges;

constexpr NativeParamSpec Spec(const char* name, int index) {
  return {name, kRanges[index].minimum, kRanges[index].maximum, kRanges[index].defaultValue,
          NativeParamKind::Double, NativeParamRounding::None};
}

constexpr NativeParamSpec kMasteringParams[] = {
    Spec("threshold", 0), Spec("ratio", 1),        Spec("attack", 2),  Spec("release", 3),
    Spec("knee", 4),      Spec("amount", 5),       Spec("makeup", 6),  Spec("clipper", 7),
    Spec("ceiling", 8),   Spec("limiterRelease", 9), Spec("lookahead", 10),
};

constexpr NativeEffectDescriptor kMasteringDescriptor = {
    "native:mastering", "Mastering", kMagicV2, kMagicV1, true,
    MasteringCore::kParameterCount, kMasteringParams};

bool IsStateSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The next formatted decimal number after white space: an optional sign, then digits or a
// decimal point first (never "inf" or "nan"). False at the end, a word or a malformed number.
bool ReadNumber(const char*& cursor, const char* end, double& value) {
  while (cursor < end && IsStateSpace(*cursor)) ++cursor;
  if (cursor >= end) return false;
  const char* p = cursor;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  if (p >= end || !((*p >= '0' && *p <= '9') || *p == '.')) return false;
  double parsed = 0.0;
  const auto result = std::from_chars(p, end, parsed, std::chars_format::general);
  if (result.ec != std::errc()) return false;
  cursor = result.ptr;
  value = negative ? -parsed : parsed;
  return true;
}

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
  text.resize(static_cast<std::size_t>(file.gcount()));
  const std::size_t lineEnd = text.find('\n');
  if (lineEnd == std::string::npos) return;
  const std::string firstLine = text.substr(0, lineEnd);
  int count = 0;
  if (firstLine == kMagicV2) {
    count = MasteringCore::kParameterCount;
  } else if (firstLine == kMagicV1) {
    count = MasteringCore::kParameterCount - 1;
  } else {
    return;
  }

  double values[MasteringCore::kParameterCount];
  values[MasteringCore::kLookaheadMode] = 0.0;
  const char* cursor = text.data() + lineEnd + 1;
  const char* end = text.data() + text.size();
  for (int i = 0; i < count; ++i) {
    if (!ReadNumber(cursor, end, values[i]) || !std::isfinite(values[i])) return;
  }
  if (!MasteringCore::isValidLookaheadMode(values[MasteringCore::kLookaheadMode])) return;
  {
    WriterLock lock(*this);
    for (int i = 0; i < MasteringCore::kParameterCount; ++i) applyParameter_(i, values[i]);
  }
  core_.requestReset();
  requestLoudnessReset();
}

float** NativeMasteringPlugin::processChunk(float** inputs, int inputChannels,
                                            int outputChannels, int frames) {
  float** result = NativeEffect::processChunk(inputs, inputChannels, outputChannels, frames);
  if (result == nullptr) core_.markLatencyUnknown();
  return result;
}

void NativeMasteringPlugin::onParameterChanged_(int index) {
  core_.setParameter(index, param(index));
}

void NativeMasteringPlugin::processBlock_(const float* inL, const float* inR, float* outL,
                                          float* outR, int frames) {
  core_.process(inL, inR, outL, outR, frames);
}

}  // namespace tw
