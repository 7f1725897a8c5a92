#pragma once
// Creation of the built-in effects by id, for the slot holder.
#include <memory>
#include <string>

#include "plugin_api/iplugin.h"

namespace tw {

// UI thread. Constructs the built-in effect whose id equals `id` exactly ("native:filter",
// "native:reverb", "native:delay", "native:eq", "native:phaser", "native:chorus",
// "native:flanger", "native:gain", "native:compressor", "native:mastering", compared in that
// order) with (owner, sampleRate, blockSize). Null for any other id. Construction may throw.
std::unique_ptr<IPlugin> CreateNativeEffect(const std::string& id, PluginFactory* owner,
                                            int sampleRate, int blockSize);

}  // namespace tw
