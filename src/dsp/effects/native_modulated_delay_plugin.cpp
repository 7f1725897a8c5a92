/*
 * Builds the chorus and the flanger from one plugin class that wraps a modulated delay core. The
 * parameter tables are made at compile time from the core's ranges, and the descriptors point into
 * them. A Kind joins a descriptor with the core variant and a serial counter, and the constructor
 * splits it again between the base class and the core. After that, parameter changes and audio
 * blocks are handed straight on to the core.
 */
#include "dsp/effects/native_modulated_delay_plugin.h"

#include <array>
#include <cmath>

namespace tw {
namespace {

using Ranges = std::array<ModulatedDelayCore::ParameterRange, ModulatedDelayCore::kParameterCount>;
using ParamTable = std::array<NativeParamSpec, ModulatedDelayCore::kParameterCount>;

// Both effects name their parameters alike; only the ranges and defaults differ.
constexpr ParamTable ParamsFrom(const Ranges& ranges) {
  // The order must match the core's parameter indices, since onParameterChanged_ passes its index
  // on unchanged. A name inserted in the middle would label the wrong range.
  constexpr const char* kNames[] = {"rate", "depth", "delay", "feedback", "mix", "phaseOffset"};
  ParamTable table{};
  for (int i = 0; i < ModulatedDelayCore::kParameterCount; ++i) {
    table[i] = {kNames[i], ranges[i].minimum, ranges[i].maximum, ranges[i].defaultValue,
                NativeParamKind::Double, NativeParamRounding::None};
  }
  return table;
}

// The descriptors keep raw pointers into these tables, so the tables must have static storage.
constexpr ParamTable kChorusParams = ParamsFrom(ModulatedDelayCore::kChorusRanges);
constexpr ParamTable kFlangerParams = ParamsFrom(ModulatedDelayCore::kFlangerRanges);

constexpr NativeEffectDescriptor kChorusDescriptor = {
    "native:chorus", "Chorus", "TW_NATIVE_CHORUS_V1", nullptr, true,
    ModulatedDelayCore::kParameterCount, kChorusParams.data()};
constexpr NativeEffectDescriptor kFlangerDescriptor = {
    "native:flanger", "Flanger", "TW_NATIVE_FLANGER_V1", nullptr, true,
    ModulatedDelayCore::kParameterCount, kFlangerParams.data()};

std::atomic<uint64_t> gChorusSerials{1};
std::atomic<uint64_t> gFlangerSerials{1};

}  // namespace

const NativeModulatedDelayPlugin::Kind& NativeModulatedDelayPlugin::Chorus() {
  // Kind holds references, so what it is built from must outlive it; the descriptor and counter
  // are both namespace-scope objects.
  static const Kind kind{kChorusDescriptor, ModulatedDelayCore::Variant::Chorus, gChorusSerials};
  return kind;
}

const NativeModulatedDelayPlugin::Kind& NativeModulatedDelayPlugin::Flanger() {
  static const Kind kind{kFlangerDescriptor, ModulatedDelayCore::Variant::Flanger, gFlangerSerials};
  return kind;
}

NativeModulatedDelayPlugin::NativeModulatedDelayPlugin(PluginFactory* ownerHolder, int rateHz, int frames,
                                                       const Kind& kind)
    : NativeEffect(ownerHolder, rateHz, frames, kind.descriptor, DrawNativeEffectSerial(kind.serials)),
      core_(kind.variant, static_cast<double>(rateHz)) {}

bool NativeModulatedDelayPlugin::setTempo(double bpm) {
  // The finite test has to be explicit: NaN <= 0.0 is false, so the comparison alone would let NaN
  // through.
  if (!std::isfinite(bpm) || bpm <= 0.0) return false;
  tempo.store(bpm, std::memory_order_release);
  return true;
}

void NativeModulatedDelayPlugin::onParameterChanged_(int index) { core_.setParameter(index, param(index)); }

void NativeModulatedDelayPlugin::processBlock_(const float* inL, const float* inR, float* outL, float* outR,
                                               int frames) {
  core_.process(inL, inR, outL, outR, frames);
}

}  // namespace tw
