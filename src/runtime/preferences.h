#pragma once
// The published preferences snapshot, the runtime copies that hot paths read without locks,
// and the early read of two preferences at start-up.
#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/song_settings.h"

namespace tw {

struct MidiPressHoldSettings {
  bool accelerationEnabled = false;
  int initialDelayMs = 600;
  int repeatIntervalMs = 150;
  int accelerationStartMs = 1500;
  int fastestRepeatMs = 75;
};

struct EarlyStartupPreferences {
  bool allowMultipleAppInstances = true;
  bool uiLanguageSpanish = false;
};

// A copy of the published record; a default record before the first publish. Any thread.
SongSettings GetPreferencesSnapshot();
// Applies the runtime values, then publishes a copy of settings. When the log writer cannot be
// started, logging stays off and the record is still published, so the snapshot and the
// runtime values never disagree; a later publish with logging on tries the writer again.
// UI thread or core thread.
void PublishPreferences(const SongSettings& settings);
// The first step of PublishPreferences: clamps and stores the runtime copies and switches the
// log writer on or off when the logging switch changes. Returns false when the writer was
// needed and could not start (logging is then off).
bool ApplyRuntimePreferences(const SongSettings& settings);

// Runtime copies; one load each. Any thread, real-time paths included.
int GetMonMixCurve();  // 0..2; anything else reads as 1
bool GetMonitorAutoIndependentOfArm();
bool GetReturnTracksRequireFxToPassAudio();
bool GetPlayLockRetriggerOnOwnSceneLaunch();
// The five press-and-hold values from one 64-bit load, so they always come from one publish.
MidiPressHoldSettings GetMidiPressHoldSettings();
// The packed word as stored (bit 0 acceleration, 1-11 initial delay, 12-21 repeat interval,
// 22-33 acceleration start, 34-42 fastest repeat).
uint64_t GetMidiPressHoldWord();

// Reads allowMultipleAppInstances and whether uiLanguage is "ES" from the preferences file (the
// per-user one; the one in the application folder when only that exists). Missing, unreadable
// or malformed files give the defaults (true, false). Logs nothing. UI thread, at start-up.
EarlyStartupPreferences ReadEarlyStartupPreferences();
// The same from explicit paths: the fallback is read only when nothing exists at the primary
// path, something exists at the fallback and the two differ.
EarlyStartupPreferences ReadEarlyStartupPreferencesFrom(const std::filesystem::path& primary,
                                                         const std::filesystem::path& fallback);

// Reads metronomeSoundId and metronomeUserSampleName of the per-user preferences file ahead of
// the full load; what is missing or unreadable keeps the values passed in. Any thread.
void ReadEarlyMetronomePreferences(std::string& soundId, std::string& userSampleName);

// Restores every runtime copy and the published record to their process-start state. Tests.
void ResetPreferencesForTesting();

}  // namespace tw
