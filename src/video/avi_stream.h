#pragma once
// The uncompressed AVI stream that feeds the live encoder: a fixed 324-byte header with one
// 32-bit picture stream and one 16-bit stereo PCM stream, then "00db" picture and "01wb" sound
// chunks without end. Also the float to 16-bit conversion that the MP4 writer shares.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tw {

inline constexpr size_t kAviStreamHeaderBytes = 324;

// The header for width x height pictures at fps, with sound at sampleRate. Little-endian.
std::array<uint8_t, kAviStreamHeaderBytes> BuildAviStreamHeader(uint32_t width, uint32_t height, uint32_t fps,
                                                                uint32_t sampleRate);

// A chunk's four-character code and 32-bit length, as written before its data.
std::array<uint8_t, 8> AviChunkHeader(const char (&code)[5], uint32_t length);

// Each sample limited to -1..1, times 32767, rounded to the nearest integer (halves away from
// zero); a NaN gives 0.
void ConvertToPcm16(const float* in, size_t count, int16_t* out);

}  // namespace tw
