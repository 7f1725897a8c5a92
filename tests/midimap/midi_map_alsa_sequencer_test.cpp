// A controller on a real ALSA sequencer port: its note goes through PortMidi, the engine block
// and the Song's mapping pass, and fires the mapped action.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "engine/midi_device_lookup.h"
#include "engine/midi_server.h"
#include "midimap/midimap_test_song.h"

namespace tw {
namespace {

// Sends one note from a sequencer client made by the test and waits for the play command it should
// cause. The port is created before the MIDI server so that the server can find it, and the
// server's input is open before the note is sent. Delivery is asynchronous, so the engine's MIDI
// block is polled until the command shows up on the bus or ten seconds pass.
TEST(MidiMapAlsaSequencerTest, ANoteFromASequencerPortFiresItsMapping) {
  if (!std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "no ALSA sequencer here (/dev/snd/seq is missing)";
  snd_seq_t* seq = nullptr;
  ASSERT_EQ(snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0), 0);
  snd_seq_set_client_name(seq, "Tarnwick Map Test");
  // The read and subscribe capabilities let another client subscribe to this port and receive what
  // it sends.
  const int port = snd_seq_create_simple_port(seq, "Tarnwick Map Controller",
                                              SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  ASSERT_GE(port, 0);
  CreateUiBuses();
  {
    test::MidiMapSong s;
    s.add(s.make(-1, "PLAY_SONG", "note", 60, 0));
    MidiServer server(nullptr);  // PortMidi starts now and lists the port made above
    std::string name;
    WithPortMidiDevices([&](IPortMidiDevices& devices) {
      for (int id = 0; id < devices.countDevices(); ++id) {
        const PmDeviceInfo* info = devices.deviceInfo(id);
        // The listed name may hold more than the port's own, so a partial match is enough, and the
        // full listed name is kept for opening.
        if (info && info->input && info->name && std::string(info->name).find("Tarnwick Map Controller") != std::string::npos) {
          name = info->name;
        }
      }
    });
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(server.rebuildInputPorts({{name, false, false, true}}));  // a remote-control input only
    s.song->midiServer = &server;

    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, static_cast<unsigned char>(port));
    // The event is addressed to the port's subscribers, so with no input open yet it would reach
    // nobody.
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_noteon(&ev, 0, 60, 100);
    ASSERT_GE(snd_seq_event_output_direct(seq, &ev), 0);

    AudioServer audio;
    audio.sampleRate.store(48000.0);
    audio.framesPerBuffer.store(256);
    bool played = false;
    // The block time is a counter of the test's own, moved on 5 ms a turn; only the time limit
    // uses the real clock.
    int64_t nowNs = 1'000'000'000;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!played && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      audio.processBlockMidiInput(*s.song, nowNs);
      nowNs += 5'000'000;
      CoreCommandBusRef bus = AcquireCoreCommandBus();
      CoreCommand c;
      while (bus && bus->tryPop(c)) {
        if (c.getIf<cmd::TransportPlay>()) played = true;
        ReleaseCoreCommand(c);
      }
    }
    EXPECT_TRUE(played);
    server.rebuildInputPorts({});
    // The server is declared after the song and so is destroyed first; the song must not keep a
    // pointer to it.
    s.song->midiServer = nullptr;
  }
  DestroyUiBuses();
  snd_seq_close(seq);
}

}  // namespace
}  // namespace tw
