/*
 * Records two JACK input ports into vectors sized at construction, so the process thread copies
 * samples without allocating. Opening sets up the ports and both callbacks before it activates the
 * client. From then on the process callback appends the cycles that arrive while recording is on,
 * and publishes the new frame count with a release store after the copy, so a reader that loads
 * the count first sees complete samples. If a player's count is followed, the same callback checks
 * that the block copied was the next one.
 */
#include "support/jack_capture_client.h"

#include <algorithm>

namespace tw::test {

JackCaptureClient::JackCaptureClient(size_t capacityFrames)
    : left_(capacityFrames, 0.0f), right_(capacityFrames, 0.0f) {}

JackCaptureClient::~JackCaptureClient() { close(); }

bool JackCaptureClient::open(const std::string& name, std::string& error) {
  jack_status_t status{};
  client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (!client_) {
    error = "no JACK server (status " + std::to_string(static_cast<int>(status)) + ")";
    return false;
  }
  for (int c = 0; c < 2; ++c) {
    const std::string port = "in_" + std::to_string(c);
    ports_[c] = jack_port_register(client_, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (!ports_[c]) {
      error = "cannot register " + port;
      close();
      return false;
    }
  }
  jack_set_process_callback(client_, &Process, this);
  jack_set_xrun_callback(client_, &Xrun, this);
  if (jack_activate(client_) != 0) {
    error = "cannot activate the client";
    close();
    return false;
  }
  return true;
}

bool JackCaptureClient::connect(const std::string& sourcePort, int channel) {
  // close() leaves ports_ as it was, so the client_ test is what keeps a stale port from being
  // used here.
  if (!client_ || channel < 0 || channel > 1) return false;
  return jack_connect(client_, sourcePort.c_str(), jack_port_name(ports_[channel])) == 0;
}

double JackCaptureClient::sampleRate() const {
  return client_ ? static_cast<double>(jack_get_sample_rate(client_)) : 0.0;
}

size_t JackCaptureClient::bufferSize() const {
  return client_ ? static_cast<size_t>(jack_get_buffer_size(client_)) : 0;
}

double JackCaptureClient::takeServerLateUs() {
  if (!client_) return 0.0;
  const double late = static_cast<double>(jack_get_max_delayed_usecs(client_));
  jack_reset_max_delayed_usecs(client_);
  return late;
}

void JackCaptureClient::close() {
  if (!client_) return;
  jack_deactivate(client_);
  jack_client_close(client_);
  client_ = nullptr;
}

int JackCaptureClient::Xrun(void* self) {
  static_cast<JackCaptureClient*>(self)->xruns_.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

int JackCaptureClient::Process(jack_nframes_t frames, void* self) {
  auto* me = static_cast<JackCaptureClient*>(self);
  if (me->cycleHook_) me->cycleHook_(me->cycleContext_);
  if (!me->recording_.load(std::memory_order_acquire)) return 0;
  const size_t at = me->frames_.load(std::memory_order_relaxed);
  // The room left bounds the copy: with a capacity of 1000, 960 frames kept and a 128-frame cycle,
  // n is 40. Once full, n is 0 and the count stays put.
  const size_t n = std::min<size_t>(frames, me->left_.size() - at);
  // Read as a sequence lock is: the player's count before and after the copy.
  const uint64_t played = me->player_ ? me->player_->load(std::memory_order_acquire) : 0;
  const auto* l = static_cast<const float*>(jack_port_get_buffer(me->ports_[0], frames));
  const auto* r = static_cast<const float*>(jack_port_get_buffer(me->ports_[1], frames));
  std::copy(l, l + n, me->left_.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(r, r + n, me->right_.begin() + static_cast<std::ptrdiff_t>(at));
  if (me->player_) {
    // Keeps the sample reads ahead of the second load; without it a change during the copy could
    // go unnoticed.
    std::atomic_thread_fence(std::memory_order_acquire);
    const bool moved = me->player_->load(std::memory_order_relaxed) != played;
    // With 128-frame cycles and a last count of 1280, only 1408 is in step: 1280 again is a
    // repeated block, 1536 a skipped one. The first kept cycle has nothing to compare with.
    if (moved || (me->followed_ && played != me->lastPlayed_ + frames)) {
      me->outOfStep_.fetch_add(1, std::memory_order_acq_rel);
    }
    me->lastPlayed_ = played;
    me->followed_ = true;
  }
  me->frames_.store(at + n, std::memory_order_release);
  return 0;
}

}  // namespace tw::test
