/*
 * Wraps the reverb core as a native effect. Its parameter table takes limits and defaults from the
 * core's ranges at compile time, and the descriptor built on it goes to the base class with a
 * serial. Parameter changes and audio blocks are forwarded to the core, which does the signal
 * work.
 */
#include "dsp/effects/native_reverb_plugin.h"

namespace tw {
namespace {

std::atomic<uint64_t> gReverbSerials{1};

constexpr const auto& kReverbRanges = ReverbCore::kRanges;

// The kind is Float because the core keeps its ranges and stored values in 32 bits.
constexpr NativeParamSpec ReverbSpec(const char* name, int index,
                                     NativeParamRounding rounding = NativeParamRounding::None) {
  return {name, kReverbRanges[index].minimum, kReverbRanges[index].maximum,
          kReverbRanges[index].defaultValue, NativeParamKind::Float, rounding};
}

// Table position and core index must stay equal, since onParameterChanged_ forwards the index as
// it is. Only the engine selector asks for rounding, as it picks one of three whole-numbered
// engines.
constexpr NativeParamSpec kReverbParams[] = {
    ReverbSpec("decay", 0),   ReverbSpec("preDelay", 1), ReverbSpec("size", 2),
    ReverbSpec("damping", 3), ReverbSpec("lowCut", 4),   ReverbSpec("highCut", 5),
    ReverbSpec("mix", 6),     ReverbSpec("width", 7),
    ReverbSpec("engine", 8, NativeParamRounding::NearestAway),
};

constexpr NativeEffectDescriptor kReverbDescriptor = {
    "native:reverb", "Reverb", "TW_NATIVE_REVERB_V1", nullptr, false,
    ReverbCore::kParameterCount, kReverbParams};

}  // namespace

const NativeEffectDescriptor& NativeReverbPlugin::Descriptor() { return kReverbDescriptor; }

NativeReverbPlugin::NativeReverbPlugin(PluginFactory* ownerHolder, int rateHz, int frames)
    : NativeEffect(ownerHolder, rateHz, frames, kReverbDescriptor,
                   DrawNativeEffectSerial(gReverbSerials)),
      core_(static_cast<double>(rateHz)) {}

bool NativeReverbPlugin::setTempo(double bpm) {
  tempo.store(bpm, std::memory_order_release);
  return true;
}

void NativeReverbPlugin::onParameterChanged_(int index) { core_.setParameter(index, param(index)); }

void NativeReverbPlugin::processBlock_(const float* inL, const float* inR, float* outL,
                                       float* outR, int frames) {
  core_.process(inL, inR, outL, outR, frames);
}

}  // namespace tw
