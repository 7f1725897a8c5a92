/*
 * Compares the wanted MIDI routing with the ports now open and rebuilds only the sides that
 * differ. Both lists pass through the same normalization first, so a different order or a repeated
 * name does not count as a change. A rebuild happens between pausing the engine and putting its
 * earlier state back; the core's remembered device names are then refreshed and the result is
 * published.
 */
#include "core/commands/midi_routing_live_apply.h"

#include <algorithm>
#include <string>

#include "runtime/log.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/midi_device_lookup.h"
#include "engine/midi_server.h"

namespace tw {
namespace {

bool SameEntry(const MidiRoutingEntry& a, const MidiRoutingEntry& b) {
  return a.name == b.name && a.track == b.track && a.sync == b.sync && a.remote == b.remote;
}

bool SameRouting(const std::vector<MidiRoutingEntry>& a, const std::vector<MidiRoutingEntry>& b) {
  // The four-iterator form also returns false for lists of different lengths. It compares position
  // by position, so both lists have to be normalized first.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameEntry);
}

std::vector<MidiRoutingEntry> RoutingOfPorts(const std::vector<MidiPort>& ports) {
  std::vector<MidiRoutingEntry> list;
  for (const MidiPort& port : ports) {
    if (port.name.empty()) continue;
    list.push_back({port.name, port.track, port.sync, port.remote});
  }
  return NormalizeMidiRoutingList(list);
}

std::vector<MidiRoutingEntry> Boxed(const HeapBox<std::vector<MidiRoutingEntry>>& box) {
  // A missing list is treated as an empty one, which asks for no ports on that side.
  return box ? *box : std::vector<MidiRoutingEntry>();
}

}  // namespace

std::vector<MidiRoutingEntry> NormalizeMidiRoutingList(const std::vector<MidiRoutingEntry>& list) {
  std::vector<MidiRoutingEntry> out;
  for (const MidiRoutingEntry& entry : list) {
    if (entry.name.empty() || !(entry.track || entry.sync || entry.remote)) continue;
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const MidiRoutingEntry& e) { return e.name == entry.name; });
    if (same != out.end()) {
      // Roles add up across repeats: one entry "A" with track and another "A" with sync become a
      // single "A" with both.
      same->track = same->track || entry.track;
      same->sync = same->sync || entry.sync;
      same->remote = same->remote || entry.remote;
    } else {
      out.push_back(entry);
    }
  }
  // Names are unique by now, so sorting by name alone gives one fixed order.
  std::sort(out.begin(), out.end(), [](const MidiRoutingEntry& a, const MidiRoutingEntry& b) {
    return a.name < b.name;
  });
  return out;
}

std::vector<MidiRoutingEntry> CurrentMidiInputRouting(const MidiServer& midi) {
  return RoutingOfPorts(midi.getInputPorts());
}

std::vector<MidiRoutingEntry> CurrentMidiOutputRouting(const MidiServer& midi) {
  return RoutingOfPorts(midi.getOutputPorts());
}

void publishMidiRoutingResult(CoreThread& core, bool inputOk, bool outputOk, bool changed) {
  MidiRoutingChanged record;
  if (MidiServer* midi = core.midiServer()) {
    for (const MidiPort& port : midi->getInputPorts()) {
      // Ports that are not open, or that serve only sync or remote, are left out.
      if (port.stream && port.track) record.midiTrackInputs.push_back({port.deviceId, port.name});
    }
    record.selectedMidiInput = getPmDeviceName(midi->getMidiInDevice());
    record.selectedMidiOutput = getPmDeviceName(midi->getMidiOutDevice());
  }
  record.inputOk = inputOk;
  record.outputOk = outputOk;
  record.changed = changed;
  PublishMidiRoutingChanged(record);
}

void applyMidiRoutingLive(CoreThread& core, const cmd::PreferencesRuntimeApply& payload) {
  if (!payload.hasMidiRouting) return;
  const std::vector<MidiRoutingEntry> wantedIn = NormalizeMidiRoutingList(Boxed(payload.midiInputRouting));
  const std::vector<MidiRoutingEntry> wantedOut =
      NormalizeMidiRoutingList(Boxed(payload.midiOutputRouting));
  MidiServer* midi = core.midiServer();
  if (!midi) {
    // With no server, a side succeeds only if nothing was wanted on it.
    publishMidiRoutingResult(core, wantedIn.empty(), wantedOut.empty(), false);
    return;
  }
  const bool inputChanged = !SameRouting(wantedIn, CurrentMidiInputRouting(*midi));
  const bool outputChanged = !SameRouting(wantedOut, CurrentMidiOutputRouting(*midi));
  // Returning here spares the audio a pause when the routing already matches.
  if (!inputChanged && !outputChanged) {
    publishMidiRoutingResult(core, true, true, false);
    return;
  }
  // Initialization is tried first in any case, but its failure stops the apply only when some port
  // is wanted; closing down to empty lists can still go on.
  if (!initPortMidiOnce() && (!wantedIn.empty() || !wantedOut.empty())) {
    TW_LOG(1, 1) << "[MIDI][ROUTING] live apply aborted: PortMidi is not initialized" << '\n';
    publishMidiRoutingResult(core, !inputChanged, !outputChanged, false);
    return;
  }

  AudioServer* audio = core.audioServer();
  // The stream and engine states are noted before the pause, since they decide how the engine is
  // put back afterwards.
  const bool streamWasActive = AudioServer::isStreamActive();
  const uint8_t engineWasEnabled = audio ? audio->engineEnabled.load() : 0;
  if (audio) audio->pause_engine(false);

  bool inputOk = true;
  if (inputChanged) {
    // Input ports are rebuilt only once the callback is idle. If it is not, the input side fails
    // and the output side is still tried.
    if (AudioServer::isCallbackIdle()) {
      inputOk = midi->rebuildInputPorts(wantedIn);
    } else {
      TW_LOG(1, 1) << "[MIDI][ROUTING] input rebuild aborted: PortAudio callback is still active"
                   << '\n';
      inputOk = false;
    }
  }
  const bool outputOk = outputChanged ? midi->rebuildOutputPorts(wantedOut) : true;

  if (audio) {
    if (streamWasActive) {
      audio->resume_engine();
      // An engine that was disabled before the pause has to stay disabled after the stream
      // resumes.
      if (engineWasEnabled == 0) audio->engineEnabled.store(0);
    } else {
      audio->engineEnabled.store(engineWasEnabled);
    }
  }

  // Read after the rebuild, which may have changed the devices. A negative index is stored as -1
  // with an empty name.
  const int32_t in = midi->getMidiInDevice();
  core.lastSelectedMidiIn_ = in >= 0 ? getPmDeviceName(in) : std::string();
  core.lastSelectedMidiInIndex_ = in >= 0 ? in : -1;
  const int32_t out = midi->getMidiOutDevice();
  core.lastSelectedMidiOut_ = out >= 0 ? getPmDeviceName(out) : std::string();
  core.lastSelectedMidiOutIndex_ = out >= 0 ? out : -1;

  const size_t inPorts = midi->getInputPorts().size();
  const size_t outPorts = midi->getOutputPorts().size();
  const bool allOk = inputOk && outputOk;
  // A failure on either side logs at 1, like the abort messages above, and full success at 2.
  const int gate = allOk ? 2 : 1;
  const int tag = allOk ? 2 : 1;
  TW_LOG(gate, tag) << "[MIDI][ROUTING] live apply inputChanged=" << (inputChanged ? 1 : 0)
                    << " outputChanged=" << (outputChanged ? 1 : 0) << " inputOk=" << (inputOk ? 1 : 0)
                    << " outputOk=" << (outputOk ? 1 : 0) << " trackInputs=" << inPorts
                    << " outputs=" << outPorts << '\n';
  // The last flag is true even if a rebuild failed; the two flags before it tell how each side
  // fared.
  publishMidiRoutingResult(core, inputOk, outputOk, true);
}

}  // namespace tw
