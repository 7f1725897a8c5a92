#pragma once
// The sample rates and host block sizes that signal tests run over, with odd and one-frame
// blocks among them so that block-boundary faults show.
#include <ostream>

namespace tw::test {

struct RateAndBlock {
  int sampleRate;
  int blockSize;
};

// Readable case names in test lists and failure messages: "sr44100_bs512".
inline void PrintTo(const RateAndBlock& c, std::ostream* os) {
  *os << "sr" << c.sampleRate << "_bs" << c.blockSize;
}

inline constexpr RateAndBlock kRatesAndBlocks[] = {{44100, 512}, {48000, 257}, {96000, 64}};

// The same, and a low rate processed one frame at a time.
inline constexpr RateAndBlock kRatesAndBlocksDownToOneFrame[] = {
    {44100, 512}, {48000, 257}, {96000, 64}, {22050, 1}};

}  // namespace tw::test
