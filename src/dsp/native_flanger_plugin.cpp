/*
 * Presents the flanger variant of ModulatedDelayCore as a native effect. The descriptor's ranges
 * and defaults come from the core's flanger table, changed values go to the core by index, and
 * processBlock_ leaves the audio work to it.
 */
#include "dsp/native_flanger_plugin.h"

#include <cmath>

namespace tw {
namespace {

std::atomic<uint64_t> gFlangerSerials{1};

constexpr const auto& kRanges = ModulatedDelayCore::kFlangerRanges;

constexpr NativeParamSpec Spec(const char* name, int index) {
  return {name, kRanges[index].minimum, kRanges[index].maximum, kRanges[index].defaultValue,
          NativeParamKind::Double, NativeParamRounding::None};
}

// The numbers index kFlangerRanges, and core_.setParameter is given the same numbering, so
// feedback has to stay fourth, at index 3.
constexpr NativeParamSpec kFlangerParams[] = {
    Spec("rate", 0), Spec("depth", 1), Spec("delay", 2),
    Spec("feedback", 3), Spec("mix", 4), Spec("phaseOffset", 5),
};

constexpr NativeEffectDescriptor kFlangerDescriptor = {
    "native:flanger", "Flanger", "TW_NATIVE_FLANGER_V1", nullptr, true,
    ModulatedDelayCore::kParameterCount, kFlangerParams};

}  // namespace

const NativeEffectDescriptor& NativeFlangerPlugin::Descriptor() { return kFlangerDescriptor; }

// The base is built before core_, so nothing that runs in the base constructor may reach the core.
NativeFlangerPlugin::NativeFlangerPlugin(PluginFactory* ownerHolder, int rateHz, int frames)
    : NativeEffect(ownerHolder, rateHz, frames, kFlangerDescriptor,
                   DrawNativeEffectSerial(gFlangerSerials)),
      core_(ModulatedDelayCore::Variant::Flanger, static_cast<double>(rateHz)) {}

bool NativeFlangerPlugin::setTempo(double bpm) {
  if (!std::isfinite(bpm) || bpm <= 0.0) return false;
  tempo.store(bpm, std::memory_order_release);
  return true;
}

void NativeFlangerPlugin::onParameterChanged_(int index) { core_.setParameter(index, param(index)); }

void NativeFlangerPlugin::processBlock_(const float* inL, const float* inR, float* outL,
                                     float* outR, int frames) {
  core_.process(inL, inR, outL, outR, frames);
}

}  // namespace tw
