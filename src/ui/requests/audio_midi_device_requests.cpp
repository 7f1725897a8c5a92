/*
 * Answers the page's requests to read or change the audio and MIDI setup. The reading requests
 * gather PortAudio and PortMidi devices, the AudioServer's selection, saved settings and
 * preferences into one JSON message. A change is first parsed in full into a list of commands and
 * only then posted to the bus in list order, so a malformed request queues nothing. Its positive
 * reply means that the commands were queued, not that the devices have switched. The older
 * setAudioConfig request changes nothing and is answered with a refusal that names its
 * replacement.
 */
#include "ui/requests/audio_midi_device_requests.h"

#include <nlohmann/json.hpp>
#include <portaudio.h>
#include <portmidi.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "records/audio_midi_settings.h"
#include "engine/audio_server.h"
#include "engine/midi_device_lookup.h"
#include "engine/midi_server.h"
#include "engine/pa_device_lookup.h"
#include "engine/port_audio_api.h"
#include "engine/port_audio_rescan.h"
#include "bus/ui_buses.h"
#include "core/loop/audio_output_gate.h"
#include "runtime/log.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/web_message.h"
#include "ui/host/web_message_dispatcher.h"
#include "ui/requests/project_request_helpers.h"
#include "ui/requests/request_readers.h"

namespace tw {
namespace {

using nlohmann::json;

// The stream start errors that mean there was no output device to open.
bool MeansNoOutputDevice(int error) {
  return error == paInvalidChannelCount || error == paInvalidDevice || error == paDeviceUnavailable;
}

json RoutingJson(const std::vector<MidiPortRouting>& routing) {
  json out = json::array();
  for (const MidiPortRouting& r : routing) {
    out.push_back({{"name", r.name}, {"track", r.track}, {"sync", r.sync}, {"remote", r.remote}});
  }
  return out;
}

// A position in the result is not a device id, because devices of the other direction are skipped:
// with inputs at ids 0 and 2 and an output at 1, the input list has two entries, at positions 0
// and 1. The entries are the pointers deviceInfo returned, not copies.
std::vector<const PmDeviceInfo*> ListPortMidiDevices(bool input) {
  std::vector<const PmDeviceInfo*> out;
  WithPortMidiDevices([&](IPortMidiDevices& devices) {
    const int count = devices.countDevices();
    for (int id = 0; id < count; ++id) {
      const PmDeviceInfo* info = devices.deviceInfo(id);
      if (info != nullptr && (input ? info->input : info->output)) out.push_back(info);
    }
  });
  return out;
}

// A negative id stands for no active device and gives an empty name, which the state message
// treats as nothing selected.
std::string MidiDeviceName(int id) {
  if (id < 0) return {};
  return getPmDeviceName(id);
}

// Null when the engine holds no Song; the state message then leaves out the parts that need the
// Song's MIDI server.
Song* SongOf(AudioServer& server) {
  std::shared_ptr<EngineSong> song = server.getSong();
  return song ? song->engine_song_handle() : nullptr;
}

std::string ComputerName() {
  char name[256] = {};
  // The array starts zeroed and its last byte is kept out of the call, so the name is terminated
  // even when gethostname cuts it without a terminator.
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "Unknown";
  std::string text(name);
  // The name the page shows is the short machine name: at most 15 characters.
  if (text.size() > 15) text.resize(15);
  return text;
}

std::string TotalRam() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return "Unknown";
  // The kernel counts totalram in units of mem_unit bytes. Widening before the multiplication
  // keeps the product from overflowing where unsigned long has 32 bits.
  return FormatTotalRam(static_cast<unsigned long long>(info.totalram) * info.mem_unit);
}

// The first index with a device behind it decides: the saved one, then the selected one, and
// failing both the running channel count. With saved -1 and selected 3, a device 3 of 8 inputs
// gives 8. A device found with 0 channels in that direction also ends the search, with 0.
int MaxChannels(int recordIndex, int selectedIndex, bool input, int running) {
  IPortAudioApi& pa = PortAudioApi();
  for (int index : {recordIndex, selectedIndex}) {
    if (index < 0) continue;
    if (const PaDeviceInfo* info = pa.deviceInfo(index)) return input ? info->maxInputChannels : info->maxOutputChannels;
  }
  return running;
}

// One command of the request, with the label the reply names when the bus refuses it.
struct QueuedStep {
  const char* label;
  CoreCommand command;
};

}  // namespace

// Divides by 2^30 and shows one decimal below 10: 8589934592 bytes give "8.0 GB" and 17179869184
// give "16 GB". The precision is picked before rounding, so 9.96 comes out as "10.0 GB".
std::string FormatTotalRam(unsigned long long bytes) {
  const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
  std::ostringstream out;
  // Keeps the decimal point and avoids digit grouping whatever the program's global locale is.
  out.imbue(std::locale::classic());
  out << std::fixed << std::setprecision(gib < 10.0 ? 1 : 0) << gib << " GB";
  return out.str();
}

// Turns an untrusted JSON member into a sorted list of distinct pair numbers from 0 up, skipping
// what does not fit: [3, 1, 3, -2, "x", 2.0] gives 1, 3, since 2.0 is stored as a floating-point
// number.
void ReadChannelPairList(const json& request, const char* key, std::vector<int>& list) {
  // Cleared ahead of the checks, so a missing key or a value that is not an array yields an empty
  // list and not the caller's old one.
  list.clear();
  if (!request.is_object()) return;
  auto it = request.find(key);
  if (it == request.end() || !it->is_array()) return;
  for (const json& value : *it) {
    if (!value.is_number_integer()) continue;
    // Unsigned values are read as such: through int64_t, one above its range would turn negative
    // and be dropped by the test below.
    const int pair = value.is_number_unsigned() ? SaturateToInt32(value.get<uint64_t>())
                                                : SaturateToInt32(value.get<int64_t>());
    if (pair >= 0) list.push_back(pair);
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// A missing key leaves both outputs untouched, and present is never set back to false. That lets a
// caller run it over several objects in turn, the last one that has the key winning. A key whose
// value is not an array counts as present with an empty list.
void ReadOptionalChannelPairList(const json& object, const char* key, bool& present, std::vector<int>& list) {
  if (key == nullptr || !object.is_object() || !object.contains(key)) return;
  present = true;
  ReadChannelPairList(object, key, list);
}

// Compares the whole name, case included, among devices of the wanted direction only, so an input
// and an output that share a name are told apart. Of several equal names the lowest id wins.
std::optional<int> FindMidiDeviceIdByName(const std::string& name, bool input) {
  if (name.empty()) return std::nullopt;
  std::optional<int> found;
  WithPortMidiDevices([&](IPortMidiDevices& devices) {
    const int count = devices.countDevices();
    for (int id = 0; id < count && !found; ++id) {
      const PmDeviceInfo* info = devices.deviceInfo(id);
      if (info == nullptr || !(input ? info->input : info->output) || info->name == nullptr) continue;
      if (name == info->name) found = id;
    }
  });
  return found;
}

std::vector<const PmDeviceInfo*> ListPortMidiInputDevices() { return ListPortMidiDevices(true); }
std::vector<const PmDeviceInfo*> ListPortMidiOutputDevices() { return ListPortMidiDevices(false); }

// Returns an empty text while the output is not missing, so callers can use it as a test.
// Otherwise a common opening is followed by one of two endings: no device to open, or a device
// that failed to start, with the cause in brackets.
std::string DescribeMissingAudioOutput(const AudioServer& server, bool spanish) {
  if (!IsAudioOutputMissing(&server)) return {};
  const int error = server.lastStreamStartError.load();
  std::string text = spanish ? "No hay ning\xC3\xBAn dispositivo de audio sonando, as\xC3\xAD que Tarnwick no suena ni "
                               "lanza nada: "
                             : "No audio device is playing, so Tarnwick makes no sound and launches nothing: ";
  if (MeansNoOutputDevice(error)) {
    text += spanish ? "no se encontr\xC3\xB3 ning\xC3\xBAn dispositivo de salida. Pon en marcha el servidor de sonido "
                      "y despu\xC3\xA9s elige su dispositivo de salida en los ajustes de audio."
                    : "no output device was found. Start the sound server, then choose its output device in the "
                      "audio settings.";
    return text;
  }
  const char* cause = PortAudioApi().errorText(error);
  text += spanish ? "no se pudo poner en marcha el dispositivo de audio (" : "the audio device could not be started (";
  // An error without a text of its own is shown by its number, so the brackets are not left empty.
  text += cause != nullptr && cause[0] != '\0' ? std::string(cause) : std::to_string(error);
  text += spanish ? "). Elige otro dispositivo en los ajustes de audio."
                  : "). Choose another device in the audio settings.";
  return text;
}

// The reason is a fixed code for the page to act on, while the text follows the interface
// language. A running output carries neither member.
json BuildAudioOutputStateJson(const AudioServer& server) {
  if (!IsAudioOutputMissing(&server)) return {{"running", true}};
  return {{"running", false},
          {"reason", MeansNoOutputDevice(server.lastStreamStartError.load()) ? "noOutputDevice" : "deviceStartFailed"},
          {"text", DescribeMissingAudioOutput(server, IsUiLanguageSpanish())}};
}

// Lists are always present, if need be empty, while the "selected..." members are left out when
// nothing is selected. The page can therefore loop over the lists unchecked but must test for the
// selections.
json BuildAudioMidiStateJson(AudioServer& server) {
  json message = {{"type", "audioMidiState"}, {"hosts", json::array()}, {"devicesByHost", json::object()}};
  const std::vector<const PaHostApiInfo*> hosts = getPaHostApis();
  // The index doubles as the host API's number in the device query below, so nameless hosts are
  // skipped inside the loop and not filtered out beforehand, which would shift the numbers.
  for (size_t index = 0; index < hosts.size(); ++index) {
    const PaHostApiInfo* host = hosts[index];
    if (host == nullptr || host->name == nullptr) continue;
    message["hosts"].push_back({{"name", host->name}});
    json inputs = json::array();
    json outputs = json::array();
    for (const PaDeviceInfo* device : getPaDevicesForHostApi(static_cast<int>(index))) {
      if (device == nullptr || device->name == nullptr) continue;
      // A device with channels in both directions appears in both lists.
      if (device->maxInputChannels > 0) inputs.push_back(device->name);
      if (device->maxOutputChannels > 0) outputs.push_back(device->name);
    }
    message["devicesByHost"][host->name] = {{"input", std::move(inputs)}, {"output", std::move(outputs)}};
  }
  if (const std::string host = server.getHostApiName(); !host.empty()) message["selectedHost"] = host;
  if (const std::string in = server.getSelectedInputName(); !in.empty()) message["selectedInputDevice"] = in;
  if (const std::string out = server.getSelectedOutputName(); !out.empty()) message["selectedOutputDevice"] = out;
  message["midiInputs"] = json::array();
  message["midiOutputs"] = json::array();
  message["midiTrackInputs"] = json::array();
  for (const PmDeviceInfo* info : ListPortMidiInputDevices()) {
    if (info->name != nullptr) message["midiInputs"].push_back(info->name);
  }
  for (const PmDeviceInfo* info : ListPortMidiOutputDevices()) {
    if (info->name != nullptr) message["midiOutputs"].push_back(info->name);
  }
  Song* song = SongOf(server);
  MidiServer* midi = song != nullptr ? song->midiServer : nullptr;
  if (midi != nullptr) {
    for (const MidiPort& port : midi->getInputPorts()) {
      // Unlike "midiInputs", which names every input PortMidi lists, this list holds only ports
      // that are open and routed to tracks, with the device id.
      if (port.stream != nullptr && port.track) {
        message["midiTrackInputs"].push_back({{"deviceId", port.deviceId}, {"name", port.name}});
      }
    }
  }
  // Both routings come from one snapshot, so a preference change in between cannot mix old inputs
  // with new outputs.
  const SongSettings prefs = GetPreferencesSnapshot();
  message["midiInputRouting"] = RoutingJson(prefs.midiInputRouting);
  message["midiOutputRouting"] = RoutingJson(prefs.midiOutputRouting);
  if (midi != nullptr) {
    if (std::string in = MidiDeviceName(midi->activeInputDeviceId.load()); !in.empty()) {
      message["selectedMidiInput"] = in;
    }
    if (std::string out = MidiDeviceName(midi->activeOutputDeviceId.load()); !out.empty()) {
      message["selectedMidiOutput"] = out;
    }
  }
  message["audioOutput"] = BuildAudioOutputStateJson(server);
  return message;
}

void ExecuteGetAudioMidiStateRequest(platform::WebView* webView) {
  try {
    // Takes the view as a parameter and captures nothing, because the run may be deferred and is
    // then handed its view when it is called.
    auto run = [](platform::WebView* view) {
      AudioServer& server = *AudioServer::instance();
      // PortAudio lists what it found when it started: a sound server started since then is
      // seen only once the lists are read again, which is possible while no stream plays.
      RescanPortAudioDevices(server);
      PostJsonToWebView(view, BuildAudioMidiStateJson(server));
    };
    WebViewPtr main = GetMainShellWebView();
    // Only a request from the main shell's own view can be deferred until plug-in restoring is
    // quiet. When it is, the return keeps it from being answered here as well; a request from any
    // other view runs at once.
    if (main && main.get() == webView &&
        DeferSimpleWebViewRequestUntilPluginRestoreQuiescent(main, "getAudioMidiState", run)) {
      return;
    }
    run(webView);
  } catch (const std::exception&) {
    std::fputs("[WV2] ERROR en getAudioMidiState\n", stderr);
  }
}

// Saved settings come before the engine's running values: a saved rate of 48000 is reported even
// while the engine runs at 44100. The running value steps in when the saved one is 0 or less.
void ExecuteGetAudioConfigRequest(platform::WebView* webView) {
  try {
    AudioMidiSettings saved;
    // The result is deliberately dropped: with no Song, saved keeps its initial values, and the
    // range tests below decide when the server's values replace them.
    if (Song* song = GetRuntimeSong()) (void)song->load_settings_audiomidi(song->settingsAudioMidiFile, saved);
    AudioServer& server = *AudioServer::instance();
    const int maxIn =
        MaxChannels(saved.inputDeviceIndex, server.getSelectedInputIndex(), true, server.getInputChannelCount());
    const int maxOut =
        MaxChannels(saved.outputDeviceIndex, server.getSelectedOutputIndex(), false, server.getOutputChannelCount());
    json message = {{"type", "audioConfig"},
                    {"programName", "Tarnwick"},
                    {"programVersion", TARNWICK_VERSION_TEXT},
                    {"programReleaseDate", "2026-11-24"},
                    {"releaseType", "Beta"},
                    {"computerName", ComputerName()},
                    {"totalRam", TotalRam()},
                    {"maxInputChannels", maxIn},
                    {"maxOutputChannels", maxOut},
                    {"sampleRate", saved.sampleRate > 0 ? saved.sampleRate : server.getSampleRate()},
                    {"framesPerBuffer", saved.framesPerBuffer > 0 ? saved.framesPerBuffer : server.getFramesPerBuffer()},
                    {"enabledInputMonoPairs", saved.enabledInputMonoPairs},
                    {"enabledInputStereoPairs", saved.enabledInputStereoPairs},
                    {"enabledOutputMonoPairs", saved.enabledOutputMonoPairs},
                    {"enabledOutputStereoPairs", saved.enabledOutputStereoPairs},
                    {"minBpm", 1.0},
                    {"maxBpm", 999.0},
                    {"audioOutput", BuildAudioOutputStateJson(server)}};
    PostJsonToWebView(webView, std::move(message));
    LogAudioMidiInventoryVerboseOnce();
    char text[128];
    std::snprintf(text, sizeof(text), "[WV2] audioConfig (reply): maxInputChannels=%d maxOutputChannels=%d\n", maxIn,
                  maxOut);
    std::fputs(text, stderr);
    TW_LOG(3, 1) << text;
  } catch (const std::exception&) {
    std::fputs("[WV2] ERROR al enviar audioConfig (reply)\n", stderr);
  }
}

// Works in two phases. Parsing builds the steps and may throw, with nothing posted yet; posting
// then hands them over one by one and can stop halfway, which the reply reports.
void ExecuteSetAudioMidiStateRequest(platform::WebView* webView, const json& request) {
  const char* op = "setAudioMidiState";
  // Declared outside the try so that the handler can still reach and release the commands built
  // before an exception.
  std::vector<QueuedStep> steps;
  try {
    if (!request.is_object()) throw std::invalid_argument("request is not an object");
    if (IsVerboseLogEnabled(1)) {
      LogLine(2, __func__, __LINE__).stream() << "[WV2] setAudioMidiState RAW: " << SerializeWebMessage(request) << '\n';
    }
    RequestMembers members(request);
    // An empty or missing name means that this device is not to change, and no step is made for
    // it.
    const std::string host = members.string("host");
    const std::string input = members.string("inputDevice");
    const std::string output = members.string("outputDevice");
    const std::string midiIn = members.string("midiInput");
    const std::string midiOut = members.string("midiOutput");
    // The rate, the buffer size and the lists may sit in a nested "audioConfig" object or directly
    // in the request; without such an object the request itself is read.
    const json* holderMember = FindMember(request, "audioConfig");
    const json& holder = holderMember != nullptr && holderMember->is_object() ? *holderMember : request;
    RequestMembers config(holder);
    const double sampleRate = config.number("sampleRate", -1.0, true);
    const int framesPerBuffer = config.int32("framesPerBuffer", -1, IntegerForm::kNumberOrBoolean);
    // The readers note a wrong type and carry on, so one check after the last read covers all
    // members. It must stay ahead of the first step.
    if (members.malformed() || config.malformed()) throw std::invalid_argument("member of the wrong type");
    static constexpr const char* kKeys[4] = {"enabledInputMonoPairs", "enabledInputStereoPairs",
                                             "enabledOutputMonoPairs", "enabledOutputStereoPairs"};
    bool present[4] = {false, false, false, false};
    std::vector<int> lists[4];
    for (int i = 0; i < 4; ++i) {
      ReadOptionalChannelPairList(holder, kKeys[i], present[i], lists[i]);
      // Read second so that the top level wins: [0, 1] in "audioConfig" and [2] in the request
      // give [2]. A key found only in the nested object keeps its nested list.
      ReadOptionalChannelPairList(request, kKeys[i], present[i], lists[i]);
    }
    if (IsVerboseLogEnabled(1)) {
      LogLine(2, __func__, __LINE__).stream() << "[WV2] setAudioMidiState host=" << host << " input=" << input
                                              << " output=" << output << " midiIn=" << midiIn << " midiOut=" << midiOut
                                              << " sr=" << sampleRate << " fpb=" << framesPerBuffer << '\n';
    }
    auto name = [](const std::string& text) { return HeapBox<std::string>::make(text); };
    // List order is posting order: the host API, then its devices, then MIDI, and the
    // configuration last, when the selections are already queued ahead of it.
    if (!host.empty()) steps.push_back({"SelectHostApi", CoreCommand(cmd::SelectHostApi{name(host)})});
    if (!input.empty()) steps.push_back({"SelectInputDevice", CoreCommand(cmd::SelectInputDevice{name(input)})});
    if (!output.empty()) steps.push_back({"SelectOutputDevice", CoreCommand(cmd::SelectOutputDevice{name(output)})});
    if (!midiIn.empty()) steps.push_back({"SelectMidiInputDevice", CoreCommand(cmd::SelectMidiInputDevice{name(midiIn)})});
    if (!midiOut.empty()) {
      steps.push_back({"SelectMidiOutputDevice", CoreCommand(cmd::SelectMidiOutputDevice{name(midiOut)})});
    }
    cmd::ApplyAudioConfig apply;
    apply.sampleRate = sampleRate;
    apply.framesPerBuffer = framesPerBuffer;
    const bool anyPresent = present[0] || present[1] || present[2] || present[3];
    const bool allEmpty = lists[0].empty() && lists[1].empty() && lists[2].empty() && lists[3].empty();
    // A request whose lists are all empty must not clear the enabled pairs.
    if (anyPresent && !allEmpty) {
      // The flags tell a list sent empty from one not sent. With mono inputs [] and stereo inputs
      // [0], hasInputMono is true beside an empty list, while both output flags stay false.
      apply.hasInputMono = present[0];
      apply.hasInputStereo = present[1];
      apply.hasOutputMono = present[2];
      apply.hasOutputStereo = present[3];
      apply.enabledInputMonoPairs = HeapBox<std::vector<int32_t>>::make(lists[0]);
      apply.enabledInputStereoPairs = HeapBox<std::vector<int32_t>>::make(lists[1]);
      apply.enabledOutputMonoPairs = HeapBox<std::vector<int32_t>>::make(lists[2]);
      apply.enabledOutputStereoPairs = HeapBox<std::vector<int32_t>>::make(lists[3]);
    }
    // Added to every well-formed request, so even one that names no device queues one command; a
    // missing rate or buffer size travels as -1.
    steps.push_back({"ApplyAudioConfig", CoreCommand(std::move(apply))});
  } catch (const std::exception&) {
    for (QueuedStep& step : steps) ReleaseCoreCommand(step.command);
    std::fputs("[WV2] ERROR en setAudioMidiState\n", stderr);
    PostWebAckReply(webView, op, {{"ok", false}});
    return;
  }
  int queued = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (TryPostCoreCommand(steps[i].command)) {
      ++queued;
      continue;
    }
    // Starts at the refused step itself, since a command that was not accepted still belongs to
    // this function. Those before i are on the bus and must not be released here. If the third of
    // four is refused, two are released, the count is 2 and partialEnqueuePossible is true.
    for (size_t j = i; j < steps.size(); ++j) ReleaseCoreCommand(steps[j].command);
    ReplyQueueUnavailable(webView, op,
                          {{"failedStep", steps[i].label}, {"queuedCommandCount", queued},
                           {"partialEnqueuePossible", queued > 0}});
    return;
  }
  PostWebAckReply(webView, op, {{"ok", true}, {"queuedCommandCount", queued}});
}

// The two values are read only to be logged; no command is built, and a well-formed request is
// answered with ok false and the name of the request to use instead.
void ExecuteSetAudioConfigRequest(platform::WebView* webView, const json& request) {
  try {
    RequestMembers members(request);
    const double sampleRate = members.number("sampleRate", 0.0, true);
    const int framesPerBuffer = members.int32("framesPerBuffer", 0, IntegerForm::kNumberOrBoolean);
    if (members.malformed()) throw std::invalid_argument("member of the wrong type");
    TW_LOG(2, 2) << "[DIAG] LegacyWebRequestIgnored request=setAudioConfig sr=" << sampleRate
                 << " fpb=" << framesPerBuffer << " replacement=setAudioMidiState\n";
  } catch (const std::exception&) {
    std::fputs("[WV2] ERROR en setAudioConfig (legacy)\n", stderr);
    return;
  }
  PostWebAckReply(webView, "setAudioConfig", {{"ok", false}, {"reason", "LEGACY_IGNORED_USE_setAudioMidiState"}});
}

}  // namespace tw
