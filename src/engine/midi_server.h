#pragma once
// The MIDI ports of the process. Input and output devices are opened through PortMidi from the
// routing lists; the engine block render reads the open inputs on the core thread; outgoing
// MIDI (track MIDI and MIDI clock) goes through a 4096-entry ring that the sender thread drains
// onto the output ports. The same object follows an incoming MIDI clock (tempo, transport edges
// and position in bars). Every PortMidi and PortTime call goes through the seam of
// engine/midi_device_lookup.h.
//
// Threads: the rebuilds run on the core thread (at start-up on the UI thread before the core
// loop runs); the block render reads the input ports and drives the clock follower on the core
// thread; the sender thread reads the output ports and advances readIndex. `mutex` guards the
// port lists and the active ids and streams against the copies other threads take.
#include <portmidi.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/pi_mutex.h"
#include "engine/midi_routing_entry.h"

namespace tw {

class Song;

// One open device.
struct MidiPort {
  int32_t deviceId = -1;            // PortMidi device id
  std::string name;
  PortMidiStream* stream = nullptr;  // null when not open
  bool track = false;
  bool sync = false;
  bool remote = false;
};

// One queued outgoing message: PortMidi's short-message packing (status bits 0-7, data 1 bits
// 8-15, data 2 bits 16-23) and the roles it goes to (bit 0 track, bit 1 sync, bit 2 remote).
struct MidiOutputEntry {
  uint32_t message = 0;
  uint8_t routeMask = 1;
};
static_assert(std::is_trivially_copyable_v<MidiOutputEntry>);

inline constexpr uint8_t kMidiRouteTrack = 1;
inline constexpr uint8_t kMidiRouteSync = 2;
inline constexpr uint8_t kMidiRouteRemote = 4;

class MidiServer {
 public:
  static constexpr uint32_t kOutputRingSize = 4096;
  static constexpr int32_t kPortBufferSize = 128;
  static constexpr int32_t kOutputLatencyMs = 32;
  static constexpr int64_t kClockStaleMicros = 500000;
  static constexpr int kClocksPerBar = 96;

  // Starts PortTime (first server of the process), initialises PortMidi when needed and starts
  // the sender thread; opens no port. UI thread.
  explicit MidiServer(Song* song);
  // Stops the sender, closes every port and releases this server's hold on PortMidi (the last
  // one stops PortTime and terminates PortMidi). UI thread.
  ~MidiServer();
  MidiServer(const MidiServer&) = delete;
  MidiServer& operator=(const MidiServer&) = delete;

  // Closes all inputs and opens the routed ones (entries without a role are skipped). True when
  // every routed entry was opened; a missing or failing device is logged and the others still
  // open. Core thread, or the UI thread before the core loop runs; never while the block render
  // may read the inputs.
  bool rebuildInputPorts(const std::vector<MidiRoutingEntry>& routing);
  // Stops the sender, silences the track outputs (All Notes Off and All Sound Off on every
  // channel), drops the queued messages, closes all outputs, opens the routed ones and restarts
  // the sender when it ran. Result as for the inputs. Core thread (UI thread at start-up).
  bool rebuildOutputPorts(const std::vector<MidiRoutingEntry>& routing);

  // Copies of the port lists, taken under the mutex. Any thread.
  std::vector<MidiPort> getInputPorts() const;
  std::vector<MidiPort> getOutputPorts() const;
  // The active input and output device ids (the first opened port with `track`), -1 none.
  // Any thread.
  int32_t getMidiInDevice() const;
  int32_t getMidiOutDevice() const;
  // Whether an active output stream or any output port exists. Any thread, lock-free.
  bool hasOutput() const;

  // Appends one message for the ports of `routeMask`; a full ring (4095 waiting) drops it
  // silently. Core thread only (the ring's single producer).
  void queueOutputMessage(uint8_t status, uint8_t data1, uint8_t data2, uint8_t routeMask);
  // Takes the oldest queued message; false when none. The ring's single consumer: the sender
  // thread, or a test while the sender is stopped.
  bool popOutputMessage(MidiOutputEntry& out);
  // Messages waiting in the ring. Any thread.
  uint32_t pendingOutputCount() const;

  // Start and join the sender thread; a second start while it runs does nothing. Never call
  // stopPolling from the sender thread. UI or core thread.
  void startPolling();
  void stopPolling();
  bool isPolling() const { return senderRunning.load(std::memory_order_acquire) != 0; }

  // ---- Clock follower (core thread, from the block render) ----

  // Feeds one real-time message read at `micros` from input `port`: timing clock (0xF8), Start
  // (0xFA), Continue (0xFB) and Stop (0xFC); other statuses do nothing. The first port to send
  // owns the clock until it has been silent for more than 500,000 us.
  void handleClockMessage(int32_t port, uint8_t status, int64_t micros);
  // True once for each change of the Start / Continue / Stop count since the last take.
  bool takeStartEdge();
  bool takeContinueEdge();
  bool takeStopEdge();
  // Bars since the last Start, interpolated from the last timing clock at the current tempo.
  double clockPositionInBars(int64_t nowMicros) const;
  // A timing clock came at most `windowMicros` before `nowMicros` (and not after it).
  bool isClockAlive(int64_t nowMicros, int64_t windowMicros) const;
  // True the first time after the loss flag was last cleared; false afterwards.
  bool takeClockLost();
  // Clears the loss flag after the consumer took an edge or followed a live clock, so that the
  // next loss is reported again.
  void clearClockLost() { clockLostReported.store(false, std::memory_order_release); }

  // ================= Fields =================
  // The active ids: written under the mutex by the rebuilds; read anywhere.
  std::atomic<int32_t> activeInputDeviceId{-1};
  std::atomic<int32_t> activeOutputDeviceId{-1};

  // Role summaries of the open ports, written by the rebuilds; acquire loads elsewhere. The
  // outputs' flags are the send switches of the output roles.
  std::atomic<uint8_t> inputTrack{1};
  std::atomic<uint8_t> inputRemote{1};
  std::atomic<uint8_t> inputSync{0};
  std::atomic<uint8_t> outputTrack{1};
  std::atomic<uint8_t> outputRemote{0};
  std::atomic<uint8_t> outputSync{0};

  mutable PiMutex mutex{CoreWait::kMidiPorts};
  // Changed only by the rebuilds under the mutex. The block render reads inputPorts without the
  // mutex (input rebuilds never run while it may read); the sender reads outputPorts without it
  // (it is stopped around every output rebuild).
  std::vector<MidiPort> inputPorts;
  std::vector<MidiPort> outputPorts;

  // Clock follower: written by the core thread; the atomics let other threads read them.
  std::atomic<int32_t> clockSourcePort{-1};
  std::atomic<bool> clockRunning{false};
  std::atomic<int64_t> clockTickCount{0};
  std::atomic<int64_t> clockLastTickUs{0};
  std::atomic<double> clockBpm{120.0};
  std::atomic<int32_t> clockStartCount{0};
  std::atomic<int32_t> clockContinueCount{0};
  std::atomic<int32_t> clockStopCount{0};
  std::atomic<bool> clockLostReported{false};

  // Messages read from inputs (the block render adds) and written to outputs (the sender adds).
  std::atomic<uint64_t> midiInActivityCounter{0};
  std::atomic<uint64_t> midiOutActivityCounter{0};

  // Streams of the active input and output (null when none); activeOutputStream is also the
  // sender's fallback port. Written under the mutex; read lock-free.
  std::atomic<PortMidiStream*> activeInputStream{nullptr};
  std::atomic<PortMidiStream*> activeOutputStream{nullptr};
  std::atomic<uint32_t> outputPortCount{0};  // outputPorts.size(), for hasOutput

  std::atomic<uint8_t> senderRunning{0};

 private:
  void closeInputPorts_();   // caller holds the mutex
  void closeOutputPorts_();  // caller holds the mutex
  void senderThreadMain_();
  bool takeEdge_(const std::atomic<int32_t>& count, int32_t& taken);

  Song* song_ = nullptr;  // the owner; kept, not used here
  bool portMidiUsable_ = false;
  std::array<MidiOutputEntry, kOutputRingSize> outputRing_{};
  std::atomic<uint32_t> writeIndex_{0};  // the core thread writes
  std::atomic<uint32_t> readIndex_{0};   // the sender writes (a rebuild only while it is stopped)
  std::thread sender_;                   // started and joined by startPolling / stopPolling
  // The counts the edge takes last saw; per server, so that a new server's first edges are
  // never mistaken for ones an earlier server already took. Core thread.
  int32_t takenStartCount_ = 0;
  int32_t takenContinueCount_ = 0;
  int32_t takenStopCount_ = 0;
};

}  // namespace tw
