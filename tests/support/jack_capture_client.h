#pragma once
// A libjack client that records what another client plays: two input ports, connected to the
// named output ports, filling a preallocated stereo buffer from the JACK process thread.
#include <jack/jack.h>
#include <jack/statistics.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tw::test {

class JackCaptureClient {
 public:
  // Room for `capacityFrames` frames per channel; nothing is allocated while recording.
  explicit JackCaptureClient(size_t capacityFrames);
  ~JackCaptureClient();
  JackCaptureClient(const JackCaptureClient&) = delete;
  JackCaptureClient& operator=(const JackCaptureClient&) = delete;

  // Opens the client on the default server (JACK_DEFAULT_SERVER) and activates it. False with
  // `error` filled when no server answers.
  bool open(const std::string& name, std::string& error);
  // Connects `sourcePort` (e.g. "PortAudio:out_0") to input `channel` (0 or 1).
  bool connect(const std::string& sourcePort, int channel);
  // Starts or stops keeping frames; frames arriving while stopped are dropped.
  void setRecording(bool on) { recording_.store(on, std::memory_order_release); }
  // Frames kept so far (both channels hold this many).
  size_t frames() const { return frames_.load(std::memory_order_acquire); }
  const std::vector<float>& channel(int c) const { return c == 0 ? left_ : right_; }
  double sampleRate() const;
  // The server's block length in frames; 0 before open.
  size_t bufferSize() const;
  // Cycles the JACK server reported late (xruns) since open: frames may be missing around them.
  int xruns() const { return xruns_.load(std::memory_order_acquire); }
  // How late the server itself started its latest cycle at the worst (in microseconds) since the
  // previous call, which starts the count again: the backend's own lateness, not a late client's.
  // 0 before open.
  double takeServerLateUs();
  // Follows the player's count of frames played, which it advances by one block in each of its
  // cycles before that block reaches its ports (null: follows nothing). Call before recording.
  void followPlayer(const std::atomic<uint64_t>* playedFrames) { player_ = playedFrames; }
  // Calls `hook(context)` on the process thread at the start of every cycle it runs, recording
  // or not (null: none), so that a test can see what each of the server's cycles found. Call
  // before open; the hook must neither allocate nor wait.
  using CycleHook = void (*)(void* context);
  void onEveryCycle(CycleHook hook, void* context) {
    cycleHook_ = hook;
    cycleContext_ = context;
  }
  // Kept cycles that did not hear exactly the player's next block: the count had not moved by
  // one cycle since the last kept cycle, or moved while this one was copied (the player's next
  // cycle overwrote the ports). A loaded server runs late clients out of step so now and then;
  // most late cycles (xruns) keep them in step and lose nothing.
  int outOfStepCycles() const { return outOfStep_.load(std::memory_order_acquire); }
  // Deactivates and closes; safe to call twice.
  void close();

 private:
  static int Process(jack_nframes_t frames, void* self);
  static int Xrun(void* self);

  jack_client_t* client_ = nullptr;
  jack_port_t* ports_[2] = {nullptr, nullptr};
  std::vector<float> left_;
  std::vector<float> right_;
  std::atomic<size_t> frames_{0};
  std::atomic<bool> recording_{false};
  std::atomic<int> xruns_{0};
  const std::atomic<uint64_t>* player_ = nullptr;
  CycleHook cycleHook_ = nullptr;
  void* cycleContext_ = nullptr;
  uint64_t lastPlayed_ = 0;  // process thread only
  bool followed_ = false;    // process thread only: lastPlayed_ holds a kept cycle's count
  std::atomic<int> outOfStep_{0};
};

}  // namespace tw::test
