/*
 * Plays PortMidi and PortTime from memory, so code behind the device interface runs against a
 * scripted device list. The constructor fills parallel tables indexed by device id; opening adds a
 * stream record whose address is the handle, and later calls look that handle up again. Input
 * queues and poll errors are keyed by device, not by stream, so they outlast a close and reopen.
 * Every public method takes the one mutex.
 */
#include "support/fake_port_midi.h"

#include <algorithm>
#include <mutex>

namespace tw::test {

FakePortMidiDevices::FakePortMidiDevices(std::vector<FakeMidiDevice> devices) {
  for (const FakeMidiDevice& d : devices) {
    // The info keeps a raw pointer into this string. A deque leaves its elements in place on
    // push_back; a growing vector would move them and leave earlier pointers dangling, short
    // strings included.
    names_.push_back(d.name);
    PmDeviceInfo info{};
    info.structVersion = 1;
    info.interf = "ALSA";
    info.name = names_.back().c_str();
    info.input = d.input ? 1 : 0;
    info.output = d.output ? 1 : 0;
    infos_.push_back(info);
    openResults_.push_back(d.openResult);
  }
}

void FakePortMidiDevices::touch_() {
  // Only counts; the call still goes on and gives its normal result.
  if (!initialized_) ++callsWhileTerminated_;
}

FakePortMidiDevices::Stream* FakePortMidiDevices::find_(PortMidiStream* stream) {
  for (Stream& s : streams_) {
    // Compares addresses and never dereferences the handle, so an unknown or null one simply
    // yields nullptr.
    if (static_cast<void*>(&s) == stream) return &s;
  }
  return nullptr;
}

PmError FakePortMidiDevices::initialize() {
  std::lock_guard<PiMutex> lock(mutex_);
  ++initializeCalls;
  // A scripted failure leaves the fake uninitialised, so later device calls are counted as made
  // while terminated.
  initialized_ = initResult == pmNoError;
  return initResult;
}

PmError FakePortMidiDevices::terminate() {
  std::lock_guard<PiMutex> lock(mutex_);
  // Must precede clearing the flag: the first terminate after a good initialize is not counted, a
  // second one is.
  touch_();
  ++terminateCalls_;
  initialized_ = false;
  return pmNoError;
}

int FakePortMidiDevices::countDevices() {
  std::lock_guard<PiMutex> lock(mutex_);
  touch_();
  return static_cast<int>(infos_.size());
}

const PmDeviceInfo* FakePortMidiDevices::deviceInfo(int id) {
  std::lock_guard<PiMutex> lock(mutex_);
  touch_();
  if (id < 0 || static_cast<size_t>(id) >= infos_.size()) return nullptr;
  return &infos_[static_cast<size_t>(id)];
}

PmError FakePortMidiDevices::openInput(PortMidiStream** stream, int id, int32_t) {
  std::lock_guard<PiMutex> lock(mutex_);
  touch_();
  // The range test comes first because it guards the indexing, here and in openResults_ below.
  if (id < 0 || static_cast<size_t>(id) >= infos_.size() || !infos_[static_cast<size_t>(id)].input) {
    return pmInvalidDeviceId;
  }
  if (openResults_[static_cast<size_t>(id)] != pmNoError) return openResults_[static_cast<size_t>(id)];
  // Closed records stay in the deque, so addresses are never reused and an old handle cannot match
  // a newer stream.
  streams_.push_back(Stream{id, true, true});
  // Reached only on success, so refused opens are not counted. After open, close, open, opens
  // gives 2 and openStreams 1.
  ++opens_[{id, true}];
  *stream = static_cast<PortMidiStream*>(&streams_.back());
  return pmNoError;
}

PmError FakePortMidiDevices::openOutput(PortMidiStream** stream, int id, int32_t, int32_t) {
  std::lock_guard<PiMutex> lock(mutex_);
  touch_();
  if (id < 0 || static_cast<size_t>(id) >= infos_.size() || !infos_[static_cast<size_t>(id)].output) {
    return pmInvalidDeviceId;
  }
  if (openResults_[static_cast<size_t>(id)] != pmNoError) return openResults_[static_cast<size_t>(id)];
  streams_.push_back(Stream{id, false, true});
  ++opens_[{id, false}];
  *stream = static_cast<PortMidiStream*>(&streams_.back());
  return pmNoError;
}

PmError FakePortMidiDevices::close(PortMidiStream* stream) {
  std::lock_guard<PiMutex> lock(mutex_);
  touch_();
  Stream* s = find_(stream);
  if (!s || !s->open) return pmBadPtr;
  s->open = false;
  return pmNoError;
}

PmError FakePortMidiDevices::poll(PortMidiStream* stream) {
  std::lock_guard<PiMutex> lock(mutex_);
  touch_();
  Stream* s = find_(stream);
  if (!s || !s->open) return pmBadPtr;
  const auto error = pollErrors_.find(s->deviceId);
  // An error hides queued input without dropping it; a stored pmNoError falls through to the
  // queue.
  if (error != pollErrors_.end() && error->second != pmNoError) return error->second;
  const auto queued = inputs_.find(s->deviceId);
  return (queued != inputs_.end() && queued->second.next < queued->second.events.size()) ? pmGotData : pmNoData;
}

int FakePortMidiDevices::read(PortMidiStream* stream, PmEvent* buffer, int32_t length) {
  std::lock_guard<PiMutex> lock(mutex_);
  touch_();
  Stream* s = find_(stream);
  if (!s || !s->open) return pmBadPtr;
  const auto queued = inputs_.find(s->deviceId);
  if (queued == inputs_.end()) return 0;
  InputQueue& queue = queued->second;
  int n = 0;
  while (n < length && queue.next < queue.events.size()) buffer[n++] = queue.events[queue.next++];
  // With 5 events queued and length 3, the first read returns 3 and leaves next at 3; the second
  // returns 2 and lands here, resetting the queue.
  if (queue.next == queue.events.size()) {
    queue.events.clear();  // keeps its storage
    queue.next = 0;
  }
  return n;
}

PmError FakePortMidiDevices::writeShort(PortMidiStream* stream, PmTimestamp, PmMessage message) {
  std::lock_guard<PiMutex> lock(mutex_);
  touch_();
  Stream* s = find_(stream);
  // Output streams only: an input handle gets the same pmBadPtr as a closed one, and nothing is
  // recorded.
  if (!s || !s->open || s->input) return pmBadPtr;
  writes_.push_back(FakeMidiWrite{s->deviceId, message});
  return pmNoError;
}

void FakePortMidiDevices::hostErrorText(char* text, unsigned length) {
  std::lock_guard<PiMutex> lock(mutex_);
  if (length == 0) return;
  // Leaves room for the terminator: a 12-character error with length 8 copies 7 characters and
  // puts the null at text[7].
  const size_t n = std::min<size_t>(hostError.size(), length - 1);
  hostError.copy(text, n);
  text[n] = '\0';
}

PtError FakePortMidiDevices::timeStart(int) {
  std::lock_guard<PiMutex> lock(mutex_);
  ++timeStartCalls_;
  return ptNoError;
}

PtError FakePortMidiDevices::timeStop() {
  std::lock_guard<PiMutex> lock(mutex_);
  ++timeStopCalls_;
  return ptNoError;
}

void FakePortMidiDevices::queueInput(int deviceId, const std::vector<PmEvent>& events) {
  std::lock_guard<PiMutex> lock(mutex_);
  std::vector<PmEvent>& queue = inputs_[deviceId].events;
  // Appending keeps the read position valid even when the queue is half read. No stream need be
  // open yet.
  queue.insert(queue.end(), events.begin(), events.end());
}

void FakePortMidiDevices::setPollError(int deviceId, PmError error) {
  std::lock_guard<PiMutex> lock(mutex_);
  pollErrors_[deviceId] = error;
}

std::vector<FakeMidiWrite> FakePortMidiDevices::writes() const {
  std::lock_guard<PiMutex> lock(mutex_);
  // Copied under the lock, so the caller can inspect it while another thread keeps writing.
  return writes_;
}

void FakePortMidiDevices::clearWrites() {
  std::lock_guard<PiMutex> lock(mutex_);
  writes_.clear();
}

int FakePortMidiDevices::openStreams(int deviceId, bool input) const {
  std::lock_guard<PiMutex> lock(mutex_);
  return static_cast<int>(std::count_if(streams_.begin(), streams_.end(), [&](const Stream& s) {
    return s.open && s.deviceId == deviceId && s.input == input;
  }));
}

int FakePortMidiDevices::opens(int deviceId, bool input) const {
  std::lock_guard<PiMutex> lock(mutex_);
  const auto it = opens_.find({deviceId, input});
  return it == opens_.end() ? 0 : it->second;
}

int FakePortMidiDevices::terminateCalls() const {
  std::lock_guard<PiMutex> lock(mutex_);
  return terminateCalls_;
}

int FakePortMidiDevices::timeStartCalls() const {
  std::lock_guard<PiMutex> lock(mutex_);
  return timeStartCalls_;
}

int FakePortMidiDevices::timeStopCalls() const {
  std::lock_guard<PiMutex> lock(mutex_);
  return timeStopCalls_;
}

int FakePortMidiDevices::callsWhileTerminated() const {
  std::lock_guard<PiMutex> lock(mutex_);
  return callsWhileTerminated_;
}

bool FakePortMidiDevices::initialized() const {
  std::lock_guard<PiMutex> lock(mutex_);
  return initialized_;
}

}  // namespace tw::test
