#pragma once
// A libjack client that plays a steady sine tone from one output port, so that a test can feed a
// known signal into another client's input.
#include <jack/jack.h>

#include <string>

namespace tw::test {

class JackToneClient {
 public:
  // A sine of `frequency` Hz and peak `amplitude`, its phase carried from cycle to cycle.
  JackToneClient(double frequency, float amplitude) : frequency_(frequency), amplitude_(amplitude) {}
  ~JackToneClient();
  JackToneClient(const JackToneClient&) = delete;
  JackToneClient& operator=(const JackToneClient&) = delete;

  // Opens the client on the default server (JACK_DEFAULT_SERVER) and activates it. False with
  // `error` filled when no server answers.
  bool open(const std::string& name, std::string& error);
  // Connects the tone to `destinationPort` (e.g. "PortAudio:in_0").
  bool connect(const std::string& destinationPort);
  // Deactivates and closes; safe to call twice.
  void close();

 private:
  static int Process(jack_nframes_t frames, void* self);

  const double frequency_;
  const float amplitude_;
  double step_ = 0.0;   // radians per frame, set before activation
  double phase_ = 0.0;  // process thread only
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
};

}  // namespace tw::test
