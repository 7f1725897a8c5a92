// Race tests of the MIDI server's hand-offs between threads: the output ring between the core
// thread and the sender, and the output state that other threads read while the core rebuilds
// the outputs. Meant to run under ThreadSanitizer as well as under the address sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/midi_server.h"
#include "support/fake_port_midi.h"

namespace tw {
namespace {

using test::FakePortMidiDevices;
using test::ScopedFakePortMidi;

// The core thread numbers its messages and the test rebuilds each number from the bytes written,
// so a lost, repeated or reordered message shows up at its exact index.
TEST(MidiServerRaceTest, EveryQueuedMessageIsWrittenOnceInOrder) {
  FakePortMidiDevices devices({{"Synth", false, true}});
  ScopedFakePortMidi installed(devices);
  MidiServer server(nullptr);
  ASSERT_TRUE(server.rebuildOutputPorts({{"Synth", true, false, false}}));
  // Drops whatever opening the port wrote, so the recorded writes match the queued messages one to
  // one.
  devices.clearWrites();

  constexpr uint32_t kMessages = 20000;  // several laps of the 4096-entry ring
  std::thread core([&] {
    for (uint32_t i = 0; i < kMessages; ++i) {
      while (server.pendingOutputCount() >= MidiServer::kOutputRingSize - 1) std::this_thread::yield();
      // The number is split into two 7-bit data bytes: 300 becomes 44 and 2, and 44 + 2 x 128
      // gives 300 back.
      server.queueOutputMessage(0x90, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i >> 7) & 0x7F),
                                kMidiRouteTrack);
    }
  });
  core.join();
  // If the sender stalls, the test fails on the write count below instead of hanging.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.pendingOutputCount() != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // An empty ring does not yet mean that the last message was written; stopping the sender does.
  server.stopPolling();
  const std::vector<test::FakeMidiWrite> writes = devices.writes();
  ASSERT_EQ(writes.size(), kMessages);
  for (uint32_t i = 0; i < kMessages; ++i) {
    const uint32_t sequence = static_cast<uint32_t>(Pm_MessageData1(writes[i].message)) |
                              (static_cast<uint32_t>(Pm_MessageData2(writes[i].message)) << 7);
    // Two data bytes hold 14 bits, so the number wraps after 16384 messages.
    ASSERT_EQ(sequence, i & 0x3FFF) << "at " << i;
  }
  EXPECT_EQ(server.midiOutActivityCounter.load(), kMessages);
}

TEST(MidiServerRaceTest, OutputStateReadsStayConsistentWhileTheCoreRebuilds) {
  FakePortMidiDevices devices({{"Synth", false, true}, {"Clock Box", false, true}});
  ScopedFakePortMidi installed(devices);
  MidiServer server(nullptr);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const bool has = server.hasOutput();
      const size_t ports = server.getOutputPorts().size();
      const int32_t active = server.getMidiOutDevice();
      // Only bounds can be checked, since a rebuild may fall between any two of these reads.
      EXPECT_LE(ports, 2u);
      EXPECT_GE(active, -1);
      (void)has;
      reads.fetch_add(1);
    }
  });
  // The last round, 299, is odd and passes an empty list, which is why no output may remain at the
  // end.
  for (int i = 0; i < 300; ++i) {
    server.queueOutputMessage(0xF8, 0, 0, kMidiRouteSync);
    if (i % 2 == 0) {
      server.rebuildOutputPorts({{"Synth", true, false, false}, {"Clock Box", false, true, false}});
    } else {
      server.rebuildOutputPorts({});
    }
  }
  while (reads.load() < 100) std::this_thread::yield();
  // The reader must be joined before `server` goes out of scope, because it still calls into it.
  done.store(true);
  reader.join();
  EXPECT_FALSE(server.hasOutput());
  EXPECT_EQ(devices.openStreams(0, false) + devices.openStreams(1, false), 0);
}

}  // namespace
}  // namespace tw
