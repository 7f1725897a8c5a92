#pragma once
// The metronome's click sound: chosen by the preference metronomeSoundId among nine built-in
// clicks and one user click imported from an audio file, prepared into a 44100 Hz mono buffer,
// kept in one process-wide cache and copied to the metronome when it builds its click player.
// Failures are user texts; the newest one stays pending until start-up takes it to show.
//
// Locks: the cache has its own mutex, the pending error a second one; they are never held
// together and neither is held while a click is built.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/song_settings.h"

namespace tw {

// "USER" for exactly "USER", one of the nine built-in ids as given, else "ORIGINAL".
std::string NormalizeMetronomeSoundId(const std::string& id);

// Makes the cache hold the click the preferences select; a cache already built for the same key
// is kept. True on success, with a warning or nothing in *error (may be null). On failure the
// cache keeps its previous click, *error and the pending error get the failure text and the
// result is false. A missing user click is no failure: "ORIGINAL" is prepared with a warning.
// Any thread off the audio path (UI thread for start-up and preference changes).
bool PrepareActiveMetronomeClick(const SongSettings& preferences, std::string* error);

// Copies the cached click into *samples and its rate into *sampleRate (either may be null),
// preparing it first from the published preferences when the cache is empty. False when no click
// could be had. Any thread off the audio path.
bool GetActiveMetronomeClick(std::vector<float>* samples, int32_t* sampleRate);

// The pending click error, cleared by the call; empty when none. Any thread.
std::string TakePendingMetronomeClickError();

// Converts an audio file into the user click file (mono 44100 Hz 16-bit PCM, faded out over
// 6 ms). The new file is written beside the old one and renamed over it only once complete, so a
// failed import keeps the previous click; success empties the cache and gives the source's stem
// as *displayName. False with a failure text in *error otherwise. Either pointer may be null.
// UI thread.
bool ImportMetronomeUserSound(const std::string& sourcePath, std::string* displayName, std::string* error);

// ---- Parts used by the operations above, open for their tests ----

// The builder behind PrepareActiveMetronomeClick, without the cache.
bool BuildActiveMetronomeClick(const SongSettings& preferences, std::vector<float>* out, int32_t* sampleRate,
                               std::string* error);
// Decodes a user click file into a 44100 Hz mono buffer (channels averaged, no shaping).
bool LoadUserMetronomeClick(const std::filesystem::path& path, std::vector<float>* out, int32_t* sampleRate,
                            std::string* error);
// "MetronomeUser.wav" in the "samples" folder of the application base folder.
std::filesystem::path GetUserMetronomeClickPath();
// The normalised id, "|" and metronomeUserSampleName; for "USER" also the user file's
// "|size=<bytes>" (or "|missing") and "|mtime=<last write time>".
std::string MakeMetronomeClickCacheKey(const SongSettings& preferences);

// ---- The audio file services, installed by the session that owns them ----

// Decodes a WAV, FLAC or MP3 file into interleaved floats allocated with new[] (the caller frees
// them with delete[]), or null.
using ClickAudioFileLoader = float* (*)(const char* path, int* frames, int* channels, int* sampleRate);
// Writes a RIFF WAV file: format 1 as 32-bit float, any other as 16-bit PCM; *ok tells success.
using ClickWavFileWriter = void (*)(const char* path, int sampleRate, const float* samples, int sampleCount,
                                    int channels, int format, bool* ok);
// Installs both; until then reading and importing a user click fail as unreadable or unsaved.
// Any thread.
void SetMetronomeClickFileAccess(ClickAudioFileLoader loader, ClickWavFileWriter writer);

// Test seam: the folder that holds the user click in place of "<base>/samples"; empty restores it.
void SetUserMetronomeClickFolderForTesting(const std::filesystem::path& folder);

}  // namespace tw
