#include "engine/midi_server.h"

namespace tw {

MidiServer::MidiServer(Song* song) : song_(song) {}

bool MidiServer::queueOutputMessage(uint8_t status, uint8_t data1, uint8_t data2, int32_t tag) {
  const uint32_t write = writeIndex_.load(std::memory_order_relaxed);
  const uint32_t next = (write + 1) % kOutputRingSize;
  if (next == readIndex_.load(std::memory_order_acquire)) return false;
  ring_[write] = MidiOutputEntry{status, data1, data2, static_cast<uint8_t>(tag & 0xFF)};
  writeIndex_.store(next, std::memory_order_release);
  return true;
}

bool MidiServer::popOutputMessage(MidiOutputEntry& out) {
  const uint32_t read = readIndex_.load(std::memory_order_relaxed);
  if (read == writeIndex_.load(std::memory_order_acquire)) return false;
  out = ring_[read];
  readIndex_.store((read + 1) % kOutputRingSize, std::memory_order_release);
  return true;
}

uint32_t MidiServer::pendingOutputCount() const {
  const uint32_t write = writeIndex_.load(std::memory_order_acquire);
  const uint32_t read = readIndex_.load(std::memory_order_acquire);
  return (write + kOutputRingSize - read) % kOutputRingSize;
}

}  // namespace tw
