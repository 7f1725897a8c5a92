/*
 * Builds the bytes that open an uncompressed AVI stream and each chunk in it, and turns float
 * sound into 16-bit samples. The header is written front to back by a small cursor class, so the
 * order of the calls is the file layout.
 */
#include "video/avi_stream.h"

#include <cstring>

namespace tw {
namespace {

// The cursor makes no bounds check: the fields written must add up to kAviStreamHeaderBytes.
class HeaderWriter {
 public:
  explicit HeaderWriter(std::array<uint8_t, kAviStreamHeaderBytes>& out) : out_(out) {}
  void code(const char (&c)[5]) {
    // The array of five is four characters and the terminator, which is not copied.
    std::memcpy(out_.data() + at_, c, 4);
    at_ += 4;
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at_++] = static_cast<uint8_t>(v >> (8 * i));
  }
  void u16(uint16_t v) {
    out_[at_++] = static_cast<uint8_t>(v);
    out_[at_++] = static_cast<uint8_t>(v >> 8);
  }
  void zeros(size_t n) { at_ += n; }  // the array starts zeroed
  size_t at() const { return at_; }

 private:
  std::array<uint8_t, kAviStreamHeaderBytes>& out_;
  size_t at_ = 0;
};

}  // namespace

std::array<uint8_t, kAviStreamHeaderBytes> BuildAviStreamHeader(uint32_t w, uint32_t h, uint32_t fps,
                                                                uint32_t sr) {
  std::array<uint8_t, kAviStreamHeaderBytes> header{};
  HeaderWriter o(header);
  const uint32_t frameBytes = w * h * 4;
  o.code("RIFF");
  // The total length is not known when a live stream starts, so the largest value stands here and
  // in the movi list at the end.
  o.u32(0xFFFFFFFFu);
  o.code("AVI ");
  o.code("LIST");
  // List sizes count what follows the size field: 4 for hdrl, 64 for avih, 124 and 100 for the two
  // stream lists, 292 in all. A field added below changes these sums.
  o.u32(292);
  o.code("hdrl");
  o.code("avih");
  o.u32(56);
  // Microseconds per picture: 30 fps gives 33333.
  o.u32(fps != 0 ? 1000000 / fps : 0);
  o.u32(fps * frameBytes);
  o.u32(0);
  o.u32(0);
  o.u32(0);
  o.u32(0);
  o.u32(2);
  o.u32(frameBytes);
  o.u32(w);
  o.u32(h);
  o.zeros(16);
  // The picture stream.
  o.code("LIST");
  o.u32(116);
  o.code("strl");
  o.code("strh");
  o.u32(56);
  o.code("vids");
  o.code("DIB ");
  o.u32(0);
  o.u16(0);
  o.u16(0);
  o.u32(0);
  o.u32(1);
  o.u32(fps);
  o.u32(0);
  o.u32(0);
  o.u32(frameBytes);
  o.u32(0xFFFFFFFFu);
  o.u32(0);
  o.u16(0);
  o.u16(0);
  o.u16(static_cast<uint16_t>(w));
  o.u16(static_cast<uint16_t>(h));
  o.code("strf");
  o.u32(40);
  o.u32(40);
  o.u32(w);
  o.u32(h);  // positive: rows run from the bottom up
  o.u16(1);
  o.u16(32);
  o.u32(0);
  o.u32(frameBytes);
  o.zeros(16);
  // The sound stream.
  o.code("LIST");
  o.u32(92);
  o.code("strl");
  o.code("strh");
  o.u32(56);
  o.code("auds");
  o.u32(0);
  o.u32(0);
  o.u16(0);
  o.u16(0);
  o.u32(0);
  o.u32(4);
  // Rate over scale is the number of sample frames per second: sr * 4 / 4 = sr.
  o.u32(sr * 4);
  o.u32(0);
  o.u32(0);
  o.u32(sr * 4);
  o.u32(0xFFFFFFFFu);
  o.u32(4);
  o.zeros(8);
  o.code("strf");
  o.u32(16);
  o.u16(1);
  o.u16(2);
  o.u32(sr);
  o.u32(sr * 4);
  o.u16(4);
  o.u16(16);
  o.code("LIST");
  o.u32(0xFFFFFFFFu);
  o.code("movi");
  return header;
}

std::array<uint8_t, 8> AviChunkHeader(const char (&code)[5], uint32_t length) {
  std::array<uint8_t, 8> out{};
  std::memcpy(out.data(), code, 4);
  // Lowest byte first: 921600 (0x000E1000) becomes 00 10 0E 00.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  return out;
}

void ConvertToPcm16(const float* in, size_t count, int16_t* out) {
  for (size_t i = 0; i < count; ++i) {
    float v = in[i];
    // Only a NaN differs from itself. It must go before the clamp, whose comparisons would let it
    // through to the integer cast.
    if (!(v == v)) v = 0.0f;
    v = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
    const float scaled = v * 32767.0f;
    // The cast cuts toward zero, so half is added away from zero first: 0.5 gives 16383.5, then
    // 16384.
    out[i] = static_cast<int16_t>(scaled >= 0.0f ? scaled + 0.5f : scaled - 0.5f);
  }
}

}  // namespace tw
