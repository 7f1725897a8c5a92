// MidiServer: PortMidi's lifetime across servers, the port rebuilds, the output ring and its
// sender thread over the scripted PortMidi, and the MIDI clock follower.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/midi_device_lookup.h"
#include "engine/midi_server.h"
#include "support/fake_port_midi.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace tw {
namespace {

using test::FakePortMidiDevices;
using test::ScopedFakePortMidi;

// Waits (at most 5 s) until `done` holds; the sender thread writes within about 1 ms.
bool WaitUntil(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    // A timeout returns false, so callers must assert the result.
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

PmMessage Msg(uint8_t status, uint8_t d1, uint8_t d2) { return Pm_Message(status, d1, d2); }

class MidiServerTest : public testing::Test {
 protected:
  // Devices: 0 "Keys" in and out, 1 "Pads" in, 2 "Synth" out, 3 "Clock Box" out, 4 "Broken" out
  // that fails to open.
  MidiServerTest()
      : devices_({{"Keys", true, true},
                  {"Pads", true, false},
                  {"Synth", false, true},
                  {"Clock Box", false, true},
                  {"Broken", false, true, pmHostError}}),
        installed_(devices_) {}

  // Must stay declared before `installed_`, which refers to it: members are built in this order
  // and destroyed in reverse.
  FakePortMidiDevices devices_;
  ScopedFakePortMidi installed_;
};

TEST_F(MidiServerTest, AServerMadeAfterAnotherDiedMeetsAnInitialisedPortMidi) {
  {
    MidiServer first(nullptr);
    {
      MidiServer overlapping(nullptr);  // a second holder keeps PortMidi alive when it goes
    }
    // The inner server has already died, yet PortMidi stays up because `first` still holds it.
    // Only the last holder to go terminates it.
    EXPECT_EQ(devices_.terminateCalls(), 0);
    EXPECT_TRUE(first.rebuildInputPorts({{"Keys", true, false, false}}));
  }
  EXPECT_EQ(devices_.terminateCalls(), 1);
  EXPECT_EQ(devices_.timeStopCalls(), 1);
  EXPECT_FALSE(devices_.initialized());

  MidiServer second(nullptr);
  EXPECT_TRUE(second.rebuildInputPorts({{"Keys", true, false, false}}));
  EXPECT_TRUE(second.rebuildOutputPorts({{"Synth", true, false, false}}));
  // Two initialisations for three servers: the overlapping one joined the running library, and
  // `second` had to start it again.
  EXPECT_EQ(devices_.initializeCalls, 2);
  EXPECT_EQ(devices_.timeStartCalls(), 2);
  EXPECT_EQ(devices_.openStreams(0, true), 1);
  EXPECT_EQ(getPmIndexByName("Synth", false), 2);
  // A server that wrongly assumed PortMidi was still running would be caught here, even if its
  // calls happened to succeed.
  EXPECT_EQ(devices_.callsWhileTerminated(), 0);
}

TEST_F(MidiServerTest, ALookupAfterTheLastServerInitialisesPortMidiAgain) {
  { MidiServer gone(nullptr); }
  // The lookup works with no server alive, so it has to bring PortMidi up by itself.
  EXPECT_EQ(getPmIndexByName("Pads", true), 1);
  EXPECT_EQ(devices_.callsWhileTerminated(), 0);
}

TEST_F(MidiServerTest, InputRebuildOpensTheRoutedDevicesAndSetsRolesAndTheActiveInput) {
  // The result is false as soon as one entry cannot be opened, but the others still open: with
  // "Nope" missing, "Pads" becomes active as device 1. The active id is the device of the first
  // opened port with the track role, not of the first entry, and -1 without one.
  struct Case {
    const char* what;
    std::vector<MidiRoutingEntry> routing;
    bool ok;
    int activeId;
    size_t ports;
    uint8_t track, sync, remote;
  } cases[] = {
      {"empty list", {}, true, -1, 0, 0, 0, 0},
      {"first track port is active", {{"Pads", false, true, false}, {"Keys", true, false, true}}, true, 0, 2, 1, 1, 1},
      {"entry without a role is skipped", {{"Keys", false, false, false}}, true, -1, 0, 0, 0, 0},
      {"missing device", {{"Nope", true, false, false}, {"Pads", true, false, false}}, false, 1, 1, 1, 0, 0},
      {"an output-only name is not an input", {{"Synth", true, false, false}}, false, -1, 0, 0, 0, 0},
      {"empty name", {{"", true, false, false}}, false, -1, 0, 0, 0, 0},
      {"a name twice opens twice", {{"Keys", true, false, false}, {"Keys", false, true, false}}, true, 0, 2, 1, 1, 0},
  };
  // One server runs through all the cases, so each rebuild must fully replace the ports and roles
  // of the one before.
  MidiServer server(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(server.rebuildInputPorts(c.routing), c.ok);
    EXPECT_EQ(server.getMidiInDevice(), c.activeId);
    EXPECT_EQ(server.getInputPorts().size(), c.ports);
    EXPECT_EQ(server.inputTrack.load(), c.track);
    EXPECT_EQ(server.inputSync.load(), c.sync);
    EXPECT_EQ(server.inputRemote.load(), c.remote);
    // The stream pointer and the active id must agree: a stream is set exactly when there is an
    // active device.
    EXPECT_EQ(server.activeInputStream.load() != nullptr, c.activeId >= 0);
  }
  // The last case left "Keys" open twice, so both streams have to be closed for the count to reach
  // 0.
  server.rebuildInputPorts({});
  EXPECT_EQ(devices_.openStreams(0, true) + devices_.openStreams(1, true), 0);  // every old port closed
}

TEST_F(MidiServerTest, MissingAndFailingDevicesAreLoggedAndTheRestStillOpens) {
  test::ScopedTempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  test::LogCapture log;
  MidiServer server(nullptr);
  // The one device that works comes last, so the rebuild must carry on past a failed open and an
  // unknown name.
  EXPECT_FALSE(server.rebuildOutputPorts({{"Broken", true, false, false}, {"Gone", true, false, false},
                                          {"Synth", false, true, false}}));
  EXPECT_EQ(server.getOutputPorts().size(), 1u);
  EXPECT_EQ(server.getMidiOutDevice(), -1);  // the one open port has no track role
  // hasOutput counts any open port, even when no active track output exists.
  EXPECT_TRUE(server.hasOutput());
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[MIDI][ROUTING] Failed to open output device 'Broken' error="), std::string::npos);
  EXPECT_NE(text.find("[MIDI][ROUTING] Output device not found: 'Gone'"), std::string::npos);
}

TEST(MidiServerInitTest, WithoutPortMidiEveryRoutedDeviceIsMissing) {
  FakePortMidiDevices devices({{"Keys", true, true}});
  // Set before the server is constructed, so its very first attempt to initialise PortMidi fails.
  devices.initResult = pmHostError;
  ScopedFakePortMidi installed(devices);
  MidiServer server(nullptr);
  EXPECT_FALSE(server.rebuildInputPorts({{"Keys", true, false, false}}));
  EXPECT_FALSE(server.rebuildOutputPorts({{"Keys", true, false, false}}));
  // An empty list asks for no device and therefore succeeds even without PortMidi.
  EXPECT_TRUE(server.rebuildInputPorts({}));
  EXPECT_TRUE(server.rebuildOutputPorts({}));
  EXPECT_EQ(devices.opens(0, true) + devices.opens(0, false), 0);
}

TEST_F(MidiServerTest, OutputRebuildSilencesTrackOutputsDropsTheQueueAndClosesThem) {
  MidiServer server(nullptr);
  ASSERT_TRUE(server.rebuildOutputPorts({{"Keys", true, false, false}, {"Clock Box", false, true, false}}));
  ASSERT_TRUE(server.hasOutput());
  server.stopPolling();  // the queued messages wait in the ring
  // None of these ten notes may reach a device: the rebuild has to discard them, as the exact
  // write count below proves.
  for (int i = 0; i < 10; ++i) server.queueOutputMessage(0x90, 61, 100, kMidiRouteTrack);
  devices_.clearWrites();

  EXPECT_TRUE(server.rebuildOutputPorts({}));
  const std::vector<test::FakeMidiWrite> writes = devices_.writes();
  // Two messages on each of the 16 channels.
  ASSERT_EQ(writes.size(), 32u);  // only the track output, never the clock-only one
  for (uint32_t ch = 0; ch < 16; ++ch) {
    EXPECT_EQ(writes[2 * ch].deviceId, 0);
    // For each channel, controller 123 (all notes off) comes first and then 120 (all sound off),
    // which also cuts notes that are still ringing out.
    EXPECT_EQ(writes[2 * ch].message, Msg(static_cast<uint8_t>(0xB0 | ch), 123, 0));
    EXPECT_EQ(writes[2 * ch + 1].message, Msg(static_cast<uint8_t>(0xB0 | ch), 120, 0));
  }
  EXPECT_EQ(server.pendingOutputCount(), 0u);
  EXPECT_FALSE(server.hasOutput());
  EXPECT_EQ(server.getMidiOutDevice(), -1);
  EXPECT_EQ(devices_.openStreams(0, false) + devices_.openStreams(3, false), 0);
  EXPECT_FALSE(server.isPolling());  // it was stopped before the rebuild and stays so
}

TEST_F(MidiServerTest, OneNameInBothDirectionsOpensOncePerDirection) {
  MidiServer server(nullptr);
  EXPECT_TRUE(server.rebuildInputPorts({{"Keys", true, false, false}}));
  EXPECT_TRUE(server.rebuildOutputPorts({{"Keys", true, false, false}}));
  EXPECT_EQ(devices_.openStreams(0, true), 1);
  EXPECT_EQ(devices_.openStreams(0, false), 1);
  EXPECT_TRUE(server.isPolling());  // the output rebuild restarted the sender
}

TEST_F(MidiServerTest, TheRingHolds4095MessagesAndDropsTheNext) {
  MidiServer server(nullptr);
  // With the sender stopped, nothing drains the ring, and the test itself may act as its only
  // consumer when it pops below.
  server.stopPolling();
  // Queues 4096 messages. One cell always stays free, so that a full ring can be told from an
  // empty one, and the last message finds no room.
  for (uint32_t i = 0; i < MidiServer::kOutputRingSize; ++i) {
    server.queueOutputMessage(0x90, static_cast<uint8_t>(i & 0x7F), 1, kMidiRouteTrack);
  }
  EXPECT_EQ(server.pendingOutputCount(), MidiServer::kOutputRingSize - 1);
  MidiOutputEntry e;
  ASSERT_TRUE(server.popOutputMessage(e));
  // The oldest message is still in front, so an overflow drops the newcomer and not what was
  // already queued.
  EXPECT_EQ(e.message, Msg(0x90, 0, 1));
  EXPECT_EQ(e.routeMask, kMidiRouteTrack);
  server.queueOutputMessage(0x80, 5, 0, kMidiRouteSync);  // one free cell again
  EXPECT_EQ(server.pendingOutputCount(), MidiServer::kOutputRingSize - 1);
}

// The mask is a set of role bits: 1 for track, 2 for sync and 4 for remote. A port gets the
// message when it has any of them. Sync messages alone show a fallback here: with no sync port
// they go to the active track output, and with no such output they are dropped.
TEST_F(MidiServerTest, TheSenderWritesEachMessageToThePortsOfItsRoles) {
  struct Case {
    const char* what;
    std::vector<MidiRoutingEntry> outputs;
    uint8_t mask;
    std::vector<int> devices;  // written to, in order
  } cases[] = {
      {"track message to the track port", {{"Keys", true, false, false}, {"Clock Box", false, true, false}}, 1, {0}},
      {"clock to the sync port", {{"Keys", true, false, false}, {"Clock Box", false, true, false}}, 2, {3}},
      {"clock without a sync port goes to the active output", {{"Keys", true, false, false}}, 2, {0}},
      {"clock without any track output is dropped", {{"Synth", false, false, true}}, 2, {}},
      {"a mask matching two ports writes both", {{"Keys", true, false, false}, {"Synth", false, true, false}}, 3, {0, 2}},
      {"remote role", {{"Keys", true, false, false}, {"Synth", false, false, true}}, 4, {2}},
  };
  MidiServer server(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(server.rebuildOutputPorts(c.outputs));
    devices_.clearWrites();
    // The counter keeps growing from case to case, so only the difference is compared.
    const uint64_t before = server.midiOutActivityCounter.load();
    server.queueOutputMessage(0xF8, 0, 0, c.mask);
    server.queueOutputMessage(0x90, 64, 90, kMidiRouteTrack);  // a marker behind it
    ASSERT_TRUE(WaitUntil([&] { return server.pendingOutputCount() == 0; }));
    server.stopPolling();  // every taken message is written once the sender has stopped
    std::vector<int> written;
    // Filters out the marker note, which goes to the track output and would otherwise mix with the
    // devices under test.
    for (const test::FakeMidiWrite& w : devices_.writes()) {
      if (w.message == Msg(0xF8, 0, 0)) written.push_back(w.deviceId);
    }
    EXPECT_EQ(written, c.devices);
    const uint64_t counted = server.midiOutActivityCounter.load() - before;
    const bool markerWritten = server.getMidiOutDevice() >= 0;  // some output has the track role
    // The counter counts messages, not port writes: mask 3 reaches two devices but adds 1, and the
    // marker adds another, giving 2. In the case without a track output neither message is
    // written, so the sum is 0.
    EXPECT_EQ(counted, (c.devices.empty() ? 0u : 1u) + (markerWritten ? 1u : 0u));
    // A rebuild leaves a stopped sender stopped. Without this restart the next case would queue
    // its messages and time out waiting for an empty ring.
    server.startPolling();
  }
}

// ---- Clock follower ----

constexpr int32_t kPortA = 3;
constexpr int32_t kPortB = 7;

// Timing clocks every `intervalUs` from `start`; returns the time of the last one.
int64_t Ticks(MidiServer& s, int32_t port, int64_t start, int64_t intervalUs, int count) {
  // The times are passed in and not read from a clock, so the tests need no sleeping. A count of 0
  // sends nothing and returns `start`.
  int64_t t = start;
  for (int i = 0; i < count; ++i) {
    t = start + i * intervalUs;
    s.handleClockMessage(port, 0xF8, t);
  }
  return t;
}

TEST_F(MidiServerTest, ClockTempoIsSmoothedFromTickSpacing) {
  // There are 24 clocks per quarter note, so tempo = 60000000 / (24 x interval): 20833 us is 120
  // and 17857 us is 140. Each estimate enters with a weight of 0.15 against the current tempo,
  // which starts at 120. That gives 0.85 x 120 + 0.15 x 140 = 123, and 117 for an interval at 100.
  // An interval of 2000 us would mean 1250 and is ignored.
  struct Case {
    const char* what;
    std::vector<int64_t> intervals;  // between consecutive ticks
    double bpm;
    double tolerance;
  } cases[] = {
      {"a first interval of 120 after the start value", {20833}, 120.0, 0.01},
      {"120 then one interval at 140", {20833, 17857}, 123.0, 0.01},
      {"the start value takes part: 100 gives 117", {25000}, 117.0, 1e-9},
      {"an interval longer than 2.5 s leaves the tempo", {2600000}, 120.0, 1e-9},
      {"an interval shorter than the 999 limit leaves the tempo", {2000}, 120.0, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MidiServer s(nullptr);
    int64_t t = 1000000;
    // The first tick has no predecessor and gives no interval, hence the +1 in the tick count
    // below.
    s.handleClockMessage(kPortA, 0xF8, t);
    for (int64_t interval : c.intervals) {
      t += interval;
      s.handleClockMessage(kPortA, 0xF8, t);
    }
    EXPECT_NEAR(s.clockBpm.load(), c.bpm, c.tolerance);
    // An interval rejected for the tempo still counts as a tick, so the position keeps moving.
    EXPECT_EQ(s.clockTickCount.load(), static_cast<int64_t>(c.intervals.size() + 1));
  }
}

TEST_F(MidiServerTest, ASecondPortTakesTheClockOnlyAfterTheFirstWentStale) {
  MidiServer s(nullptr);
  const int64_t last = Ticks(s, kPortA, 1000000, 20833, 10);
  // An ignored tick neither counts nor prolongs the ownership of port A, whose window keeps
  // running from its own last tick.
  s.handleClockMessage(kPortB, 0xF8, last + 10000);  // ignored: A is live
  EXPECT_EQ(s.clockSourcePort.load(), kPortA);
  EXPECT_EQ(s.clockTickCount.load(), 10);
  s.handleClockMessage(kPortB, 0xF8, last + 500000);  // exactly the window: A still owns it
  EXPECT_EQ(s.clockSourcePort.load(), kPortA);
  const double bpm = s.clockBpm.load();
  // One microsecond past the 500000 us window is enough for the takeover.
  s.handleClockMessage(kPortB, 0xF8, last + 500001);
  EXPECT_EQ(s.clockSourcePort.load(), kPortB);
  EXPECT_EQ(s.clockTickCount.load(), 1);  // the takeover tick is the first
  EXPECT_EQ(s.clockLastTickUs.load(), last + 500001);
  EXPECT_DOUBLE_EQ(s.clockBpm.load(), bpm);  // and gives no estimate
}

TEST_F(MidiServerTest, ClockPositionAliveWindowAndTransportMessages) {
  MidiServer s(nullptr);
  s.handleClockMessage(kPortA, 0xFA, 1000000);
  EXPECT_TRUE(s.clockRunning.load());
  // A bar is 96 clocks, four quarters of 24, so 48 ticks after Start give 0.5.
  const int64_t last = Ticks(s, kPortA, 1000000 + 20833, 20833, 48);  // half a bar at 120
  EXPECT_NEAR(s.clockPositionInBars(last), 0.5, 1e-9);
  // Between ticks the position is extrapolated from the tempo: at 120 a bar lasts 2 s, so 250 ms
  // add 0.125.
  EXPECT_NEAR(s.clockPositionInBars(last + 250000), 0.625, 0.001);  // an eighth of a bar later
  EXPECT_TRUE(s.isClockAlive(last + 500000, 500000));
  EXPECT_FALSE(s.isClockAlive(last + 500001, 500000));
  // A time before the last tick does not count as alive either, so a negative age must not pass as
  // a small one.
  EXPECT_FALSE(s.isClockAlive(last - 1, 500000));

  s.handleClockMessage(kPortA, 0xFC, last + 1000);
  EXPECT_FALSE(s.clockRunning.load());
  EXPECT_EQ(s.clockTickCount.load(), 48);  // Stop keeps the position
  s.handleClockMessage(kPortA, 0xFB, last + 2000);
  EXPECT_TRUE(s.clockRunning.load());
  EXPECT_EQ(s.clockTickCount.load(), 48);  // so does Continue
  s.handleClockMessage(kPortA, 0xFA, last + 3000);
  EXPECT_NEAR(s.clockPositionInBars(last + 3000), 0.0, 1e-12);  // Start rewinds
}

TEST_F(MidiServerTest, EdgesAreTakenOncePerChangeAndLossIsReportedOnce) {
  MidiServer s(nullptr);
  // A fresh server has no edge waiting.
  EXPECT_FALSE(s.takeStartEdge());
  s.handleClockMessage(kPortA, 0xFA, 1000);
  s.handleClockMessage(kPortA, 0xFA, 2000);
  EXPECT_TRUE(s.takeStartEdge());  // two Starts between takes give one edge
  EXPECT_FALSE(s.takeStartEdge());
  s.handleClockMessage(kPortA, 0xFB, 3000);
  // Start and Continue leave the Stop edge alone: each transport message raises only its own.
  EXPECT_FALSE(s.takeStopEdge());
  EXPECT_TRUE(s.takeContinueEdge());

  // This is a latch, not a measurement: it answers true once, although messages have just arrived.
  // Whether the clock is really gone has to be decided with isClockAlive.
  EXPECT_TRUE(s.takeClockLost());
  EXPECT_FALSE(s.takeClockLost());
  s.handleClockMessage(kPortA, 0xF8, 4000);
  EXPECT_FALSE(s.takeClockLost());  // a timing clock does not re-arm it
  s.handleClockMessage(kPortA, 0xFC, 5000);
  EXPECT_TRUE(s.takeStopEdge());
  EXPECT_TRUE(s.takeClockLost());  // a transport message does
}

// What was already taken must be remembered per server. If that memory were shared, the first
// Start of `later` would look like the one `earlier` had consumed and would be lost.
TEST_F(MidiServerTest, ANewServersFirstStartIsAnEdgeAfterAnEarlierServerTookOne) {
  {
    MidiServer earlier(nullptr);
    earlier.handleClockMessage(kPortA, 0xFA, 1000);
    EXPECT_TRUE(earlier.takeStartEdge());
  }
  MidiServer later(nullptr);
  later.handleClockMessage(kPortA, 0xFA, 1000);
  EXPECT_TRUE(later.takeStartEdge());
}

TEST_F(MidiServerTest, ClosingTheInputsResetsTheFollowerButKeepsTheTempo) {
  MidiServer s(nullptr);
  ASSERT_TRUE(s.rebuildInputPorts({{"Keys", false, true, false}}));
  s.handleClockMessage(0, 0xFA, 1000);
  // Intervals of 25000 us mean 100, which pulls the tempo away from its start value. The assertion
  // below makes sure of that, since a tempo reset to 120 could not otherwise be told from one that
  // was kept.
  Ticks(s, 0, 1000 + 25000, 25000, 4);
  const double bpm = s.clockBpm.load();
  ASSERT_NE(bpm, 120.0);
  // Uses up the loss report, so the second take after the rebuild succeeds only if the reset has
  // armed it again.
  ASSERT_TRUE(s.takeClockLost());
  // The new list has no "Keys", so the port that was driving the clock is closed.
  s.rebuildInputPorts({{"Pads", true, false, false}});
  EXPECT_EQ(s.clockSourcePort.load(), -1);
  EXPECT_FALSE(s.clockRunning.load());
  EXPECT_EQ(s.clockTickCount.load(), 0);
  EXPECT_EQ(s.clockLastTickUs.load(), 0);
  EXPECT_TRUE(s.takeClockLost());
  EXPECT_DOUBLE_EQ(s.clockBpm.load(), bpm);
}

}  // namespace
}  // namespace tw
