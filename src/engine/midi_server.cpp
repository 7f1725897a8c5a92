/*
 * Connects the engine to MIDI ports: it opens them from routing lists, sends queued messages from
 * its own thread and follows an incoming MIDI clock. Output messages pass through a ring from
 * queueOutputMessage to the sender thread, which writes them to the ports whose roles match. The
 * mutex guards the port lists, but the sender walks the output list without it, so that list may
 * change only while the sender is stopped. Clock messages update atomics, from which tempo, bar
 * position and start, continue and stop edges are read.
 */
#include "engine/midi_server.h"

#include <chrono>
#include <cmath>

#include "runtime/log.h"
#include "queue/wake_word.h"
#include "engine/midi_device_lookup.h"

namespace tw {

namespace {

// The longest the idle sender sleeps before it looks at its ring again.
constexpr int64_t kSenderIdleTimeoutNs = 250'000'000;

// Bumped by every queued message and by stopPolling; the sender thread sleeps on it. One for the
// process: a wake meant for another server's sender only makes it look at its ring again.
WakeWord& OutputQueuedWake() noexcept {
  static WakeWord word;
  return word;
}

// The device id of the first device of the wanted direction named exactly `name`; -1 none.
int FindDevice(IPortMidiDevices& devices, const std::string& name, bool input) {
  // Stricter than getPmIndexByName: letter case counts and partial names do not match.
  const int count = devices.countDevices();
  for (int id = 0; id < count; ++id) {
    const PmDeviceInfo* info = devices.deviceInfo(id);
    // The input and the output of one device can share a name, so a match in the wrong direction
    // does not end the search.
    if (!info || !info->name || name != info->name) continue;
    if (input ? info->input != 0 : info->output != 0) return id;
  }
  return -1;
}

// Collects the roles of the ports that were actually opened, not of those that were merely
// requested.
struct RoleFlags {
  bool track = false;
  bool sync = false;
  bool remote = false;
};

}  // namespace

MidiServer::MidiServer(Song* song) : song_(song) {
  // The hold comes before any device call and before the sender starts. Its result is kept, and
  // when PortMidi is unusable the rebuilds treat each routed entry as not found.
  const PortMidiHold hold = RetainPortMidi();
  if (hold.timeCalled) {
    TW_LOG(3, 3) << "[MIDI] Pt_Start -> " << static_cast<int>(hold.timeResult) << '\n';
  }
  portMidiUsable_ = hold.usable;
  startPolling();
}

MidiServer::~MidiServer() {
  // The order matters: the sender must be gone before its ports are closed, and the streams must
  // be closed before the release, which may terminate PortMidi.
  stopPolling();
  {
    std::lock_guard lock(mutex);
    closeInputPorts_();
  }
  {
    std::lock_guard lock(mutex);
    closeOutputPorts_();
  }
  const PortMidiRelease release = ReleasePortMidi();
  if (release.timeCalled) {
    TW_LOG(3, 3) << "[MIDI] Pt_Stop -> " << static_cast<int>(release.timeResult) << '\n';
  }
  TW_LOG(3, 3) << "Destroying MidiServer" << '\n';
}

// Caller holds mutex. Closes the streams and forgets the clock source with its tick count and last
// tick time, since they belonged to the closed ports. The smoothed tempo and the start, continue
// and stop counters stay, so a rebuild raises no false edge.
void MidiServer::closeInputPorts_() {
  IPortMidiDevices& devices = PortMidiDevices();
  for (MidiPort& port : inputPorts) {
    if (port.stream) devices.close(port.stream);
  }
  inputPorts.clear();
  activeInputStream.store(nullptr, std::memory_order_release);
  activeInputDeviceId.store(-1, std::memory_order_release);
  clockSourcePort.store(-1, std::memory_order_relaxed);
  clockRunning.store(false, std::memory_order_relaxed);
  clockTickCount.store(0, std::memory_order_relaxed);
  clockLastTickUs.store(0, std::memory_order_release);
  clockLostReported.store(false, std::memory_order_release);
}

// Caller holds mutex and has stopped the sender, which iterates over outputPorts without locking.
void MidiServer::closeOutputPorts_() {
  IPortMidiDevices& devices = PortMidiDevices();
  for (MidiPort& port : outputPorts) {
    if (port.stream) devices.close(port.stream);
  }
  outputPorts.clear();
  outputPortCount.store(0, std::memory_order_release);
  activeOutputStream.store(nullptr, std::memory_order_release);
  activeOutputDeviceId.store(-1, std::memory_order_release);
}

// Replaces all input ports. A missing or failing device is logged and skipped while the others
// stay open: with three routed entries and one missing, two are opened and the result is false. An
// empty list closes everything and returns true.
bool MidiServer::rebuildInputPorts(const std::vector<MidiRoutingEntry>& routing) {
  std::lock_guard lock(mutex);
  closeInputPorts_();
  IPortMidiDevices& devices = PortMidiDevices();
  size_t routed = 0;
  size_t opened = 0;
  RoleFlags any;
  bool haveActive = false;
  for (const MidiRoutingEntry& entry : routing) {
    // An entry without a role is not wanted, so it does not count towards the result.
    if (!entry.track && !entry.sync && !entry.remote) continue;
    ++routed;
    const int id = (portMidiUsable_ && !entry.name.empty()) ? FindDevice(devices, entry.name, true) : -1;
    if (id < 0) {
      TW_LOG(1, 1) << "[MIDI][ROUTING] Input device not found: '" << entry.name << "'" << '\n';
      continue;
    }
    PortMidiStream* stream = nullptr;
    const PmError result = devices.openInput(&stream, id, kPortBufferSize);
    if (result != pmNoError) {
      TW_LOG(1, 1) << "[MIDI][ROUTING] Failed to open input device '" << entry.name
                   << "' error=" << static_cast<int>(result) << '\n';
      continue;
    }
    inputPorts.push_back(MidiPort{id, entry.name, stream, entry.track, entry.sync, entry.remote});
    ++opened;
    any.track |= entry.track;
    any.sync |= entry.sync;
    any.remote |= entry.remote;
    // The active input is the first track port that opened, in routing order, not the first one
    // listed.
    if (!haveActive && entry.track) {
      haveActive = true;
      activeInputStream.store(stream, std::memory_order_release);
      activeInputDeviceId.store(id, std::memory_order_release);
    }
  }
  inputTrack.store(any.track ? 1 : 0, std::memory_order_release);
  inputSync.store(any.sync ? 1 : 0, std::memory_order_release);
  inputRemote.store(any.remote ? 1 : 0, std::memory_order_release);
  return opened == routed;
}

bool MidiServer::rebuildOutputPorts(const std::vector<MidiRoutingEntry>& routing) {
  // stopPolling joins the thread, so from here on this call may change outputPorts and move the
  // ring's read index, both of which the sender otherwise uses freely.
  const bool senderWasRunning = isPolling();
  if (senderWasRunning) stopPolling();
  bool ok = false;
  {
    std::lock_guard lock(mutex);
    IPortMidiDevices& devices = PortMidiDevices();
    for (const MidiPort& port : outputPorts) {
      if (!port.stream || !port.track) continue;
      // Sends All Notes Off (123) and then All Sound Off (120) on all 16 channels, 32 messages per
      // track port, while the old streams are still open. Otherwise notes sounding there could
      // hang, as their note-offs would go to the new ports.
      for (uint32_t ch = 0; ch < 16; ++ch) {
        devices.writeShort(port.stream, 0, Pm_Message(0xB0 | ch, 123, 0));
        devices.writeShort(port.stream, 0, Pm_Message(0xB0 | ch, 120, 0));
      }
    }
    // Drops what is still queued, since it was meant for the old ports. Moving the read index from
    // this thread is allowed only because the sender, its usual writer, has been joined.
    readIndex_.store(writeIndex_.load(std::memory_order_acquire), std::memory_order_release);
    closeOutputPorts_();

    size_t routed = 0;
    size_t opened = 0;
    RoleFlags any;
    for (const MidiRoutingEntry& entry : routing) {
      if (!entry.track && !entry.sync && !entry.remote) continue;
      ++routed;
      const int id = (portMidiUsable_ && !entry.name.empty()) ? FindDevice(devices, entry.name, false) : -1;
      if (id < 0) {
        TW_LOG(1, 1) << "[MIDI][ROUTING] Output device not found: '" << entry.name << "'" << '\n';
        continue;
      }
      PortMidiStream* stream = nullptr;
      const PmError result = devices.openOutput(&stream, id, kPortBufferSize, kOutputLatencyMs);
      if (result != pmNoError) {
        TW_LOG(1, 1) << "[MIDI][ROUTING] Failed to open output device '" << entry.name
                     << "' error=" << static_cast<int>(result) << '\n';
        continue;
      }
      outputPorts.push_back(MidiPort{id, entry.name, stream, entry.track, entry.sync, entry.remote});
      ++opened;
      any.track |= entry.track;
      any.sync |= entry.sync;
      any.remote |= entry.remote;
      // closeOutputPorts_ has set the stream to null, so the first track port that opens becomes
      // the active output and later ones leave it alone.
      if (activeOutputStream.load(std::memory_order_relaxed) == nullptr && entry.track) {
        activeOutputStream.store(stream, std::memory_order_release);
        activeOutputDeviceId.store(id, std::memory_order_release);
      }
    }
    outputPortCount.store(static_cast<uint32_t>(outputPorts.size()), std::memory_order_release);
    outputTrack.store(any.track ? 1 : 0, std::memory_order_release);
    outputSync.store(any.sync ? 1 : 0, std::memory_order_release);
    outputRemote.store(any.remote ? 1 : 0, std::memory_order_release);
    ok = opened == routed;
  }
  // Restarted only if it ran before, and after the lock is released, so the new thread starts with
  // the finished port list.
  if (senderWasRunning) startPolling();
  return ok;
}

std::vector<MidiPort> MidiServer::getInputPorts() const {
  std::lock_guard lock(mutex);
  // Returns a copy taken under the lock. Its stream pointers are valid only until the next rebuild
  // closes them.
  return inputPorts;
}

std::vector<MidiPort> MidiServer::getOutputPorts() const {
  std::lock_guard lock(mutex);
  return outputPorts;
}

int32_t MidiServer::getMidiInDevice() const { return activeInputDeviceId.load(std::memory_order_acquire); }

int32_t MidiServer::getMidiOutDevice() const { return activeOutputDeviceId.load(std::memory_order_acquire); }

// Takes no lock. The port count matters because an output with only the sync or remote role never
// becomes the active stream.
bool MidiServer::hasOutput() const {
  return activeOutputStream.load(std::memory_order_acquire) != nullptr ||
         outputPortCount.load(std::memory_order_acquire) != 0;
}

// Producer side of a ring with one producer and one consumer; two threads calling this at once
// could claim the same slot.
void MidiServer::queueOutputMessage(uint8_t status, uint8_t data1, uint8_t data2, uint8_t routeMask) {
  const uint32_t write = writeIndex_.load(std::memory_order_relaxed);
  const uint32_t next = (write + 1) % kOutputRingSize;
  // One slot stays free so that equal indices can mean empty. When the ring is full the message is
  // dropped without waiting.
  if (next == readIndex_.load(std::memory_order_acquire)) return;
  // Packed with the status in the lowest byte, as PortMidi expects: note-on 0x90, 60, 100 becomes
  // 0x643C90.
  outputRing_[write] = MidiOutputEntry{
      static_cast<uint32_t>(status) | (static_cast<uint32_t>(data1) << 8) | (static_cast<uint32_t>(data2) << 16),
      routeMask};
  // The release store publishes the filled slot, and the wake follows it so that the woken sender
  // finds the message.
  writeIndex_.store(next, std::memory_order_release);
  OutputQueuedWake().bump();
}

bool MidiServer::popOutputMessage(MidiOutputEntry& out) {
  const uint32_t read = readIndex_.load(std::memory_order_relaxed);
  if (read == writeIndex_.load(std::memory_order_acquire)) return false;
  out = outputRing_[read];
  // Advanced only after the copy, because the producer may reuse the slot as soon as it sees the
  // new index.
  readIndex_.store((read + 1) % kOutputRingSize, std::memory_order_release);
  return true;
}

uint32_t MidiServer::pendingOutputCount() const {
  const uint32_t write = writeIndex_.load(std::memory_order_acquire);
  const uint32_t read = readIndex_.load(std::memory_order_acquire);
  // Adding the size first keeps the unsigned subtraction from wrapping. If the ring had 8 slots,
  // write 1 and read 6 would give 3 pending.
  return (write + kOutputRingSize - read) % kOutputRingSize;
}

void MidiServer::startPolling() {
  // The exchange lets only one caller start the thread. Assigning over a running std::thread would
  // end the process.
  if (senderRunning.exchange(1, std::memory_order_acq_rel) != 0) return;
  sender_ = std::thread([this] { senderThreadMain_(); });
}

void MidiServer::stopPolling() {
  // The flag is cleared before the bump, so a sleeping sender wakes, sees 0 and leaves its loop.
  // Messages still in the ring stay there for the next start.
  if (senderRunning.exchange(0, std::memory_order_acq_rel) == 0) return;
  OutputQueuedWake().bump();
  if (sender_.joinable()) sender_.join();
  sender_ = std::thread();
}

void MidiServer::senderThreadMain_() {
  // Safe to keep for the thread's life, as the seam may be replaced only while no server exists.
  IPortMidiDevices& devices = PortMidiDevices();
  MidiOutputEntry entry;
  while (senderRunning.load(std::memory_order_acquire) != 0) {
    // Read before the ring is checked, so a message queued between the failed pop and the sleep
    // leaves the word different from seen instead of going unnoticed.
    const uint32_t seen = OutputQueuedWake().value();
    if (!popOutputMessage(entry)) {
      // Asleep until a message is queued or the sender is stopped: an idle output costs nothing
      // and a queued message goes out at once. The timeout is only a safety net.
      const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
      OutputQueuedWake().sleepUntil(seen, now + kSenderIdleTimeoutNs);
      continue;
    }
    bool written = false;
    for (const MidiPort& port : outputPorts) {
      if (!port.stream) continue;
      // One shared role is enough, and a port that matches on two roles still gets the message
      // once.
      const bool wanted = ((entry.routeMask & kMidiRouteTrack) && port.track) ||
                          ((entry.routeMask & kMidiRouteSync) && port.sync) ||
                          ((entry.routeMask & kMidiRouteRemote) && port.remote);
      if (!wanted) continue;
      devices.writeShort(port.stream, 0, static_cast<PmMessage>(entry.message));
      written = true;
    }
    if (!written) {
      // When no port has a matching role, the message goes to the first track output: a sync
      // message with only a track port open is sent there. Without that either, it is discarded
      // and not counted as activity.
      PortMidiStream* fallback = activeOutputStream.load(std::memory_order_acquire);
      if (!fallback) continue;
      devices.writeShort(fallback, 0, static_cast<PmMessage>(entry.message));
    }
    // Counts messages, not writes, so one sent to three ports adds 1.
    midiOutActivityCounter.fetch_add(1, std::memory_order_relaxed);
  }
}

void MidiServer::handleClockMessage(int32_t port, uint8_t status, int64_t micros) {
  const int64_t last = clockLastTickUs.load(std::memory_order_acquire);
  // Stale means that no tick time is recorded or that the last one is older than the limit. A
  // timestamp at or before the last tick does not count as stale.
  const bool stale = last == 0 || (last < micros && micros - last > kClockStaleMicros);
  const int32_t source = clockSourcePort.load(std::memory_order_relaxed);
  // The first port to send clock owns it. Another port is ignored until the owner falls silent, so
  // two clocks cannot mix their ticks.
  if (source >= 0 && port != source && !stale) return;
  if (port != source) {
    clockSourcePort.store(port, std::memory_order_relaxed);
    // A takeover after silence starts counting at zero, and clearing the last time keeps the gap
    // between the two devices from being read as a tempo.
    if (stale) {
      clockTickCount.store(0, std::memory_order_relaxed);
      clockLastTickUs.store(0, std::memory_order_release);
    }
  }
  switch (status) {
    case 0xF8: {
      const int64_t prev = clockLastTickUs.exchange(micros, std::memory_order_acq_rel);
      if (prev != 0 && prev < micros) {
        // MIDI clock has 24 ticks per quarter note, so a gap of 20833 microseconds gives about 120
        // BPM. A gap above 2.5 seconds falls below 1 and leaves the tempo unchanged.
        const double instant = 60000000.0 / (static_cast<double>(micros - prev) * 24.0);
        if (std::isfinite(instant) && instant >= 1.0 && instant <= 999.0) {
          const double bpm = clockBpm.load(std::memory_order_relaxed);
          // Smooths timing jitter: at 120 BPM a single reading of 130 moves the tempo to 121.5.
          // The first valid reading is taken whole, as there is nothing to blend with.
          clockBpm.store(bpm > 1.0 ? bpm * 0.85 + instant * 0.15 : instant, std::memory_order_relaxed);
        }
      }
      clockTickCount.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    case 0xFA:
      clockTickCount.store(0, std::memory_order_relaxed);
      clockRunning.store(true, std::memory_order_relaxed);
      clockLastTickUs.store(micros, std::memory_order_release);
      // Raised after the count and time are reset, so a thread that sees the new edge through
      // takeStartEdge also sees position zero.
      clockStartCount.fetch_add(1, std::memory_order_acq_rel);
      clockLostReported.store(false, std::memory_order_release);
      break;
    case 0xFB:
      // Unlike Start, the tick count is kept, so the position resumes where it stood.
      clockRunning.store(true, std::memory_order_relaxed);
      clockContinueCount.fetch_add(1, std::memory_order_acq_rel);
      clockLostReported.store(false, std::memory_order_release);
      break;
    case 0xFC:
      clockRunning.store(false, std::memory_order_relaxed);
      clockStopCount.fetch_add(1, std::memory_order_acq_rel);
      clockLostReported.store(false, std::memory_order_release);
      break;
    default:
      break;
  }
}

// Several messages between two polls merge into one edge: with count 3 and taken 1 this returns
// true and stores 3, and the next call returns false. taken is a plain integer, so each edge needs
// a single polling thread.
bool MidiServer::takeEdge_(const std::atomic<int32_t>& count, int32_t& taken) {
  const int32_t now = count.load(std::memory_order_acquire);
  if (now == taken) return false;
  taken = now;
  return true;
}

bool MidiServer::takeStartEdge() { return takeEdge_(clockStartCount, takenStartCount_); }
bool MidiServer::takeContinueEdge() { return takeEdge_(clockContinueCount, takenContinueCount_); }
bool MidiServer::takeStopEdge() { return takeEdge_(clockStopCount, takenStopCount_); }

double MidiServer::clockPositionInBars(int64_t nowMicros) const {
  const double base = static_cast<double>(clockTickCount.load(std::memory_order_relaxed)) / kClocksPerBar;
  const int64_t last = clockLastTickUs.load(std::memory_order_acquire);
  const double bpm = clockBpm.load(std::memory_order_relaxed);
  // Without a past tick or a usable tempo the position is just the counted ticks. Writing !(bpm >
  // 1.0) also catches NaN.
  if (last == 0 || last >= nowMicros || !(bpm > 1.0) || !std::isfinite(bpm)) return base;
  // A bar is four beats, so 120 BPM gives 2000000 microseconds per bar, and 500000 since the last
  // tick adds 0.25 bar. The added part keeps growing while no new tick arrives.
  const double usPerBar = 240000000.0 / bpm;
  if (!(usPerBar > 0.0) || !std::isfinite(usPerBar)) return base;
  return base + static_cast<double>(nowMicros - last) / usPerBar;
}

bool MidiServer::isClockAlive(int64_t nowMicros, int64_t windowMicros) const {
  const int64_t last = clockLastTickUs.load(std::memory_order_acquire);
  // Zero means no tick yet. The window's end is included, and a time before the last tick counts
  // as not alive.
  return last != 0 && nowMicros >= last && nowMicros - last <= windowMicros;
}

// Returns true once and then false until a Start, Continue or Stop message or an input rebuild
// arms it again; ticks alone do not. It does not test the clock itself, so the caller decides when
// it is lost.
bool MidiServer::takeClockLost() { return !clockLostReported.exchange(true, std::memory_order_acq_rel); }

}  // namespace tw
