/*
 * Plays a sine through one JACK output port, computing each sample in the process callback from a
 * running phase. Opening derives the phase step from the server's rate before activation, because
 * the callback reads it without synchronisation. A failure after the client exists goes through
 * close(), which the destructor also uses.
 */
#include "support/jack_tone_client.h"

#include <cmath>
#include <numbers>

namespace tw::test {

JackToneClient::~JackToneClient() { close(); }

bool JackToneClient::open(const std::string& name, std::string& error) {
  jack_status_t status{};
  client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (!client_) {
    error = "no JACK server (status " + std::to_string(static_cast<int>(status)) + ")";
    return false;
  }
  port_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  if (!port_) {
    error = "cannot register the output port";
    close();
    return false;
  }
  // For example, 480 Hz at a rate of 48000 gives 2 pi / 100 per frame, a period of 100 frames.
  step_ = 2.0 * std::numbers::pi * frequency_ / static_cast<double>(jack_get_sample_rate(client_));
  jack_set_process_callback(client_, &Process, this);
  if (jack_activate(client_) != 0) {
    error = "cannot activate the client";
    close();
    return false;
  }
  return true;
}

bool JackToneClient::connect(const std::string& destinationPort) {
  if (!client_) return false;
  // jack_connect takes the source port first, so this client's own port leads.
  return jack_connect(client_, jack_port_name(port_), destinationPort.c_str()) == 0;
}

void JackToneClient::close() {
  if (!client_) return;
  jack_deactivate(client_);
  jack_client_close(client_);
  // The null pointer turns a later close(), such as the destructor's, into a no-op.
  client_ = nullptr;
  port_ = nullptr;
}

int JackToneClient::Process(jack_nframes_t frames, void* self) {
  auto* me = static_cast<JackToneClient*>(self);
  auto* out = static_cast<float*>(jack_port_get_buffer(me->port_, frames));
  for (jack_nframes_t i = 0; i < frames; ++i) {
    out[i] = me->amplitude_ * static_cast<float>(std::sin(me->phase_));
    me->phase_ += me->step_;
  }
  // Kept small so that the sine stays exact over a long run.
  me->phase_ = std::fmod(me->phase_, 2.0 * std::numbers::pi);
  return 0;
}

}  // namespace tw::test
