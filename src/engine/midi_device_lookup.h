#pragma once
// PortMidi and PortTime as the process sees them: one seam that carries every PortMidi and
// PortTime call (tests install a scripted one), the process-wide initialisation shared by the
// device lookups and the MIDI server, and the device lookup by the names that settings and
// MIDI routing store. Core or UI thread unless said otherwise.
#include <portmidi.h>
#include <porttime.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tw {

// Every PortMidi and PortTime call of the process goes through one of these.
class IPortMidiDevices {
 public:
  virtual ~IPortMidiDevices() = default;
  virtual PmError initialize() = 0;
  virtual PmError terminate() = 0;
  virtual int countDevices() = 0;
  virtual const PmDeviceInfo* deviceInfo(int id) = 0;
  // Opened without driver info, time procedure or time info.
  virtual PmError openInput(PortMidiStream** stream, int id, int32_t bufferSize) = 0;
  virtual PmError openOutput(PortMidiStream** stream, int id, int32_t bufferSize,
                             int32_t latency) = 0;
  virtual PmError close(PortMidiStream* stream) = 0;
  // pmGotData when messages wait, pmNoData when none, else an error. Core thread.
  virtual PmError poll(PortMidiStream* stream) = 0;
  // Messages read into `buffer` (at most `length`), or a negative PmError. Core thread.
  virtual int read(PortMidiStream* stream, PmEvent* buffer, int32_t length) = 0;
  // MIDI output sender thread, or the core thread while the sender is stopped.
  virtual PmError writeShort(PortMidiStream* stream, PmTimestamp when, PmMessage message) = 0;
  // PortMidi's pending host error text into `text` (at most `length` bytes with the terminator);
  // an empty string when there is none.
  virtual void hostErrorText(char* text, unsigned length) = 0;
  virtual PtError timeStart(int resolutionMs) = 0;
  virtual PtError timeStop() = 0;
};

// Installs `devices` (null restores PortMidi itself) and returns the one it replaces; the
// one-time initialisation runs again on the new one. Only while no MidiServer exists.
IPortMidiDevices* SetPortMidiDevices(IPortMidiDevices* devices);

// The installed seam. Any thread, the core thread's block render too: never waits, not even for
// a device scan in progress.
IPortMidiDevices& PortMidiDevices();

// Initialises PortMidi when it is not initialised (logged "[MIDI] Pm_Initialize -> " with the
// result); true when PortMidi is usable. A failed first initialisation holds for the process.
// Any thread.
bool initPortMidiOnce();

// Runs `scan` on the installed seam with PortMidi initialised, under the lock that keeps the
// last MidiServer from terminating PortMidi meanwhile; false (scan not run) when PortMidi is
// not usable. Any thread; `scan` must not create or destroy a MidiServer.
bool WithPortMidiDevices(const std::function<void(IPortMidiDevices&)>& scan);

// A MidiServer's hold on PortMidi and PortTime. The first hold initialises PortMidi (when
// needed) and starts PortTime at 1 ms; the last release stops PortTime (when this started it)
// and terminates PortMidi, so that a later hold, or a lookup, initialises it again instead of
// meeting a terminated PortMidi. The results say what was called, for the caller's log lines.
// Any thread.
struct PortMidiHold {
  bool usable = false;       // PortMidi initialised
  bool timeCalled = false;   // this hold called Pt_Start
  PtError timeResult = ptNoError;
};
struct PortMidiRelease {
  bool timeCalled = false;   // this release called Pt_Stop
  PtError timeResult = ptNoError;
  bool terminated = false;   // this release called Pm_Terminate
  PmError terminateResult = pmNoError;
};
PortMidiHold RetainPortMidi();
PortMidiRelease ReleasePortMidi();

// PortMidi device id for a port name: empty name -1; first an exact match ignoring letter case,
// then the first device whose name contains the name or is contained in it (logged); -1 and a
// log line when none, or when PortMidi failed to initialise. Only devices of the wanted
// direction count.
int getPmIndexByName(const std::string& name, bool input);

// The name PortMidi gives device `id`; empty for a negative id, a device without info or name,
// or when PortMidi is not usable.
std::string getPmDeviceName(int id);

// PortMidi's pending host error text; empty when there is none or PortMidi is not usable.
std::string getPmHostErrorText();

}  // namespace tw
