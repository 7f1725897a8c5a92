#pragma once
// A scripted PortMidi and PortTime: a device list, input messages queued per device, and a
// record of opens, closes and writes. Safe to use from the MIDI sender thread and the test at
// once. It also remembers whether PortMidi is initialised and counts the calls that reached it
// while it was not (a terminated PortMidi must never be used).
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/midi_device_lookup.h"
#include "runtime/pi_mutex.h"

namespace tw::test {

struct FakeMidiDevice {
  std::string name;
  bool input = false;
  bool output = false;
  PmError openResult = pmNoError;
};

struct FakeMidiWrite {
  int deviceId = -1;
  PmMessage message = 0;
};

class FakePortMidiDevices final : public IPortMidiDevices {
 public:
  explicit FakePortMidiDevices(std::vector<FakeMidiDevice> devices);
  PmError initResult = pmNoError;
  int initializeCalls = 0;
  // What PortMidi reports as its pending host error (empty: none).
  std::string hostError;

  PmError initialize() override;
  PmError terminate() override;
  int countDevices() override;
  const PmDeviceInfo* deviceInfo(int id) override;
  PmError openInput(PortMidiStream** stream, int id, int32_t bufferSize) override;
  PmError openOutput(PortMidiStream** stream, int id, int32_t bufferSize, int32_t latency) override;
  PmError close(PortMidiStream* stream) override;
  PmError poll(PortMidiStream* stream) override;
  int read(PortMidiStream* stream, PmEvent* buffer, int32_t length) override;
  PmError writeShort(PortMidiStream* stream, PmTimestamp when, PmMessage message) override;
  void hostErrorText(char* text, unsigned length) override;
  PtError timeStart(int resolutionMs) override;
  PtError timeStop() override;

  // Queues messages that the open input stream of `deviceId` will read.
  void queueInput(int deviceId, const std::vector<PmEvent>& events);
  // Makes every poll of `deviceId`'s input report `error` (pmNoError restores normal polls).
  void setPollError(int deviceId, PmError error);

  std::vector<FakeMidiWrite> writes() const;
  void clearWrites();
  int openStreams(int deviceId, bool input) const;  // currently open streams of the device
  int opens(int deviceId, bool input) const;        // opens since construction
  int terminateCalls() const;
  int timeStartCalls() const;
  int timeStopCalls() const;
  int callsWhileTerminated() const;
  bool initialized() const;

 private:
  struct Stream {
    int deviceId = -1;
    bool input = false;
    bool open = true;
  };
  Stream* find_(PortMidiStream* stream);  // caller holds mutex_
  void touch_();                          // caller holds mutex_

  // Priority-inheriting, as a real device's poll must be safe on the core thread, which polls
  // the inputs every pass.
  mutable PiMutex mutex_;
  std::deque<std::string> names_;
  std::vector<PmDeviceInfo> infos_;
  std::vector<PmError> openResults_;
  std::deque<Stream> streams_;
  // A device's queued input: read from `next` on; emptied by read without giving back its
  // storage, since the engine reads on its render thread, where a real PortMidi frees nothing.
  struct InputQueue {
    std::vector<PmEvent> events;
    size_t next = 0;
  };
  std::map<int, InputQueue> inputs_;
  std::map<int, PmError> pollErrors_;
  std::vector<FakeMidiWrite> writes_;
  std::map<std::pair<int, bool>, int> opens_;
  bool initialized_ = false;
  int terminateCalls_ = 0;
  int timeStartCalls_ = 0;
  int timeStopCalls_ = 0;
  int callsWhileTerminated_ = 0;
};

// Installs a device list for one scope (PortMidi initialisation runs again on it). Make no
// MidiServer outlive it.
class ScopedFakePortMidi {
 public:
  explicit ScopedFakePortMidi(FakePortMidiDevices& fake) : previous_(SetPortMidiDevices(&fake)) {}
  ~ScopedFakePortMidi() { SetPortMidiDevices(previous_); }
  ScopedFakePortMidi(const ScopedFakePortMidi&) = delete;
  ScopedFakePortMidi& operator=(const ScopedFakePortMidi&) = delete;

 private:
  IPortMidiDevices* previous_;
};

// One short message as PortMidi reads it.
inline PmEvent MidiIn(uint8_t status, uint8_t data1, uint8_t data2, PmTimestamp timestampMs = 0) {
  return PmEvent{Pm_Message(status, data1, data2), timestampMs};
}

}  // namespace tw::test
