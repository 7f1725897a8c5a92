/*
 * Wraps the phaser core as a native effect. The descriptor's parameter table is computed at
 * compile time from the core's own ranges, so limits and defaults have a single source. The base
 * class receives the descriptor and a serial, while parameter changes and audio blocks go on to
 * the core.
 */
#include "dsp/effects/native_phaser_plugin.h"

#include <cmath>

namespace tw {
namespace {

std::atomic<uint64_t> gPhaserSerials{1};

constexpr const auto& kPhaserRanges = PhaserCore::kRanges;

constexpr NativeParamSpec PhaserSpec(const char* name, int index) {
  return {name, kPhaserRanges[index].minimum, kPhaserRanges[index].maximum,
          kPhaserRanges[index].defaultValue, NativeParamKind::Double, NativeParamRounding::None};
}

// Each index here must equal the entry's position in the table, because onParameterChanged_ uses
// one index for both the plugin's and the core's parameter.
constexpr NativeParamSpec kPhaserParams[] = {
    PhaserSpec("rate", 0), PhaserSpec("depth", 1), PhaserSpec("centre", 2),
    PhaserSpec("feedback", 3), PhaserSpec("mix", 4), PhaserSpec("phaseOffset", 5),
};

constexpr NativeEffectDescriptor kPhaserDescriptor = {
    "native:phaser", "Phaser", "TW_NATIVE_PHASER_V1", nullptr, true,
    PhaserCore::kParameterCount, kPhaserParams};

}  // namespace

const NativeEffectDescriptor& NativePhaserPlugin::Descriptor() { return kPhaserDescriptor; }

// The core loads its defaults from the same ranges as the table, so both agree without pushing
// parameters here.
NativePhaserPlugin::NativePhaserPlugin(PluginFactory* ownerHolder, int rateHz, int frames)
    : NativeEffect(ownerHolder, rateHz, frames, kPhaserDescriptor,
                   DrawNativeEffectSerial(gPhaserSerials)),
      core_(static_cast<double>(rateHz)) {}

bool NativePhaserPlugin::setTempo(double bpm) {
  if (!std::isfinite(bpm) || bpm <= 0.0) return false;
  tempo.store(bpm, std::memory_order_release);
  return true;
}

void NativePhaserPlugin::onParameterChanged_(int index) { core_.setParameter(index, param(index)); }

void NativePhaserPlugin::processBlock_(const float* inL, const float* inR, float* outL,
                                       float* outR, int frames) {
  core_.process(inL, inR, outL, outR, frames);
}

}  // namespace tw
