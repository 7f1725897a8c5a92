#pragma once
// Loading the audio and MIDI device choice kept in the "audioMidi" object of the preferences
// file "SettingsPreferences.xml" (JSON text) in the per-user folder.
#include <filesystem>
#include <string>

#include "app/runtime/song_settings.h"
#include "session/records/audio_midi_settings.h"
#include "engine/metronome_click.h"

namespace tw {

// Reads the "audioMidi" object of the per-user preferences file into out, falling back to the
// legacy file at legacyPath when the preferences file holds no device object, then completes
// it against the devices present now: an empty host becomes "ASIO" when offered, else the
// default host; empty device names the global defaults; missing indices come by name on that
// host, else the host's default or first device with channels; absent pair lists all pairs of
// the device; a MIDI port without a name -1. Logs "[CFG][LOAD] ...". Returns non-zero when a
// device object was found and read without error; out keeps what was read before an error.
// UI thread.
int LoadSettingsAudioMidi(const std::filesystem::path& legacyPath, AudioMidiSettings& out);

}  // namespace tw
