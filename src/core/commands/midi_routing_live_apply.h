#pragma once
// Applying the preferences' MIDI routing lists while the system runs: only the side that changed
// is rebuilt, with the audio stream paused while ports reopen, and the outcome always goes to
// the page as MidiRoutingChanged. Core thread, between engine blocks.
#include <vector>

#include "bus/core_command.h"
#include "engine/midi_routing_entry.h"

namespace tw {

class CoreThread;
class MidiServer;

// Without empty names and entries with no role, one entry per name (the roles of repeats
// merged), sorted by name (bytes).
std::vector<MidiRoutingEntry> NormalizeMidiRoutingList(const std::vector<MidiRoutingEntry>& list);

// The normalized routing of the MIDI server's open input (output) ports. Any thread.
std::vector<MidiRoutingEntry> CurrentMidiInputRouting(const MidiServer& midi);
std::vector<MidiRoutingEntry> CurrentMidiOutputRouting(const MidiServer& midi);

// Publishes MidiRoutingChanged: the open track inputs, the active input and output names and
// the three flags. Core thread.
void publishMidiRoutingResult(CoreThread& core, bool inputOk, bool outputOk, bool changed);

// Applies the payload's routing lists when it carries them (else does nothing): rebuilds the
// changed sides, refreshes the core's active MIDI names and indices and publishes the outcome.
// Input ports reopen only while no audio callback runs. Core thread.
void applyMidiRoutingLive(CoreThread& core, const cmd::PreferencesRuntimeApply& payload);

}  // namespace tw
