#pragma once
// The device apply: checking an audio and MIDI device choice against the devices present,
// applying it to the audio server and the MIDI ports, and the small helpers every device step
// shares (placeholder names, the ASIO name test, the log summary, the engine description).
#include <string>

#include "engine/audio_config.h"
#include "engine/audio_engine_config.h"
#include "records/audio_midi_settings.h"

namespace tw {

class AudioServer;
class CoreThread;

// A copy of `requested` whose indices are re-derived from the names for the devices present:
// a request for another host than the server's (compared ignoring ASCII case) gets both audio
// indices -1; "Microsoft MIDI Mapper" is cleared with index -1; an unknown MIDI name keeps the
// name with index -1; an empty MIDI name keeps its index. Core thread, or the UI thread before
// the core loop runs.
AudioMidiSettings sanitizeAudioMidiSettings(const AudioMidiSettings& requested, AudioServer& audio);

// Applies the choice: host and devices, rate and block size, IO pairs, MIDI ports, the song's
// track buffers and routing, then publishes AudioEngineConfig and AudioDeviceSelection. True
// when the audio devices and format were applied; a failure logs its
// "[DIAG] AudioConfigApplyError code=..." line and returns false before the IO pairs, MIDI and
// events. MIDI problems never make it false. It neither starts the stream nor saves anything.
// Core thread, or the UI thread before the core loop runs; never two at once.
bool applyAudioMidiSettings(CoreThread& core, const AudioMidiSettings& requested);

// The start-up apply of the saved choice: applyAudioMidiSettings, then the choice becomes the
// core's pending one (CoreThread::audioMidiSettings_), so that a later change from the page
// that names only some values keeps the saved channel-pair lists, rate and block size. Returns
// what applyAudioMidiSettings returned. UI thread, before the core loop runs.
bool applyStartupAudioMidiSettings(CoreThread& core, const AudioMidiSettings& saved);

// The running engine as the page sees it; a null server gives the defaults.
AudioEngineConfig MakeAudioEngineConfig(IAudioConfig* config);

// What ReportAudioConfigNotApplied publishes beside its log line.
enum class NotAppliedPublish {
  kNothing,         // the caller already published what holds
  kRunningDevices,  // the server's selected devices hold (or, at start-up, the first stream opens them)
  kNoDevices,       // no device plays: a selection without devices, a config without one
};

// After an apply that did not take: logs one "[DIAG] AudioConfigNotApplied" line naming the
// outcome, the requested and the running devices, and publishes AudioEngineConfig and
// AudioDeviceSelection as `publish` says. Core thread, or the UI thread before the core loop.
void ReportAudioConfigNotApplied(CoreThread& core, const AudioMidiSettings& requested,
                                 const char* outcome, NotAppliedPublish publish);

// True for a name that means no device is chosen: empty, "(none)", "<none>", "none", or one that
// holds "no input", "no output", "sin entrada", "sin salida" or "ù no" (ASCII case ignored).
bool isNoDevicePlaceholderName(std::string name);
// True when the upper-cased name holds "ASIO".
bool IsAsioDeviceName(const std::string& name);
// "host='..' in='..'(i) out='..'(o) midiIn='..'(mi) midiOut='..'(mo)" for the log.
std::string DescribeAudioMidiSettings(const AudioMidiSettings& settings);
// Exact byte equality.
bool namesEqual(std::string a, std::string b);

}  // namespace tw
