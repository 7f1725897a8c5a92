#pragma once
// The event pump: every 16 ms, while the web-view session that started it lasts, one run drains
// up to 128 core events into the page's messages, then the transport, the polled messages on
// their cadences and the whole-session refreshes that structure changes or lost refresh
// commands asked for. UI thread.
#include <atomic>
#include <cstdint>

#include "ui/host/web_message.h"

namespace tw {

// Whether the page asked for MIDI pedal events ("midiPedal:subscribe"); read (acquire) by every
// run. Any thread.
extern std::atomic<uint8_t> MidiPedalSubscribed;

// One run with this web view (may be null: the event drain and the capture status are then
// skipped and every post goes nowhere). Exceptions reach the caller. UI thread.
void PumpMainShellSpaEvents(platform::WebView* webView);

// Starts the pump of the web-view session `token` (the value of MainShellSessionGeneration the
// session began with): the first run 16 ms from now, each later one 16 ms after the previous
// one ended, until the session generation changes. An exception in a run is logged and the
// next run is still scheduled. UI thread.
void StartMainShellEventPump(uint64_t token);

// Asks for one snapshot plus full refresh once 16 ms have passed without a further structure
// change; the last reason given wins ("structure-change" for null). A refresh still in flight is
// cut at once. UI thread.
void MarkSpaStructureChanged(const char* reason);

// Forgets every last-send time, cache and pending flag of the pump, and cuts a refresh in
// flight. Tests.
void ResetUiEventPumpForTesting();

}  // namespace tw
