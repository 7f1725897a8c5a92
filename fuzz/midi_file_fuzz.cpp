// Standard MIDI Files as imported into clips.
#include <cstddef>
#include <cstdint>
#include <string>

#include "session/media/standard_midi_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::DecodedMidiFile decoded;
  std::string error;
  tw::ParseStandardMidiFile(data, size, 44100.0, &decoded, &error);
  return 0;
}
