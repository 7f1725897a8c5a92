#pragma once
// Reading the preferences file "SettingsPreferences.xml" (JSON text) in the per-user folder,
// and the audio and MIDI device choice kept in its "audioMidi" object.
#include <filesystem>
#include <string>

#include "app/runtime/song_settings.h"
#include "session/records/audio_midi_settings.h"
#include "engine/metronome_click.h"

namespace tw {

// Reads the preferences file at path into a default record, member by member; a missing,
// unreadable or malformed file, or a member of the wrong type, leaves the defaults of what it
// could not read. False when the file could not be read as a JSON object. Any thread.
bool ReadSettingsPreferencesFile(const std::filesystem::path& path, SongSettings& out);

// Loads the per-user preferences file (fileName resolved with ResolveSettingsFilePath), gives
// its plug-in folders to the plug-in library, prepares the metronome click and publishes the
// snapshot. UI thread.
void LoadSettingsPreferences(const std::string& fileName);

// Reads the "audioMidi" object of the per-user preferences file into out, falling back to the
// legacy file at legacyPath. Returns non-zero when a device choice was loaded. UI thread.
int LoadSettingsAudioMidi(const std::filesystem::path& legacyPath, AudioMidiSettings& out);

}  // namespace tw
