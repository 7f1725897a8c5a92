#pragma once
// Helpers shared by the session tests: a private per-test folder (LOCALAPPDATA points into it),
// small binary file writers, MIDI event and clock shorthands.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/midi_event.h"
#include "support/scoped_env.h"
#include "support/test_fixtures.h"

namespace tw::test {

inline MidiEvent Ev(uint8_t status, uint8_t d1, uint8_t d2, uint32_t at) {
  return MidiEvent{status, d1, d2, at};
}

// The steady clock, in microseconds.
inline uint64_t NowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

class SessionTestFolder {
 public:
  SessionTestFolder() : env_("LOCALAPPDATA", (temp_.path() / "appdata").string()) {
    std::filesystem::create_directories(temp_.path() / "appdata");
  }
  std::string file(const std::string& name) const { return (temp_.path() / name).string(); }

 private:
  ScopedTempDir temp_;
  ScopedEnv env_;
};

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void PutLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A canonical 16-bit PCM RIFF WAV file holding the given interleaved samples.
inline std::vector<uint8_t> MakePcm16Wav(int channels, int rate, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> b;
  uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  PutLe(b, 36 + dataBytes, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLe(b, 16, 4);
  PutLe(b, 1, 2);
  PutLe(b, static_cast<uint64_t>(channels), 2);
  PutLe(b, static_cast<uint64_t>(rate), 4);
  PutLe(b, static_cast<uint64_t>(rate * channels * 2), 4);
  PutLe(b, static_cast<uint64_t>(channels * 2), 2);
  PutLe(b, 16, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  PutLe(b, dataBytes, 4);
  for (int16_t s : samples) PutLe(b, static_cast<uint16_t>(s), 2);
  return b;
}

// Offset of the first byte of the "data" chunk's payload of a RIFF file, or 0 when missing.
inline size_t FindWavData(const std::vector<uint8_t>& b, uint32_t* size = nullptr) {
  size_t off = 12;
  while (off + 8 <= b.size()) {
    uint32_t sz = uint32_t(b[off + 4]) | uint32_t(b[off + 5]) << 8 | uint32_t(b[off + 6]) << 16 |
                  uint32_t(b[off + 7]) << 24;
    if (b[off] == 'd' && b[off + 1] == 'a' && b[off + 2] == 't' && b[off + 3] == 'a') {
      if (size) *size = sz;
      return off + 8;
    }
    off += 8 + sz + (sz & 1);
  }
  return 0;
}

}  // namespace tw::test
