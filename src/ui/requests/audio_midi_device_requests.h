#pragma once
// The page's audio and MIDI device screen: what can be chosen ("getAudioMidiState"), the saved
// configuration ("getAudioConfig", also pushed after every device change), and the change
// request ("setAudioMidiState") that queues the selections and the apply for the core. UI thread.
#include <portmidi.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

class AudioServer;

// What the page is told of the audio output, as the member "audioOutput" of "audioConfig" and
// "audioMidiState": {"running": true}, or, while no device plays because the last start of the
// stream failed, {"running": false, "reason": "noOutputDevice" (no output device found or
// chosen) or "deviceStartFailed", "text": the sentence for the performer in the user's
// language}. Nothing is launched meanwhile (the core refuses every launch).
nlohmann::json BuildAudioOutputStateJson(const AudioServer& server);
// That sentence alone, in Spanish or English; empty while a device plays.
std::string DescribeMissingAudioOutput(const AudioServer& server, bool spanish);

// "getAudioMidiState": the "audioMidiState" message, held back while plug-in restores run. While
// no stream is open, PortAudio's host and device lists are read again first, so that a sound
// server started after the program is offered.
void ExecuteGetAudioMidiStateRequest(platform::WebView* webView);
// The "audioMidiState" message for `server`'s host APIs, devices and selection, PortMidi's
// devices, the MIDI inputs feeding tracks and the MIDI routing preferences.
nlohmann::json BuildAudioMidiStateJson(AudioServer& server);
// "getAudioConfig": the "audioConfig" message from the saved device choice, completed by the
// running server.
void ExecuteGetAudioConfigRequest(platform::WebView* webView);
// "setAudioMidiState": up to five selections, then the apply, each a command in that order.
void ExecuteSetAudioMidiStateRequest(platform::WebView* webView, const nlohmann::json& request);
// "setAudioConfig": the older request, always refused with the legacy reason.
void ExecuteSetAudioConfigRequest(platform::WebView* webView, const nlohmann::json& request);

// The integer elements of request[key] that are 0 or more (integers only; other elements
// skipped), sorted, without duplicates; empty for a missing key or a value that is no array.
void ReadChannelPairList(const nlohmann::json& request, const char* key, std::vector<int>& list);
// Like ReadChannelPairList, but nothing at all when `object` is no object or lacks the key;
// otherwise `present` becomes true and the list is read (empty for a value that is no array).
void ReadOptionalChannelPairList(const nlohmann::json& object, const char* key, bool& present,
                                 std::vector<int>& list);
// The PortMidi id of the first device of that direction whose name equals `name` exactly;
// nothing for an empty name, no match or PortMidi unusable.
std::optional<int> FindMidiDeviceIdByName(const std::string& name, bool input);
// PortMidi's input (output) devices in id order; empty when PortMidi is unusable.
std::vector<const PmDeviceInfo*> ListPortMidiInputDevices();
std::vector<const PmDeviceInfo*> ListPortMidiOutputDevices();
// Installed memory as "<GiB> GB": one decimal below 10, none from 10 up.
std::string FormatTotalRam(unsigned long long bytes);

}  // namespace tw
