// MIDI input in the engine block over the scripted PortMidi and small fakes of the song and its
// tracks: BPM note, MIDI learn, mappings, the control ring, the block's event list and
// offsets, the choice of the tracks that receive it, and the clock follower's transport posts.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio_server.h"
#include "engine/engine_bus_hooks.h"
#include "engine/metro.h"
#include "engine/midi_device_lookup.h"
#include "engine/midi_server.h"
#include "support/fake_engine_session.h"
#include "support/fake_port_midi.h"

namespace tw {
namespace {

using test::FakePortMidiDevices;
using test::MidiIn;
using test::ScopedFakePortMidi;

using test::FakeEngineSong;

// A MIDI track listening to every device.
class FakeTrack final : public test::FakeEngineTrack {
 public:
  explicit FakeTrack(int id) : test::FakeEngineTrack(id, 2, 16) { type = 1; }
};

// An arbitrary block time in microseconds, which makes every expected time independent of the real
// clock.
constexpr int64_t kNow = 5000000;

// Devices 0 "Keys" (track), 1 "Remote" (remote only), 2 "Both" (track, remote and sync).
class MidiInputTest : public testing::Test {
 protected:
  // The fake devices are installed before the MidiServer is made, so the server only meets the
  // scripted ones. Members are destroyed in reverse order: song_, which holds a plain pointer to
  // the server, goes first, then the server, then the fake it reads from.
  MidiInputTest()
      : devices_({{"Keys", true, false}, {"Remote", true, false}, {"Both", true, false}}), installed_(devices_) {
    server_ = std::make_unique<MidiServer>(nullptr);
    song_.midiServer = server_.get();
    // With 48000 Hz and 256 frames one millisecond is 48 samples and the last offset in a block is
    // 255.
    audio_.sampleRate.store(48000.0);
    audio_.framesPerBuffer.store(256);
  }

  void Route(std::vector<MidiRoutingEntry> routing) { ASSERT_TRUE(server_->rebuildInputPorts(routing)); }
  void RouteAll() {
    // The three flags of an entry are track, sync and remote, in that order.
    Route({{"Keys", true, false, false}, {"Remote", false, false, true}, {"Both", true, true, true}});
  }
  // Runs the MIDI part of one engine block. The engine takes nanoseconds, hence the factor 1000.
  void Block(int64_t nowMicros = kNow) { audio_.processBlockMidiInput(song_, nowMicros * 1000); }
  // The remote messages of the last block as {status, data1, data2, port}.
  std::vector<std::vector<int>> Remote() const {
    std::vector<std::vector<int>> out;
    // No block has handed anything to the song yet, so back() would have no element to return.
    if (song_.remoteBlocks.empty()) return out;
    for (const MidiRemoteMessage& m : song_.remoteBlocks.back()) out.push_back({m.status, m.data1, m.data2, m.port});
    return out;
  }
  std::vector<MidiInputEvent> Events() const {
    // The event list is a fixed array; only its first blockMidiEventCount entries belong to the
    // last block.
    return {audio_.blockMidiEvents.begin(), audio_.blockMidiEvents.begin() + audio_.blockMidiEventCount};
  }

  FakePortMidiDevices devices_;
  ScopedFakePortMidi installed_;
  std::unique_ptr<MidiServer> server_;
  FakeEngineSong song_;
  AudioServer audio_;
};

TEST_F(MidiInputTest, BpmNoteSetsTheTempoFromTheHeldNote) {
  Route({{"Keys", true, false, false}});
  // Mode 1 (on), root note 60, channel -1 for any channel, base tempo 120. The tempo is base *
  // 2^((note - 60) / 12): note 72 gives 240, note 48 gives 60 and note 0, five octaves down, gives
  // 120 / 32 = 3.75.
  song_.bpmNote = EngineBpmNoteSettings{1, 60, -1, 120.0};
  struct Step {
    uint8_t status, note, velocity;
    double bpm;
    int held;
  } steps[] = {
      {0x90, 72, 100, 240.0, 72},
      {0x90, 48, 100, 240.0, 72},  // a second note while 72 is held changes nothing
      {0x80, 48, 0, 240.0, 72},    // releasing another note keeps the held one
      {0x90, 72, 0, 240.0, -1},    // velocity 0 releases
      {0x90, 67, 100, 120.0 * std::pow(2.0, 7.0 / 12.0), 67},
      {0x80, 67, 0, 120.0 * std::pow(2.0, 7.0 / 12.0), -1},
      {0x90, 48, 1, 60.0, 48},
      {0x80, 48, 0, 60.0, -1},
      {0x90, 0, 1, 3.75, 0},
  };
  // The steps build on each other: the held note and tempo left by one step are the starting point
  // of the next, so their order matters.
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "status " << int(s.status) << " note " << int(s.note));
    devices_.queueInput(0, {MidiIn(s.status, s.note, s.velocity)});
    Block();
    EXPECT_NEAR(song_.bpm, s.bpm, 1e-9);
    EXPECT_EQ(song_.heldBpmNote, s.held);
    EXPECT_TRUE(Events().empty());  // a BPM note goes no further
  }
  EXPECT_NEAR(song_.bpm, 3.75, 1e-12);
}

// Note 72 lies an octave above root 60 and doubles the base. Without a usable base the current 100
// doubles to 200. In the clamping case the root is 0, so 500 * 2^6 = 32000 is cut to 999. The
// channel setting counts from 0: status 0x91 matches channel 1.
TEST_F(MidiInputTest, BpmNoteRespectsChannelModeLearnAndUsesTheTempoWithoutABase) {
  Route({{"Keys", true, false, false}});
  struct Case {
    const char* what;
    EngineBpmNoteSettings settings;
    bool learn;
    uint8_t status;
    double bpm;  // after note 72
  } cases[] = {
      {"mode 0 is off", {0, 60, -1, 120.0}, false, 0x90, 100.0},
      {"another channel", {1, 60, 2, 120.0}, false, 0x91, 100.0},
      {"its channel", {1, 60, 1, 120.0}, false, 0x91, 240.0},
      {"learn active", {1, 60, -1, 120.0}, true, 0x90, 100.0},
      {"no stored base: the current tempo", {1, 60, -1, 0.0}, false, 0x90, 200.0},
      {"a NaN base: the current tempo", {1, 60, -1, std::nan("")}, false, 0x90, 200.0},
      {"clamped to 999", {1, 0, -1, 500.0}, false, 0x90, 999.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Unlike the steps of the test above, the cases are independent, so tempo and held note are
    // set back each time.
    song_.bpm = 100.0;
    song_.heldBpmNote = -1;
    song_.bpmNote = c.settings;
    song_.learnActive = c.learn;
    devices_.queueInput(0, {MidiIn(c.status, 72, 100)});
    Block();
    EXPECT_NEAR(song_.bpm, c.bpm, 1e-9);
    // A note that set the tempo is consumed; one that was ignored goes on as an ordinary track
    // event. An unchanged tempo of 100 tells the two apart, because no consuming case ends at 100.
    EXPECT_EQ(Events().size(), c.bpm == 100.0 ? 1u : 0u);
  }
}

TEST_F(MidiInputTest, RemotePortsHandTheirMessagesToTheSongInOrderWithTheirTimes) {
  RouteAll();
  devices_.queueInput(0, {MidiIn(0x90, 60, 1, 40)});  // not remote
  devices_.queueInput(1, {MidiIn(0x92, 60, 90, 10), MidiIn(0xE1, 0, 64, 12), MidiIn(0xC1, 5, 0, 13),
                          MidiIn(0xF8, 0, 0, 15)});
  devices_.queueInput(2, {MidiIn(0xB2, 62, 3, 50), MidiIn(0x82, 61, 0, 52)});
  Block();
  // Every kind of message of a remote port goes on, clock and program change included: learn and
  // the legacy road decide what they mean.
  EXPECT_EQ(Remote(), (std::vector<std::vector<int>>{{0x92, 60, 90, 1}, {0xE1, 0, 64, 1}, {0xC1, 5, 0, 1},
                                                     {0xF8, 0, 0, 1}, {0xB2, 62, 3, 2}, {0x82, 61, 0, 2}}));
  const std::vector<MidiRemoteMessage>& block = song_.remoteBlocks.back();
  // A message's time is the block time plus its distance from the smallest timestamp of its own
  // port's read, in microseconds. Port 1 read 10, 12, 13 and 15 ms, which gives 0, 2000, 3000 and
  // 5000; port 2 starts afresh at 50, so its 52 becomes 2000.
  const uint64_t want[] = {kNow, kNow + 2000, kNow + 3000, kNow + 5000, kNow, kNow + 2000};
  for (size_t i = 0; i < block.size(); ++i) EXPECT_EQ(block[i].timeMicros, want[i]) << i;
  EXPECT_EQ(song_.remoteBlockTimes.back(), kNow * 1000);
  // The counter covers all ports, not just the remote ones: 1 + 4 + 2 messages.
  EXPECT_EQ(server_->midiInActivityCounter.load(), 7u);
}

TEST_F(MidiInputTest, ABlockWithoutRemoteMessagesStillRunsTheMappingWork) {
  Route({{"Keys", true, false, false}});
  Block();
  Block(kNow + 1000);
  ASSERT_EQ(song_.remoteBlocks.size(), 2u);  // the timers and gesture timeouts run every block
  EXPECT_TRUE(song_.remoteBlocks[1].empty());
  EXPECT_EQ(song_.remoteBlockTimes[1], (kNow + 1000) * 1000);
}

TEST_F(MidiInputTest, ThePedalCaptureCopiesNotesAndControllersOfEveryPort) {
  RouteAll();
  // Pitch bend (0xE0) and program change (0xC1) are mixed in to show that the capture leaves them
  // out, while notes on, notes off and controllers pass.
  devices_.queueInput(0, {MidiIn(0x90, 60, 1), MidiIn(0xE0, 0, 64)});
  devices_.queueInput(1, {MidiIn(0xB1, 64, 127), MidiIn(0xC1, 5, 0)});
  Block();
  EXPECT_TRUE(song_.pedalEvents.empty());  // not subscribed
  song_.pedalCapture = true;
  devices_.queueInput(0, {MidiIn(0x90, 60, 1), MidiIn(0xE0, 0, 64)});
  // Port 1 is remote only, and its messages are captured all the same.
  devices_.queueInput(1, {MidiIn(0xB1, 64, 127), MidiIn(0xC1, 5, 0), MidiIn(0x81, 60, 0)});
  Block();
  EXPECT_EQ(song_.pedalEvents, (std::vector<std::vector<int>>{{0x90, 60, 1}, {0xB1, 64, 127}, {0x81, 60, 0}}));
}

TEST_F(MidiInputTest, RemoteMessagesBeyondTheBlockCapacityAreCounted) {
  std::vector<MidiRoutingEntry> routing;
  // One port reads at most 32 messages per block, too few to fill the remote list. Nine routes to
  // the same device allow 9 * 32 = 288.
  for (int i = 0; i < 9; ++i) routing.push_back({"Remote", false, false, true});
  Route(routing);
  // The modulo keeps the note number within the 0 to 127 a MIDI data byte can hold.
  for (int i = 0; i < 32 * 9; ++i) devices_.queueInput(1, {MidiIn(0x91, static_cast<uint8_t>(i % 128), 1)});
  Block();
  EXPECT_EQ(song_.remoteBlocks.back().size(), AudioServer::kBlockRemoteMidiCapacity);
  // Messages that did not fit are dropped but counted, so stored and overflowed add up to the 288
  // read.
  EXPECT_EQ(audio_.blockRemoteMidiOverflow.load(), 32u * 9 - AudioServer::kBlockRemoteMidiCapacity);
}

TEST_F(MidiInputTest, TrackEventsKeepArrivalOrderAndGetSampleOffsets) {
  RouteAll();
  // 48 samples per millisecond, 256 frames: offsets from the smallest timestamp of each read.
  devices_.queueInput(0, {MidiIn(0x90, 60, 1, 103), MidiIn(0x90, 61, 1, 100), MidiIn(0x90, 62, 1, 110)});
  devices_.queueInput(1, {MidiIn(0x90, 63, 1, 0)});  // remote only: no track event
  // This port counts from its own smallest timestamp, 50, so the note at 52 gets 2 * 48 = 96.
  devices_.queueInput(2, {MidiIn(0xFA, 0, 0, 50), MidiIn(0x80, 64, 0, 52)});
  Block();
  const std::vector<MidiInputEvent> events = Events();
  ASSERT_EQ(events.size(), 5u);
  const struct {
    uint8_t status, data1;
    uint32_t offset;
    int16_t port;
  } want[] = {{0x90, 60, 144, 0}, {0x90, 61, 0, 0}, {0x90, 62, 255, 0}, {0xFA, 0, 0, 2}, {0x80, 64, 96, 2}};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].status, want[i].status);
    EXPECT_EQ(events[i].data1, want[i].data1);
    EXPECT_EQ(events[i].offset, want[i].offset);
    EXPECT_EQ(events[i].port, want[i].port);
  }
  EXPECT_EQ(server_->clockStartCount.load(), 1);  // the sync port fed the follower
}

TEST_F(MidiInputTest, ReadsAtMost32PerPortAnd128TrackEventsPerBlock) {
  Route({{"Keys", true, false, false}, {"Both", true, false, true}, {"Remote", true, false, false}});
  // 40 messages for each of three ports: the first block takes 32 from each, 96 in all, and the
  // second the remaining 8 from each, 24 in all.
  for (int i = 0; i < 40; ++i) {
    for (int d = 0; d < 3; ++d) devices_.queueInput(d, {MidiIn(0x90, static_cast<uint8_t>(i), 1)});
  }
  Block();
  EXPECT_EQ(audio_.blockMidiEventCount, 96u);  // 32 from each port
  EXPECT_EQ(server_->midiInActivityCounter.load(), 96u);
  Block();
  EXPECT_EQ(audio_.blockMidiEventCount, 24u);  // the rest waited in PortMidi

  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 32; ++i) devices_.queueInput(d, {MidiIn(0x90, 1, 1)});
  }
  // One port now has 33 messages and another 64. The first block takes 32 from every port, so the
  // second finds 1 and 32, together 33: a busy port gets no more than its share even when others
  // have little to read.
  devices_.queueInput(0, {MidiIn(0x90, 1, 1)});
  for (int i = 0; i < 32; ++i) devices_.queueInput(1, {MidiIn(0x90, 1, 1)});
  Block();
  Block();
  EXPECT_EQ(audio_.blockMidiEventCount, 33u);
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 32; ++i) devices_.queueInput(d, {MidiIn(0x90, 1, 1)});
  }
  Route({{"Keys", true, false, false}, {"Both", true, false, true}, {"Remote", true, false, false},
         {"Keys", true, false, false}, {"Remote", true, false, false}});
  for (int i = 0; i < 32; ++i) devices_.queueInput(0, {MidiIn(0x90, 1, 1)});
  // Together with the 96 messages queued before the new routing, 128 were queued, and the block's
  // list has to end up exactly full.
  Block();
  EXPECT_EQ(audio_.blockMidiEventCount, AudioServer::kBlockMidiEventCapacity);
}

TEST_F(MidiInputTest, AFailingPollSkipsThePortForTheBlock) {
  RouteAll();
  devices_.setPollError(0, pmHostError);
  devices_.queueInput(0, {MidiIn(0x90, 60, 1)});
  devices_.queueInput(2, {MidiIn(0x90, 61, 1)});
  Block();
  // The error on port 0 does not keep port 2 from being read in the same block.
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].port, 2);
  devices_.setPollError(0, pmNoError);
  // The message held back by the error was not lost: it arrives now. Port 2 was emptied by the
  // block before, so it is the only event.
  Block();
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].port, 0);
}

TEST_F(MidiInputTest, WithoutAServerNothingIsReadAndNoPassRuns) {
  RouteAll();
  devices_.queueInput(0, {MidiIn(0x90, 60, 1)});
  song_.midiServer = nullptr;
  Block();
  EXPECT_TRUE(Events().empty());
  // Not even an empty entry: without a server the per-block mapping work is left out as well.
  EXPECT_TRUE(song_.remoteBlocks.empty());
}

// With a real ALSA sequencer: a port of our own, made before PortMidi starts, feeds a note in.
TEST(AlsaSequencerMidiTest, ANoteFromOurOwnSequencerPortReachesTheBlock) {
  if (!std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "no ALSA sequencer (/dev/snd/seq)";
  snd_seq_t* seq = nullptr;
  ASSERT_EQ(snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0), 0);
  snd_seq_set_client_name(seq, "Tarnwick Test");
  // The read and subscribe-read capabilities let other clients see this port as a source and
  // connect to it, which is what makes it an input device for PortMidi.
  const int port = snd_seq_create_simple_port(seq, "Tarnwick Test Out",
                                              SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  ASSERT_GE(port, 0);
  {
    MidiServer server(nullptr);  // PortMidi starts now and lists the port
    std::string name;
    WithPortMidiDevices([&](IPortMidiDevices& devices) {
      for (int id = 0; id < devices.countDevices(); ++id) {
        const PmDeviceInfo* info = devices.deviceInfo(id);
        // The name is searched for rather than compared, and the full name as listed is kept
        // because the routing below looks the device up by it.
        if (info && info->input && info->name && std::string(info->name).find("Tarnwick Test Out") != std::string::npos) {
          name = info->name;
        }
      }
    });
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(server.rebuildInputPorts({{name, true, false, false}}));

    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, static_cast<unsigned char>(port));
    // Addressed to whoever is subscribed to the port, so the ports must have been rebuilt, and the
    // device thereby opened, before the note is sent. Direct delivery bypasses the sequencer's
    // queues.
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_noteon(&ev, 0, 60, 100);
    ASSERT_GE(snd_seq_event_output_direct(seq, &ev), 0);

    FakeEngineSong song;
    song.midiServer = &server;
    AudioServer audio;
    audio.sampleRate.store(48000.0);
    audio.framesPerBuffer.store(256);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Delivery takes real time, so blocks are run until one has an event, for at most five
    // seconds. The count is checked before each further block, since that block would replace the
    // list and lose the note.
    while (audio.blockMidiEventCount == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      audio.processBlockMidiInput(song, kNow);
    }
    ASSERT_EQ(audio.blockMidiEventCount, 1u);
    EXPECT_EQ(audio.blockMidiEvents[0].status, 0x90);
    EXPECT_EQ(audio.blockMidiEvents[0].data1, 60);
    EXPECT_EQ(audio.blockMidiEvents[0].data2, 100);
    // Closes the input while the sequencer port it is connected to still exists.
    server.rebuildInputPorts({});
  }
  snd_seq_close(seq);
}

// ---- Which tracks receive the block's events ----

TEST_F(MidiInputTest, TargetAndListenersFollowTheRecordArmSelectOrder) {
  // Both devices feed tracks, so a track can be bound to port 0, where the note arrives, or to
  // port 2.
  Route({{"Keys", true, false, false}, {"Both", true, false, false}});
  struct Case {
    const char* what;
    // Changes the three fresh tracks, with ids 1 to 3 at indexes 0 to 2, before the engine sees
    // them.
    std::function<void(std::vector<std::unique_ptr<FakeTrack>>&)> setup;
    int target;                  // id, -1 none
    std::vector<int> receivers;  // ids receiving port 0's event
  } cases[] = {
      {"two armed listening to all: the first is the target, both receive",
       [](auto& t) { t[0]->armed = t[1]->armed = true; }, 1, {1, 2}},
      {"a recording track is the only receiver",
       [](auto& t) { t[0]->armed = t[1]->armed = true; t[1]->recording = true; }, 2, {2}},
      {"triggered for recording counts as recording",
       [](auto& t) { t[0]->armed = true; t[2]->triggeredForRecording = true; }, 3, {3}},
      {"a selected track when none is armed", [](auto& t) { t[2]->selected = true; }, 3, {3}},
      {"an audio track that cannot play MIDI is passed over",
       [](auto& t) { t[0]->type = 0; t[0]->armed = true; t[1]->armed = true; }, 2, {2}},
      {"an audio track with an instrument plays MIDI",
       [](auto& t) { t[0]->type = 0; t[0]->loadedInstrument = true; t[0]->armed = true; }, 1, {1}},
      {"a track on this device beats the ones on all devices",
       [](auto& t) { t[0]->armed = true; t[2]->midiInputDevice = 0; }, 3, {3, 1}},
      {"a track on another device never listens",
       [](auto& t) { t[0]->armed = true; t[0]->midiInputDevice = 2; t[1]->armed = true; }, 2, {2}},
      // (an inactive track is never rendered, so only the target choice matters for it)
      {"an inactive track is never the target", [](auto& t) { t[0]->active = false; t[0]->armed = true; }, 2, {1, 2}},
      {"without MIDI tracks no target", [](auto& t) { for (auto& x : t) x->type = 0; }, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New tracks for every case, so no flag set by one case reaches the next.
    std::vector<std::unique_ptr<FakeTrack>> tracks;
    for (int id = 1; id <= 3; ++id) tracks.push_back(std::make_unique<FakeTrack>(id));
    c.setup(tracks);
    EngineTrackList list;
    for (auto& t : tracks) list.push_back(t.get());

    devices_.queueInput(0, {MidiIn(0x90, 60, 100)});
    Block();
    // Null when no track qualifies, which the table writes as -1.
    EngineTrack* target = audio_.midiTargetTrack(list, 0);
    EXPECT_EQ(target ? target->engine_track_id() : -1, c.target);
    std::vector<int> receivers;
    // Large enough for a whole block's events, as a receiving track may be given all of them.
    std::vector<MidiInputEvent> out(AudioServer::kBlockMidiEventCapacity);
    for (auto& t : tracks) {
      // Asked for every track, the target or not: listening is decided track by track, and 0 means
      // this one receives nothing.
      const uint32_t n = audio_.collectTrackMidiEvents(list, *t, out.data());
      if (n == 0) continue;
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(out[0].data1, 60);
      receivers.push_back(t->engine_track_id());
    }
    // Only the set of receivers matters, so both sides are sorted: {3, 1} in the table equals {1,
    // 3}.
    std::sort(receivers.begin(), receivers.end());
    std::vector<int> want = c.receivers;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(receivers, want);
  }
}

// ---- Clock follower ----

struct PostLog {
  std::vector<std::string> posts;
  std::vector<double> tempos;
};
// The hooks are plain function pointers without a context argument, so they reach the running
// test's log through this. It is set only while a ClockFollowerTest exists.
PostLog* gPosts = nullptr;

bool LogRewind(double position) {
  // std::to_string writes six decimals, which is why the start of the song reads "rewind
  // 0.000000".
  gPosts->posts.push_back("rewind " + std::to_string(position));
  return true;
}
bool LogPlay() {
  gPosts->posts.push_back("play");
  return true;
}
bool LogPause() {
  gPosts->posts.push_back("pause");
  return true;
}
// Kept apart from the transport posts, so that the tests can compare the order of those without
// tempo changes in between.
bool LogTempo(double bpm) {
  gPosts->tempos.push_back(bpm);
  return true;
}
constexpr EngineBusHooks kLogHooks{&LogRewind, &LogPlay, &LogPause, &LogTempo};

class ClockFollowerTest : public MidiInputTest {
 protected:
  ClockFollowerTest() : metro_(nullptr, 120.0f, false) {
    // The log is set before the hooks are installed and cleared after they are removed, so no hook
    // can run without one.
    gPosts = &log_;
    InstallEngineBusHooks(&kLogHooks);
    song_.metro = &metro_;
  }
  ~ClockFollowerTest() override {
    InstallEngineBusHooks(nullptr);
    gPosts = nullptr;
  }
  // Takes microseconds, the same scale as the times given to handleClockMessage; the age of the
  // last clock tick is the difference between the two.
  void Follow(int64_t now) { audio_.applyMidiClockFollower(song_, now); }

  Metro metro_;
  PostLog log_;
};

// Start (0xFA) rewinds and plays, Continue (0xFB) only plays and Stop (0xFC) pauses. Repeated
// Starts before one follow count as a single edge, a Start and a Stop in the same block are both
// posted, and a clock tick (0xF8) alone posts nothing.
TEST_F(ClockFollowerTest, TransportEdgesPostTheirCommandsInOrder) {
  struct Case {
    std::vector<uint8_t> messages;
    std::vector<std::string> posts;
  } cases[] = {
      {{0xFA}, {"rewind 0.000000", "play"}},
      {{0xFB}, {"play"}},
      {{0xFC}, {"pause"}},
      {{0xFA, 0xFA, 0xFA}, {"rewind 0.000000", "play"}},
      {{0xFA, 0xFC}, {"rewind 0.000000", "play", "pause"}},
      {{0xF8}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.messages));
    log_.posts.clear();
    for (uint8_t m : c.messages) server_->handleClockMessage(0, m, kNow);
    Follow(kNow);
    EXPECT_EQ(log_.posts, c.posts);
    server_->handleClockMessage(0, 0xFC, kNow);  // leave the clock stopped for the next case
    // Takes the edge that this Stop has just raised; otherwise the next case would begin with a
    // "pause" it did not ask for.
    server_->takeStopEdge();
  }
}

TEST_F(ClockFollowerTest, ALiveClockDrivesTempoAndPositionAndALostOnePausesOnce) {
  server_->handleClockMessage(0, 0xFA, kNow);
  int64_t t = kNow;
  // MIDI clock sends 24 ticks per quarter note: 24 * 25000 microseconds is 0.6 s per beat, or 100
  // BPM. 48 ticks are two beats, half of a four-beat bar, hence bar 1 and phase 0.5 below.
  for (int i = 0; i < 48; ++i) {
    t += 25000;  // 100 BPM
    server_->handleClockMessage(0, 0xF8, t);
  }
  Follow(t);
  EXPECT_EQ(log_.posts, (std::vector<std::string>{"rewind 0.000000", "play"}));
  ASSERT_EQ(log_.tempos.size(), 1u);
  // Compared with the server's own estimate and not with 100, so the test does not depend on how
  // that estimate is smoothed.
  EXPECT_NEAR(log_.tempos[0], server_->clockBpm.load(), 1e-9);
  EXPECT_NEAR(song_.bpm, server_->clockBpm.load(), 1e-9);
  EXPECT_EQ(metro_.barNumber.load(), 1);
  EXPECT_NEAR(metro_.barPhase.load(), 0.5, 1e-9);

  Follow(t + 10);  // the same tempo within 0.01: no new event
  EXPECT_EQ(log_.tempos.size(), 1u);

  // The last tick came at t, and an age of exactly 500000 microseconds still counts as alive. One
  // microsecond more is a loss.
  Follow(t + 500000);  // still alive at the window's edge
  EXPECT_EQ(log_.posts.size(), 2u);
  Follow(t + 500001);
  // Still lost, but the pause has been posted already and is not repeated.
  Follow(t + 600000);
  EXPECT_EQ(log_.posts, (std::vector<std::string>{"rewind 0.000000", "play", "pause"}));

  server_->handleClockMessage(0, 0xFB, t + 700000);  // Continue re-arms the loss report
  server_->handleClockMessage(0, 0xF8, t + 700000);
  Follow(t + 700000);
  // 600000 microseconds after the last tick the clock is lost a second time, and because of the
  // Continue it is reported again.
  Follow(t + 1300000);
  EXPECT_EQ(log_.posts, (std::vector<std::string>{"rewind 0.000000", "play", "pause", "play", "pause"}));
}

TEST_F(ClockFollowerTest, AStoppedClockIsNotFollowed) {
  // Ticks without a Start or Continue before them: the clock has a tempo but is not running, so
  // the song keeps its 120.
  server_->handleClockMessage(0, 0xF8, kNow);
  server_->handleClockMessage(0, 0xF8, kNow + 25000);
  Follow(kNow + 25000);
  EXPECT_TRUE(log_.tempos.empty());
  EXPECT_DOUBLE_EQ(song_.bpm, 120.0);
  // Almost five seconds without a tick, far beyond the loss window, yet nothing is posted: only a
  // running clock can be lost.
  Follow(kNow + 5000000);
  EXPECT_TRUE(log_.posts.empty());
}

}  // namespace
}  // namespace tw
