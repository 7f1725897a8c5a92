// Audio files: the first byte picks the decoder (WAV with RF64, FLAC or MP3), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "session/media/audio_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kNames[] = {"input.wav", "input.flac", "input.mp3"};
  const std::string path = tw::fuzz::WriteInput(kNames[data[0] % 3], data + 1, size - 1);
  int frames = 0;
  int channels = 0;
  int rate = 0;
  tw::AudioFileInfo info;
  (void)tw::LoadAudioFile(path.c_str(), &frames, &channels, &rate, &info);
  (void)tw::ScanMp3AverageBitrateKbps(data + 1, size - 1);
  return 0;
}
