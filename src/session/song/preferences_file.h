#pragma once
// The keys of the preferences file "SettingsPreferences.xml" (JSON text in the per-user folder),
// their cleaning rules, and the one way the file is rewritten: under an flock on
// "<file>.lock", keeping the members this writer does not own, through an atomic replace.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "runtime/song_settings.h"

namespace tw {

// The JSON library's conversion of a number or boolean to int, range-checked: throws where int
// cannot hold the value (the unchecked conversion is undefined) or the value is of another type.
int ToCheckedInt(const nlohmann::json& v, const char* key);

// Reads every preferences key of root into s, in the file's reading order. Throws a
// std::exception where the load must stop (a top level that is not an object, a value of the
// wrong type, an integer out of its range); keys read before it keep their values.
void ReadPreferencesKeys(const nlohmann::json& root, SongSettings& s);

// Sets the 108 preferences keys of root from s, by the writing rules; other members stay.
void WritePreferencesKeys(const SongSettings& s, nlohmann::json& root);

// Sets the 84 of those keys that the page's "preferencesState" message carries under the same
// name and by the same rule, so the file and the message cannot drift apart; other members stay.
void WriteCommonPreferencesKeys(const SongSettings& s, nlohmann::json& out);

// True for one of the page's colour themes; the reader and the page replace any other name
// with "CLASSIC_DARK".
bool IsKnownUiTheme(const std::string& name);

// An absolute name is used as it is; any other goes through ResolveSettingsFilePath.
std::filesystem::path ResolvePreferencesFilePath(const std::string& fileName);

// Reads the file at path under its lock, lets edit change the document and replaces the file
// with it (indent 4, LF). A file that does not parse or is no object is renamed aside first
// ("[DIAG] SettingsFileKeptAside path=") and the edit starts from an empty object. False when
// the file could not be written; the old file then stays. Any thread.
bool RewriteSettingsFile(const std::filesystem::path& path, const std::function<void(nlohmann::json&)>& edit);

// Loads the preferences file fileName (resolved by ResolvePreferencesFilePath; a relative name
// missing there is taken from the application folder once and written to the per-user one),
// repairs it where needed, gives its plug-in folders to the plug-in library, prepares the
// metronome click and publishes the record. A file that does not parse, is no object or stops
// the load on a wrong value is renamed aside before the repair rewrites it. UI thread.
void LoadSettingsPreferences(const std::string& fileName);

// Writes s into the preferences file fileName (resolved by ResolvePreferencesFilePath) and
// publishes s, also when the write fails ("[DIAG] PreferencesSaveError error="). Any thread.
void SavePreferencesFile(const SongSettings& s, const std::string& fileName);

}  // namespace tw
