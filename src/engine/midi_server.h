#pragma once
// The session's MIDI port server. This is the least the session model needs: the 4096-entry
// output ring (one producer, the core thread; one consumer, the output sender) and the output
// state flags that tracks read.
#include <array>
#include <atomic>
#include <cstdint>

namespace tw {

class Song;

struct MidiOutputEntry {
  uint8_t status = 0;
  uint8_t data1 = 0;
  uint8_t data2 = 0;
  uint8_t tag = 0;  // the low 8 bits of the poster's tag
};

class MidiServer {
 public:
  static constexpr uint32_t kOutputRingSize = 4096;

  explicit MidiServer(Song* song);
  MidiServer(const MidiServer&) = delete;
  MidiServer& operator=(const MidiServer&) = delete;

  // Appends one message; dropped (false) when the ring is full. Core thread (single producer).
  bool queueOutputMessage(uint8_t status, uint8_t data1, uint8_t data2, int32_t tag);
  // Takes the oldest message; false when empty. Output sender thread (single consumer).
  bool popOutputMessage(MidiOutputEntry& out);
  // Messages waiting in the ring. Any thread.
  uint32_t pendingOutputCount() const;

  Song* song() const { return song_; }

  // Whether an output stream or port exists. Any thread, without the mutex.
  bool hasOutput() const { return false; }

  // Role summaries of the open ports, written by the rebuilds; acquire loads elsewhere.
  std::atomic<uint8_t> inputTrack{1};
  std::atomic<uint8_t> inputRemote{1};
  std::atomic<uint8_t> inputSync{0};
  std::atomic<uint8_t> outputTrack{1};
  std::atomic<uint8_t> outputRemote{0};
  std::atomic<uint8_t> outputSync{0};

  // Read by the tracks: an output is open, and output is enabled.
  std::atomic<bool> outputOpen{false};
  std::atomic<bool> outputEnabled{true};

 private:
  Song* song_ = nullptr;
  std::array<MidiOutputEntry, kOutputRingSize> ring_{};
  std::atomic<uint32_t> writeIndex_{0};
  std::atomic<uint32_t> readIndex_{0};
};

}  // namespace tw
