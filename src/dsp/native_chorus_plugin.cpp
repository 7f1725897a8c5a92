/*
 * Wraps the chorus variant of ModulatedDelayCore as a native effect: the tables take ranges and
 * defaults from the core, parameter changes are forwarded to it, and each block goes straight to
 * its process.
 */
#include "dsp/native_chorus_plugin.h"

#include <cmath>

namespace tw {
namespace {

std::atomic<uint64_t> gChorusSerials{1};

constexpr const auto& kRanges = ModulatedDelayCore::kChorusRanges;

// The index must be the core's own parameter index, because onParameterChanged_ hands an index on
// unchanged; reordering the table would send rate values to another parameter.
constexpr NativeParamSpec Spec(const char* name, int index) {
  return {name, kRanges[index].minimum, kRanges[index].maximum, kRanges[index].defaultValue,
          NativeParamKind::Double, NativeParamRounding::None};
}

constexpr NativeParamSpec kChorusParams[] = {
    Spec("rate", 0), Spec("depth", 1), Spec("delay", 2),
    Spec("feedback", 3), Spec("mix", 4), Spec("phaseOffset", 5),
};

constexpr NativeEffectDescriptor kChorusDescriptor = {
    "native:chorus", "Chorus", "TW_NATIVE_CHORUS_V1", nullptr, true,
    ModulatedDelayCore::kParameterCount, kChorusParams};

}  // namespace

const NativeEffectDescriptor& NativeChorusPlugin::Descriptor() { return kChorusDescriptor; }

NativeChorusPlugin::NativeChorusPlugin(PluginFactory* ownerHolder, int rateHz, int frames)
    : NativeEffect(ownerHolder, rateHz, frames, kChorusDescriptor,
                   DrawNativeEffectSerial(gChorusSerials)),
      core_(ModulatedDelayCore::Variant::Chorus, static_cast<double>(rateHz)) {}

// A refused tempo leaves the stored one as it was, and processBlock_ does not read it.
bool NativeChorusPlugin::setTempo(double bpm) {
  if (!std::isfinite(bpm) || bpm <= 0.0) return false;
  tempo.store(bpm, std::memory_order_release);
  return true;
}

void NativeChorusPlugin::onParameterChanged_(int index) { core_.setParameter(index, param(index)); }

void NativeChorusPlugin::processBlock_(const float* inL, const float* inR, float* outL,
                                     float* outR, int frames) {
  core_.process(inL, inR, outL, outR, frames);
}

}  // namespace tw
