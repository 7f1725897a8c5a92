// The built-in effects' state files: the first byte picks the effect, the rest is the file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dsp/effects/native_effect_catalog.h"
#include "fuzz_support.h"
#include "plugin_api/iplugin.h"

// One selector byte is stripped from the input, the remainder goes to a file in the work folder,
// and an effect created anew for that input loads it by path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kIds[] = {"native:filter", "native:reverb",     "native:delay",  "native:eq",
                                     "native:phaser", "native:chorus",     "native:flanger", "native:gain",
                                     "native:compressor", "native:mastering"};
  const std::string path = tw::fuzz::WriteInput("state.fxb", data + 1, size - 1);
  // The modulo maps every byte to a listed id, so 13 gives index 3, native:eq.
  std::unique_ptr<tw::IPlugin> effect = tw::CreateNativeEffect(kIds[data[0] % 10], nullptr, 44100, 256);
  if (effect) effect->LoadChunk(path.c_str());
  return 0;
}
