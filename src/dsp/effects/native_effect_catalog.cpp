/*
 * Turns an effect id into a newly constructed plugin by walking a fixed table that pairs each id
 * with a creator function. The creators are instances of one template, so the effects must share
 * one constructor signature, and a new effect needs its include and a table row. The table is
 * constant and no state is kept between calls.
 */
#include "dsp/effects/native_effect_catalog.h"

#include "dsp/effects/native_compressor_plugin.h"
#include "dsp/effects/native_delay_plugin.h"
#include "dsp/effects/native_eq_plugin.h"
#include "dsp/effects/native_filter_plugin.h"
#include "dsp/effects/native_gain_plugin.h"
#include "dsp/effects/native_mastering_plugin.h"
#include "dsp/effects/native_modulated_delay_plugin.h"
#include "dsp/effects/native_phaser_plugin.h"
#include "dsp/effects/native_reverb_plugin.h"

namespace tw {
namespace {

using Creator = std::unique_ptr<IPlugin> (*)(PluginFactory*, int, int);

// A constructor has no address to store in a table, so this wraps it in a plain function matching
// Creator.
template <typename Effect>
std::unique_ptr<IPlugin> Make(PluginFactory* owner, int sampleRate, int blockSize) {
  return std::make_unique<Effect>(owner, sampleRate, blockSize);
}

struct Entry {
  const char* id;
  Creator create;
};

// Compared in this order.
constexpr Entry kEntries[] = {
    {"native:filter", &Make<NativeFilterPlugin>},
    {"native:reverb", &Make<NativeReverbPlugin>},
    {"native:delay", &Make<NativeDelayPlugin>},
    {"native:eq", &Make<NativeEqPlugin>},
    {"native:phaser", &Make<NativePhaserPlugin>},
    {"native:chorus", &Make<NativeChorusPlugin>},
    {"native:flanger", &Make<NativeFlangerPlugin>},
    {"native:gain", &Make<NativeGainPlugin>},
    {"native:compressor", &Make<NativeCompressorPlugin>},
    {"native:mastering", &Make<NativeMasteringPlugin>},
};

}  // namespace

std::unique_ptr<IPlugin> CreateNativeEffect(const std::string& id, PluginFactory* owner,
                                            int sampleRate, int blockSize) {
  for (const Entry& entry : kEntries) {
    // Compares characters, not pointers, and case counts: "native:EQ" matches no row and falls
    // through to null.
    if (id == entry.id) {
      return entry.create(owner, sampleRate, blockSize);
    }
  }
  return nullptr;
}

}  // namespace tw
