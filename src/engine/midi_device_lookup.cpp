/*
 * Guards the process's use of PortMidi and PortTime with one lock, one initialisation state and a
 * count of holders. Calls go through a replaceable seam whose default forwards to the real
 * libraries. Lookups initialise PortMidi on demand, whether or not anyone holds it. The first
 * RetainPortMidi starts the timer, and the ReleasePortMidi that brings the count back to zero
 * stops it and terminates PortMidi. Afterwards the state returns to uninitialised, so the next
 * lookup or hold starts over.
 */
#include "engine/midi_device_lookup.h"

#include <atomic>
#include <mutex>

#include "engine/sound_library_messages.h"
#include "runtime/log.h"

namespace tw {
namespace {

// Has no state of its own, so the single static instance below can serve any number of callers.
class RealPortMidiDevices final : public IPortMidiDevices {
 public:
  PmError initialize() override {
    // Its ALSA sequencer's complaint (no sequencer device) goes to the log, not the terminal.
    RouteAlsaMessagesToLog();
    return Pm_Initialize();
  }
  PmError terminate() override { return Pm_Terminate(); }
  int countDevices() override { return Pm_CountDevices(); }
  const PmDeviceInfo* deviceInfo(int id) override { return Pm_GetDeviceInfo(id); }
  PmError openInput(PortMidiStream** stream, int id, int32_t bufferSize) override {
    return Pm_OpenInput(stream, id, nullptr, bufferSize, nullptr, nullptr);
  }
  PmError openOutput(PortMidiStream** stream, int id, int32_t bufferSize, int32_t latency) override {
    return Pm_OpenOutput(stream, id, nullptr, bufferSize, nullptr, nullptr, latency);
  }
  PmError close(PortMidiStream* stream) override { return Pm_Close(stream); }
  PmError poll(PortMidiStream* stream) override { return Pm_Poll(stream); }
  int read(PortMidiStream* stream, PmEvent* buffer, int32_t length) override {
    return Pm_Read(stream, buffer, length);
  }
  PmError writeShort(PortMidiStream* stream, PmTimestamp when, PmMessage message) override {
    return Pm_WriteShort(stream, when, message);
  }
  void hostErrorText(char* text, unsigned length) override { Pm_GetHostErrorText(text, length); }
  PtError timeStart(int resolutionMs) override { return Pt_Start(resolutionMs, nullptr, nullptr); }
  PtError timeStop() override { return Pt_Stop(); }
};

RealPortMidiDevices gRealDevices;

// kFailed is sticky: InitLocked tries only from kNone, and of the two places that go back to
// kNone, ReleasePortMidi does so only from kUsable. Installing a seam clears a failure.
enum class InitState { kNone, kUsable, kFailed };

// One lock for the seam's replacement, the initialisation and the holds, so that a lookup never
// scans a PortMidi that the last server is terminating. The seam itself is also published for
// readers that must not wait for a scan: the core thread polls the open inputs every block.
std::recursive_mutex gMutex;
std::atomic<IPortMidiDevices*> gDevices{&gRealDevices};  // replaced under gMutex, read anywhere
InitState gInit = InitState::kNone;          // under gMutex
int gHolders = 0;                            // under gMutex
// True only when Pt_Start reported success, so a timer that something else was already running is
// not stopped here.
bool gTimeStarted = false;                   // under gMutex

// Caller holds gMutex.
bool InitLocked() {
  if (gInit == InitState::kNone) {
    [&] {
      const PmError result = gDevices.load()->initialize();
      gInit = result == pmNoError ? InitState::kUsable : InitState::kFailed;
      TW_LOG(3, 3) << "[MIDI] Pm_Initialize -> " << static_cast<int>(result) << '\n';
    }();
  }
  return gInit == InitState::kUsable;
}

// Changes ASCII letters only, independent of the locale. Other bytes, such as those of UTF-8
// sequences, pass through, so accented letters must match exactly.
std::string Upper(const std::string& s) {
  std::string out = s;
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

}  // namespace

IPortMidiDevices* SetPortMidiDevices(IPortMidiDevices* devices) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  IPortMidiDevices* previous = gDevices.load();
  gDevices.store(devices ? devices : &gRealDevices);
  // The state describes the seam being replaced, so it starts afresh. The old seam gets no
  // terminate or timeStop call here, and a hold still out would no longer be counted.
  gInit = InitState::kNone;
  gHolders = 0;
  gTimeStarted = false;
  return previous;
}

IPortMidiDevices& PortMidiDevices() { return *gDevices.load(); }

bool initPortMidiOnce() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  return InitLocked();
}

bool WithPortMidiDevices(const std::function<void(IPortMidiDevices&)>& scan) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  if (!InitLocked()) return false;
  // Runs with the lock held, so other threads' lookups wait until it returns. The mutex is
  // recursive, so scan may itself call lookups such as getPmIndexByName.
  scan(*gDevices.load());
  return true;
}

PortMidiHold RetainPortMidi() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  PortMidiHold hold;
  // Counted even when PortMidi turns out unusable, so every retain needs its release. A second
  // hold raises the count from 1 to 2 and only reports usable.
  if (gHolders++ == 0) {
    hold.timeCalled = true;
    hold.timeResult = gDevices.load()->timeStart(1);
    gTimeStarted = hold.timeResult == ptNoError;
  }
  hold.usable = InitLocked();
  return hold;
}

PortMidiRelease ReleasePortMidi() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  PortMidiRelease release;
  // A release without a hold does nothing, and one that is not the last returns the default
  // result: from 2 holds the first call leaves 1 and stops here, the second reaches 0 and goes on.
  if (gHolders == 0 || --gHolders != 0) return release;
  if (gTimeStarted) {
    release.timeCalled = true;
    release.timeResult = gDevices.load()->timeStop();
    gTimeStarted = false;
  }
  // After a failed initialisation there is nothing to terminate, and the failure stays recorded.
  if (gInit == InitState::kUsable) {
    release.terminated = true;
    release.terminateResult = gDevices.load()->terminate();
    gInit = InitState::kNone;
  }
  return release;
}

int getPmIndexByName(const std::string& name, bool input) {
  // An empty string is contained in every name, so without this the second pass would return the
  // first device of the direction.
  if (name.empty()) return -1;
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  if (!InitLocked()) return -1;
  IPortMidiDevices* devices = gDevices.load();
  const std::string wanted = Upper(name);
  const int count = devices->countDevices();
  // Null for a device that has no info, no name or the wrong direction, so both passes skip the
  // same devices.
  auto usable = [&](int id) -> const PmDeviceInfo* {
    const PmDeviceInfo* info = devices->deviceInfo(id);
    if (!info || !info->name) return nullptr;
    if (input ? !info->input : !info->output) return nullptr;
    return info;
  };
  // The exact pass covers all devices before any partial match is tried. For "USB MIDI 2" with
  // devices "USB MIDI" and "USB MIDI 2" it returns 1, where the second pass alone would stop at 0.
  for (int id = 0; id < count; ++id) {
    const PmDeviceInfo* info = usable(id);
    if (info && Upper(info->name) == wanted) return id;
  }
  for (int id = 0; id < count; ++id) {
    const PmDeviceInfo* info = usable(id);
    if (!info) continue;
    const std::string have = Upper(info->name);
    if (have.find(wanted) != std::string::npos || wanted.find(have) != std::string::npos) {
      TW_LOG(3, 3) << "[MIDI] Fuzzy PortMIDI match: requested '" << name << "' -> '"
                   << info->name << "' (index " << id << ")" << '\n';
      return id;
    }
  }
  TW_LOG(3, 3) << "[MIDI] PortMIDI device not found by name: '" << name
               << "' (input=" << (input ? 1 : 0) << ")" << '\n';
  return -1;
}

std::string getPmDeviceName(int id) {
  if (id < 0) return {};
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  if (!InitLocked() || id >= gDevices.load()->countDevices()) return {};
  const PmDeviceInfo* info = gDevices.load()->deviceInfo(id);
  // Copied into a string while the lock is held, because PortMidi owns the text and may be
  // terminated once the lock is free.
  return info && info->name ? std::string(info->name) : std::string();
}

std::string getPmHostErrorText() {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  if (!InitLocked()) return {};
  char text[256] = {};
  gDevices.load()->hostErrorText(text, sizeof text);
  // Ends the text whatever the seam wrote, so the conversion to a string cannot run past the
  // buffer.
  text[sizeof text - 1] = '\0';
  return text;
}

}  // namespace tw
