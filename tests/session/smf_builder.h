/*
 * Collects track chunks through chained calls, and build() lays them out behind a header with the
 * fixed-width numbers in big-endian order. track() must come before delta(), bytes() and the calls
 * made from them, since these append to the last chunk. The bytes from between() and the track
 * count stand apart from the chunks and can be set at any time before build(). Chunk lengths are
 * always measured, while the header length and track count can be set to disagree with the
 * content.
 */
#pragma once
// Builds Standard MIDI Files byte by byte for the reader tests.
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tw::test {

class SmfBuilder {
 public:
  SmfBuilder(uint16_t format, uint16_t division, uint32_t headerLength = 6)
      : format_(format), division_(division), headerLength_(headerLength) {}

  // Starts a new track chunk; following calls append to it.
  SmfBuilder& track() {
    tracks_.emplace_back();
    return *this;
  }
  SmfBuilder& delta(uint32_t ticks) {
    uint8_t groups[5];
    int n = 0;
    // Seven-bit groups are collected lowest first and written highest first, with the top bit set
    // on all but the last. 200 gives 0x48 and 0x01, written as 0x81 0x48. The do loop makes 0 one
    // byte, and 32 bits need at most five groups.
    do {
      groups[n++] = ticks & 0x7F;
      ticks >>= 7;
    } while (ticks);
    for (int i = n - 1; i >= 0; --i) cur().push_back(static_cast<uint8_t>(groups[i] | (i ? 0x80 : 0)));
    return *this;
  }
  SmfBuilder& bytes(std::initializer_list<uint8_t> b) {
    cur().insert(cur().end(), b);
    return *this;
  }
  SmfBuilder& event(uint32_t d, std::initializer_list<uint8_t> b) { return delta(d).bytes(b); }
  SmfBuilder& tempo(uint32_t d, uint32_t usPerQuarter) {
    // The tempo takes three bytes, high byte first: 500000 is written as 07 A1 20.
    return delta(d).bytes({0xFF, 0x51, 0x03, static_cast<uint8_t>(usPerQuarter >> 16),
                           static_cast<uint8_t>(usPerQuarter >> 8), static_cast<uint8_t>(usPerQuarter)});
  }
  SmfBuilder& endOfTrack(uint32_t d = 0) { return delta(d).bytes({0xFF, 0x2F, 0x00}); }
  // Raw bytes placed between the header and the first track.
  SmfBuilder& between(std::initializer_list<uint8_t> b) {
    between_.insert(between_.end(), b);
    return *this;
  }
  SmfBuilder& trackCount(uint16_t n) {
    countOverride_ = n;
    hasCountOverride_ = true;
    return *this;
  }

  std::vector<uint8_t> build() const {
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd'};
    be32(out, headerLength_);
    be16(out, format_);
    be16(out, hasCountOverride_ ? countOverride_ : static_cast<uint16_t>(tracks_.size()));
    be16(out, division_);
    // A header length of 8 adds two zero bytes; one below 6 changes only the stated length.
    for (uint32_t i = 6; i < headerLength_; ++i) out.push_back(0);
    out.insert(out.end(), between_.begin(), between_.end());
    for (const auto& t : tracks_) {
      out.insert(out.end(), {'M', 'T', 'r', 'k'});
      be32(out, static_cast<uint32_t>(t.size()));
      out.insert(out.end(), t.begin(), t.end());
    }
    return out;
  }

 private:
  std::vector<uint8_t>& cur() { return tracks_.back(); }
  static void be32(std::vector<uint8_t>& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(v >> s));
  }
  static void be16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
  }
  uint16_t format_;
  uint16_t division_;
  uint32_t headerLength_;
  uint16_t countOverride_ = 0;
  // A separate flag, so that 0 can be forced as a track count too.
  bool hasCountOverride_ = false;
  std::vector<uint8_t> between_;
  std::vector<std::vector<uint8_t>> tracks_;
};

}  // namespace tw::test
