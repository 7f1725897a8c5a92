#pragma once
// The engine on JACK's "system" device through the real PortAudio, for the tests labelled audio
// (scripts/test starts JACK's dummy server and names it in JACK_DEFAULT_SERVER).
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <string>

#include "engine/audio_server.h"
#include "engine/pa_device_lookup.h"
#include "engine/port_audio_api.h"

namespace tw::test {

// The rate the JACK server named in JACK_DEFAULT_SERVER runs at, asked of the server itself; 0
// when none answers. JACK's device opens at that rate only.
inline double JackServerSampleRate() {
  jack_status_t status{};
  jack_client_t* client = jack_client_open("tarnwick-rate-probe", JackNoStartServer, &status);
  if (client == nullptr) return 0.0;
  const double rate = static_cast<double>(jack_get_sample_rate(client));
  jack_client_close(client);
  return rate;
}

// Selects JACK's "system" device for input and output at the server's rate and `block` frames,
// with the identity channel maps (the engine's rate is then server.getSampleRate()). Fails the
// test when JACK or the device is missing.
inline void SelectJackSystemDevice(AudioServer& server, int block) {
  const double rate = JackServerSampleRate();
  ASSERT_GT(rate, 0.0) << "no JACK server answers";
  ASSERT_TRUE(server.ensurePortAudioInitialized());
  ASSERT_TRUE(server.selectHostApiByName("JACK Audio Connection Kit"));
  const int device = getPaDeviceIndexByNameForHostType(
      std::string("system"), hostApiTypeIdFromName("JACK Audio Connection Kit"));
  ASSERT_GE(device, 0);
  server.selectInputDevice(device);
  server.selectOutputDevice(device);
  ASSERT_TRUE(server.reconfigure(rate, block));
  server.applyAudioIoPairs({}, {}, {}, {});
}

// Runs the JACK server named in JACK_DEFAULT_SERVER at `frames` frames per cycle for its scope
// (a test whose engine blocks are shorter than the server's cycle would otherwise have them
// played two at a time), and puts the server's own size back at its end. Does nothing when no
// server answers or it already runs at that size.
class ScopedJackBufferSize {
 public:
  explicit ScopedJackBufferSize(int frames) {
    jack_status_t status{};
    client_ = jack_client_open("tarnwick-buffer-size", JackNoStartServer, &status);
    if (client_ == nullptr) return;
    previous_ = jack_get_buffer_size(client_);
    if (previous_ == static_cast<jack_nframes_t>(frames) ||
        jack_set_buffer_size(client_, static_cast<jack_nframes_t>(frames)) != 0) {
      previous_ = 0;
    }
  }
  ~ScopedJackBufferSize() {
    if (client_ == nullptr) return;
    if (previous_ != 0) jack_set_buffer_size(client_, previous_);
    jack_client_close(client_);
  }
  ScopedJackBufferSize(const ScopedJackBufferSize&) = delete;
  ScopedJackBufferSize& operator=(const ScopedJackBufferSize&) = delete;

 private:
  jack_client_t* client_ = nullptr;
  jack_nframes_t previous_ = 0;  // the size to put back; 0: nothing changed
};

// Stops the stream, forgets the device choice and ends PortAudio, so that the next test selects
// the device afresh and PortAudio's JACK client keeps its name.
inline void CloseJackSystemDevice(AudioServer& server) {
  server.stop_audio();
  server.selectInputDevice(-1);
  server.selectOutputDevice(-1);
  RealPortAudioApi().terminate();
  server.portAudioInitialized.store(0);
}

}  // namespace tw::test
