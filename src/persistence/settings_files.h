#pragma once
// Loading the preferences file "SettingsPreferences.xml" (JSON text) in the per-user folder,
// and the audio and MIDI device choice kept in its "audioMidi" object.
#include <filesystem>
#include <string>

#include "app/runtime/song_settings.h"
#include "session/records/audio_midi_settings.h"
#include "engine/metronome_click.h"

namespace tw {

// Loads the preferences file fileName (resolved by ResolvePreferencesFilePath; a relative name
// missing there is taken from the application folder once and written to the per-user one),
// repairs it where needed, gives its plug-in folders to the plug-in library, prepares the
// metronome click and publishes the record. A file that does not parse, is no object or stops
// the load on a wrong value is renamed aside before the repair rewrites it. UI thread.
void LoadSettingsPreferences(const std::string& fileName);

// Reads the "audioMidi" object of the per-user preferences file into out, falling back to the
// legacy file at legacyPath when the preferences file holds no device object. Returns non-zero
// when a device object was found and read without error; out is reset to its start values
// first and keeps what was read before an error. UI thread.
int LoadSettingsAudioMidi(const std::filesystem::path& legacyPath, AudioMidiSettings& out);

}  // namespace tw
