/*
 * Turns a requested set of audio and MIDI choices into open devices and tells the UI what came of
 * it. A request is first checked against the devices present, then goes down either the ASIO path
 * or the path for the other PortAudio hosts, and both meet again in a tail that sets channel
 * pairs, MIDI ports, song buffers and the published state. A failed device step returns before
 * that tail, so the caller learns of it by the false result and can use
 * ReportAudioConfigNotApplied to publish what holds instead. The device steps work from names,
 * looked up anew, not from the indexes carried in the settings.
 */
#include "core/devices/audio_midi_settings_apply.h"

#include <mutex>
#include <sstream>
#include <vector>

#include "runtime/log.h"
#include "runtime/log_as.h"
#include "runtime/preferences.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/midi_device_lookup.h"
#include "engine/midi_server.h"
#include "engine/pa_device_lookup.h"
#include "engine/port_audio_api.h"
#include "session/song/port_midi_device_lookup.h"
#include "session/song/song.h"

namespace tw {
namespace {

// The release type the version line names beside the build's version text.
constexpr const char* kDeviceLogReleaseType = "Beta";

// Changes only the bytes a to z, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass through unharmed.
std::string AsciiUpper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

std::string AsciiLower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// The MIDI part of sanitizing: the mapper name is cleared, another name is looked up exactly
// among the devices of that direction.
void SanitizeMidiName(std::string& name, int32_t& index, bool input) {
  // An empty name means no choice was made, and the index is left as it came.
  if (name.empty()) return;
  if (name == "Microsoft MIDI Mapper") {
    name.clear();
    index = -1;
    return;
  }
  const std::optional<int> found = FindPortMidiDeviceByName(name, input);
  // A name that is not found keeps its text and only loses its index, so the choice can still be
  // shown and logged.
  index = found ? *found : -1;
}

// Keeps the order of the list and the field order name, track, sync, remote, which the
// single-device entries in ApplyMidiPorts follow too.
std::vector<MidiRoutingEntry> RoutingEntries(const std::vector<MidiPortRouting>& routing) {
  std::vector<MidiRoutingEntry> entries;
  entries.reserve(routing.size());
  for (const MidiPortRouting& r : routing) entries.push_back({r.name, r.track, r.sync, r.remote});
  return entries;
}

// The pointer may point into the name itself, so use it within the same statement and do not keep
// it.
const char* NameOrNull(const std::string& name) { return name.empty() ? "(null)" : name.c_str(); }

// Gives 0.0 for a negative index or a device without info; the WASAPI choice below reads that as
// no known rate.
double DeviceDefaultRate(int index) {
  const PaDeviceInfo* info = index >= 0 ? PortAudioApi().deviceInfo(index) : nullptr;
  return info ? info->defaultSampleRate : 0.0;
}

}  // namespace

bool isNoDevicePlaceholderName(std::string name) {
  const std::string lower = AsciiLower(std::move(name));
  if (lower.empty()) return true;
  // These phrases count anywhere in the name, so "No Output Device" is a placeholder. The bare
  // words further down must be the whole name: "None" matches, but "Nonesuch Audio" does not.
  for (const char* part : {"no input", "no output", "sin entrada", "sin salida", "\xC3\xB9 no"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return lower == "(none)" || lower == "<none>" || lower == "none";
}

// Letter case does not matter and the word may stand anywhere: "Studio Asio Driver" passes,
// "Speakers" does not.
bool IsAsioDeviceName(const std::string& name) {
  const std::string upper = AsciiUpper(name);
  return upper.size() >= 4 && upper.find("ASIO") != std::string::npos;
}

std::string DescribeAudioMidiSettings(const AudioMidiSettings& s) {
  std::ostringstream out;
  out << "host='" << s.hostApiName << "' in='" << s.inputDeviceName << "'(" << s.inputDeviceIndex
      << ")" << " out='" << s.outputDeviceName << "'(" << s.outputDeviceIndex << ")"
      << " midiIn='" << s.midiInputDeviceName << "'(" << s.midiInputDeviceIndex << ")"
      << " midiOut='" << s.midiOutputDeviceName << "'(" << s.midiOutputDeviceIndex << ")";
  return out.str();
}

bool namesEqual(std::string a, std::string b) { return a == b; }

// Reads the values the server reports now, so call it after a reconfigure to get the new ones. A
// null config gives the default-built result.
AudioEngineConfig MakeAudioEngineConfig(IAudioConfig* config) {
  AudioEngineConfig result;
  if (!config) return result;
  result.sampleRate = config->getSampleRate();
  result.framesPerBuffer = config->getFramesPerBuffer();
  result.inputChannels = config->getInputChannelCount();
  result.outputChannels = config->getOutputChannelCount();
  result.hasSelectedDevice = config->hasSelectedDevice();
  // Length of one block in milliseconds: 256 frames at 48000 Hz give 256 * 1000 / 48000, about
  // 5.33. The test on the rate avoids a division by zero before a device is set.
  result.latencyMs = result.sampleRate > 0.0
                         ? static_cast<double>(result.framesPerBuffer) * 1000.0 / result.sampleRate
                         : 0.0;
  return result;
}

AudioMidiSettings sanitizeAudioMidiSettings(const AudioMidiSettings& requested, AudioServer& audio) {
  AudioMidiSettings dto = requested;
  const std::string current = audio.getHostApiName();
  // A request without a host is checked against the current one; the empty host name in the result
  // is not filled in.
  const std::string wanted = requested.hostApiName.empty() ? current : requested.hostApiName;
  // The lookups below search the host selected now, so for a switch to another host their indexes
  // would belong to the wrong devices. Both are set to -1 and the names go on unchanged for the
  // apply step to find under the new host.
  if (AsciiUpper(wanted) != AsciiUpper(current)) {
    dto.inputDeviceIndex = -1;
    dto.outputDeviceIndex = -1;
    return dto;
  }
  int host = -1;
  {
    // The mutex covers just the copy of the index; the device lookups run without it.
    std::lock_guard lock(audio.configMutex);
    host = audio.selectedHostApiIndex;
  }
  auto lookup = [host](const std::string& name) {
    // Every negative lookup result becomes -1, so later code has one value for "not found", and an
    // empty name is not looked up at all.
    const int index = name.empty() ? -1 : getPaDeviceIndexByName(name.c_str(), host);
    return index < 0 ? -1 : index;
  };
  dto.inputDeviceIndex = lookup(dto.inputDeviceName);
  dto.outputDeviceIndex = lookup(dto.outputDeviceName);
  SanitizeMidiName(dto.midiInputDeviceName, dto.midiInputDeviceIndex, true);
  SanitizeMidiName(dto.midiOutputDeviceName, dto.midiOutputDeviceIndex, false);
  return dto;
}

namespace {

// The apply's lines carry its name, from whichever of its steps they come.
constexpr const char* kApplyLog = "applyAudioMidiSettings";

// The ASIO host: one driver, named by the output or else the input device.
bool ApplyAsioDevice(AudioServer& audio, const AudioMidiSettings& dto, double sr, int fpb) {
  // The host has to be there before a driver can be selected on it. This is the one failure here
  // that also publishes, an empty selection; the later ones only log and return false.
  if (!audio.requireAsioHost()) {
    TW_LOG_AS(kApplyLog, 1, 1) << "[DIAG] AudioConfigApplyError code=asio_host_unavailable" << '\n';
    AudioDeviceSelection empty;
    PublishAudioDeviceSelection(empty);
    return false;
  }
  std::string device;
  // The output name wins when both name an ASIO driver. With output "Speakers" and input "Studio
  // ASIO" the input's driver is taken; with neither, the apply fails before any driver is touched.
  if (IsAsioDeviceName(dto.outputDeviceName)) {
    device = dto.outputDeviceName;
  } else if (IsAsioDeviceName(dto.inputDeviceName)) {
    device = dto.inputDeviceName;
  }
  if (device.empty()) {
    TW_LOG_AS(kApplyLog, 1, 1) << "[DIAG] AudioConfigApplyError code=asio_device_missing" << '\n';
    return false;
  }
  if (!audio.selectAsioDeviceByName(device)) {
    TW_LOG_AS(kApplyLog, 1, 1) << "[DIAG] AudioConfigApplyError code=asio_select_failed device=\"" << device
                               << "\"" << '\n';
    return false;
  }
  if (!audio.reconfigure(sr, fpb)) {
    TW_LOG_AS(kApplyLog, 1, 1) << "[DIAG] AudioConfigApplyError code=asio_reconfigure_failed sampleRate=" << sr
                               << " framesPerBuffer=" << fpb << '\n';
    return false;
  }
  // Rate, block size and channel counts are read back from the server, so the line shows what it
  // runs with, not what was asked for.
  TW_LOG_AS(kApplyLog, 3, 1) << "[CFG][ASIO] OK host='ASIO' devOut='" << NameOrNull(audio.getSelectedOutputName())
                             << "' SR=" << audio.getSampleRate() << " FPB=" << audio.getFramesPerBuffer()
                             << " INch=" << audio.getInputChannelCount()
                             << " OUTch=" << audio.getOutputChannelCount() << '\n';
  return true;
}

// Any other host: the named devices of that host where they exist, else the ones selected now.
// False when no output device is left.
bool SelectPortAudioDevices(AudioServer& audio, const AudioMidiSettings& dto) {
  const int type = hostApiTypeIdFromName(dto.hostApiName);
  // Starting from the present selection is what makes a missing device fall back to the previous
  // one.
  int in = audio.getSelectedInputIndex();
  int out = audio.getSelectedOutputIndex();
  if (!dto.inputDeviceName.empty()) {
    const int found = getPaDeviceIndexByNameForHostType(dto.inputDeviceName, type);
    if (found >= 0) {
      in = found;
    } else {
      // A missing input is only a warning: the apply goes on with the input held before, which may
      // be -1.
      TW_LOG_AS(kApplyLog, 2, 2) << "[DIAG] AudioConfigFallback field=input requested=\"" << dto.inputDeviceName
                                 << "\" action=keep_previous" << '\n';
    }
  }
  bool outputFound = false;
  if (!dto.outputDeviceName.empty()) {
    const int found = getPaDeviceIndexByNameForHostType(dto.outputDeviceName, type);
    if (found >= 0) {
      out = found;
      outputFound = true;
    } else {
      TW_LOG_AS(kApplyLog, 2, 2) << "[DIAG] AudioConfigFallback field=output requested=\""
                                 << dto.outputDeviceName << "\" action=keep_previous" << '\n';
    }
  }
  // An output is required, unlike an input. If output 5 was selected and the requested name is
  // gone, 5 stays and the apply goes on; if the selection was -1, it fails here, before either
  // device is changed.
  if (!outputFound && out == -1) {
    TW_LOG_AS(kApplyLog, 1, 1) << "[DIAG] AudioConfigApplyError code=output_device_missing host=\""
                               << dto.hostApiName << "\"" << '\n';
    return false;
  }
  audio.selectInputDevice(in);
  audio.selectOutputDevice(out);
  return true;
}

// The selected devices opened at the rate (WASAPI: the device's own when none was asked for)
// and block size, after a format check.
bool ApplyPortAudioDevices(AudioServer& audio, const AudioMidiSettings& dto, double sr, int fpb) {
  if (!SelectPortAudioDevices(audio, dto)) return false;

  const std::string host = audio.getHostApiName();
  if (dto.hostApiName == "WASAPI" || dto.hostApiName == "Windows WASAPI") {
    const double outRate = DeviceDefaultRate(audio.getSelectedOutputIndex());
    const double inRate = DeviceDefaultRate(audio.getSelectedInputIndex());
    // Tests the rate of the request, not sr, which the caller has already filled with a fallback.
    // With no rate asked for, a running rate of 44100 and an output default of 48000, sr becomes
    // 48000. The input's default serves when the output has none, and with neither known sr stays
    // 44100. A rate that was asked for is never replaced here.
    if (!(dto.sampleRate > 0.0)) {
      if (outRate > 0.0) {
        sr = outRate;
      } else if (inRate > 0.0) {
        sr = inRate;
      }
    }
    TW_LOG_AS(kApplyLog, 3, 1) << "[CFG][PA] (WASAPI) SR elegida = " << sr << " (outSR=" << outRate
                               << ", inSR=" << inRate << ")" << '\n';
  }
  int inChannels = 0;
  int outChannels = 0;
  // Runs after the selection and the final choice of sr, since it has to test the combination that
  // reconfigure is about to open. On failure the new device selection stays in place.
  const PaError format = audio.checkFormatSupported(sr, inChannels, outChannels);
  if (format != paFormatIsSupported) {
    const char* text = PortAudioApi().errorText(format);
    // The error text may be null, and a null char pointer must not be streamed.
    TW_LOG_AS(kApplyLog, 1, 1) << "[DIAG] AudioConfigApplyError code=format_not_supported detail=\""
                               << (text ? text : "") << "\" sampleRate=" << sr
                               << " inputChannels=" << inChannels << " outputChannels=" << outChannels << '\n';
    return false;
  }
  if (!audio.reconfigure(sr, fpb)) {
    TW_LOG_AS(kApplyLog, 1, 1) << "[DIAG] AudioConfigApplyError code=portaudio_reconfigure_failed sampleRate="
                               << sr << " framesPerBuffer=" << fpb << '\n';
    return false;
  }
  const std::string inName = audio.getSelectedInputName();
  const std::string outName = audio.getSelectedOutputName();
  TW_LOG_AS(kApplyLog, 3, 1) << "[CFG][PA] OK host='" << host << "' devOut='" << NameOrNull(outName)
                             << "' SR=" << audio.getSampleRate() << " FPB=" << audio.getFramesPerBuffer()
                             << " INch=" << audio.getInputChannelCount()
                             << " OUTch=" << audio.getOutputChannelCount() << '\n';
  TW_LOG_AS(kApplyLog, 3, 1) << "[CFG][PA] OK host='" << host << "' devIn='" << NameOrNull(inName)
                             << "' SR=" << audio.getSampleRate() << " FPB=" << audio.getFramesPerBuffer()
                             << " INch=" << audio.getInputChannelCount()
                             << " OUTch=" << audio.getOutputChannelCount() << '\n';
  // SampleRate and Buffer here are the values passed to reconfigure, while the lines above print
  // what the server reports; Device is the input's name.
  TW_LOG_AS(kApplyLog, 1, 1) << "[DIAG] Version=" << TARNWICK_VERSION_TEXT
                             << " ReleaseType=" << kDeviceLogReleaseType << " Build=Release"
                             << " SampleRate=" << sr << " Buffer=" << fpb << " Device=" << NameOrNull(inName)
                             << " Host=" << host << '\n';
  return true;
}

// The MIDI ports: the routing lists of the preferences when they name any, else the one
// device of each direction the settings name.
void ApplyMidiPorts(CoreThread& core, const AudioMidiSettings& dto) {
  // Comes before the port work and also runs without a MidiServer.
  initPortMidiOnce();
  MidiServer* midi = core.midiServer();
  if (midi) {
    const SongSettings prefs = GetPreferencesSnapshot();
    // Each direction is decided on its own: inputs can come from the routing list while the output
    // comes from the settings. When a direction has neither a list nor a name, its ports are left
    // as they are.
    if (!prefs.midiInputRouting.empty()) {
      midi->rebuildInputPorts(RoutingEntries(prefs.midiInputRouting));
    } else if (!dto.midiInputDeviceName.empty()) {
      // A lone input serves track and remote but not sync; the lone output further down serves
      // track only.
      midi->rebuildInputPorts({MidiRoutingEntry{dto.midiInputDeviceName, true, false, true}});
    }
    if (!prefs.midiOutputRouting.empty()) {
      midi->rebuildOutputPorts(RoutingEntries(prefs.midiOutputRouting));
    } else if (!dto.midiOutputDeviceName.empty()) {
      midi->rebuildOutputPorts({MidiRoutingEntry{dto.midiOutputDeviceName, true, false, false}});
    }
  }
  // Asked of the server after the rebuild, so these hold the device it reports, which can differ
  // from the one requested. Without a server both become empty.
  core.lastSelectedMidiIn_ = midi ? getPmDeviceName(midi->getMidiInDevice()) : std::string();
  core.lastSelectedMidiOut_ = midi ? getPmDeviceName(midi->getMidiOutDevice()) : std::string();
  TW_LOG_AS(kApplyLog, 3, 1) << "[MIDI][APPLY] Active Track IN='" << core.lastSelectedMidiIn_ << "' OUT='"
                             << core.lastSelectedMidiOut_ << "'" << '\n';
}

}  // namespace

// The order matters throughout: defaults, then sanitizing, then devices, then the tail that
// depends on the opened device. False means there was no server or the device step failed, and the
// tail did not run.
bool applyAudioMidiSettings(CoreThread& core, const AudioMidiSettings& requested) {
  AudioServer* audio = core.audioServer();
  if (!audio) return false;
  audio->ensurePortAudioInitialized();
  bool neverConfigured = false;
  {
    std::lock_guard lock(audio->configMutex);
    neverConfigured = audio->selectedHostApiIndex < 0 && audio->getSelectedInputIndex() < 0 &&
                      audio->getSelectedOutputIndex() < 0;
  }
  // A server that never had a device (the first start, or a saved choice whose devices are all
  // gone) starts from PortAudio's default host and devices, so that a choice naming none of the
  // present devices still plays on the default ones instead of leaving the engine silent.
  if (neverConfigured) audio->selectDefaultDevices();
  const AudioMidiSettings dto = sanitizeAudioMidiSettings(requested, *audio);
  TW_LOG(3, 1) << "[CFG][APPLY][cfg] " << DescribeAudioMidiSettings(requested) << '\n';
  TW_LOG(3, 1) << "[CFG][APPLY][dto] " << DescribeAudioMidiSettings(dto) << '\n';
  // Recorded before the devices are tried, so the chosen host is remembered even when the apply
  // then fails.
  if (!dto.hostApiName.empty()) core.lastSelectedHost_ = dto.hostApiName;

  double sr = dto.sampleRate;
  // Written as a negated comparison so that NaN is replaced as well as zero and negative rates. A
  // request of 0 on a server running at 48000 gives 48000; with no running rate it gives 44100.
  if (!(sr > 0.0)) sr = audio->getSampleRate() > 0.0 ? audio->getSampleRate() : 44100.0;
  int fpb = dto.framesPerBuffer;
  // Same scheme for the block size: the request, else the running size, else 64 frames.
  if (fpb < 1) fpb = audio->getFramesPerBuffer() >= 1 ? audio->getFramesPerBuffer() : 64;

  const bool deviceApplied =
      dto.hostApiName == "ASIO" ? ApplyAsioDevice(*audio, dto, sr, fpb) : ApplyPortAudioDevices(*audio, dto, sr, fpb);
  if (!deviceApplied) return false;

  // The common tail of both hosts.
  audio->applyAudioIoPairs(dto.enabledInputMonoPairs, dto.enabledInputStereoPairs,
                           dto.enabledOutputMonoPairs, dto.enabledOutputStereoPairs);
  ApplyMidiPorts(core, dto);

  if (Song* song = core.song()) {
    // Has to follow the device step, because the block size passed to the routing refresh is the
    // one the server now runs with, which need not equal fpb.
    song->resize_all_track_buffers_if_ready();
    song->refresh_track_routing_after_device_change(audio->getFramesPerBuffer());
  }
  AudioEngineConfig config = MakeAudioEngineConfig(audio);
  PublishAudioEngineConfig(config);
  core.publishAudioDeviceSelection_();
  return true;
}

// Logs every outcome, while publish decides what the UI is told: the running devices, no devices,
// or nothing. Asking for the running devices without a server is treated as no devices.
void ReportAudioConfigNotApplied(CoreThread& core, const AudioMidiSettings& requested,
                                 const char* outcome, NotAppliedPublish publish) {
  AudioServer* audio = core.audioServer();
  // Only affects the log text: with kNothing the server's devices are still named as running,
  // though nothing is published.
  const bool devicesHold = audio && publish != NotAppliedPublish::kNoDevices;
  std::ostringstream running;
  if (devicesHold) {
    running << "host='" << audio->getHostApiName() << "' in='" << audio->getSelectedInputName()
            << "' out='" << audio->getSelectedOutputName() << "'";
  } else {
    running << "none";
  }
  if (publish == NotAppliedPublish::kRunningDevices && audio) {
    AudioEngineConfig config = MakeAudioEngineConfig(audio);
    PublishAudioEngineConfig(config);
    core.publishAudioDeviceSelection_();
  } else if (publish != NotAppliedPublish::kNothing) {
    // Rate and block size stay as the server reports them; only the channel counts and the device
    // flag are cleared to show that nothing is open.
    AudioEngineConfig config = MakeAudioEngineConfig(audio);
    config.inputChannels = 0;
    config.outputChannels = 0;
    config.hasSelectedDevice = false;
    PublishAudioEngineConfig(config);
    AudioDeviceSelection none;
    // The host name is kept in the otherwise empty selection, so the host in use is still
    // reported.
    if (audio) none.hostApi = audio->getHostApiName();
    PublishAudioDeviceSelection(none);
  }
  TW_LOG(1, 1) << "[DIAG] AudioConfigNotApplied outcome=" << outcome << " requested="
               << DescribeAudioMidiSettings(requested) << " running=" << running.str() << '\n';
}

bool applyStartupAudioMidiSettings(CoreThread& core, const AudioMidiSettings& saved) {
  const bool applied = applyAudioMidiSettings(core, saved);
  // Stores the saved choice as it was, not the sanitized copy, and does so even after a failure. A
  // device that is absent at this start therefore stays in the settings instead of being
  // overwritten by a fallback.
  core.audioMidiSettings_ = saved;
  return applied;
}

}  // namespace tw
