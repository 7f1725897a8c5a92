#pragma once
// The page's device change on the core side: the pending choice the selection commands edit,
// and the apply that restarts the stream on it, rolls back to the devices that ran before when
// that fails, saves what runs and tells the page. Core thread, between engine blocks.
#include <cstdint>
#include <vector>

#include "records/audio_midi_settings.h"

namespace tw {

class CoreThread;

// Applies `request` unless it changes nothing while a stream is open (then only logged, true).
// On failure it rolls back to the devices that ran, with `previous` (else the pending record)
// for the channel pairs; a successful rollback is saved and published like an apply and gives
// true. False when both failed: nothing saved, no stream, the pending record back to
// `previous`, and the page told that no device runs. Core thread.
bool applyAudioConfigFromUi(CoreThread& core, const AudioMidiSettings& request,
                            const AudioMidiSettings* previous);

// Starts the stream on the applied devices when none is open; true when it is active after.
// Core thread.
bool ensureAudioStreamRunning(CoreThread& core);

// A sorted copy without duplicates.
std::vector<int32_t> SortedUniqueChannelPairs(const std::vector<int32_t>& pairs);

}  // namespace tw
