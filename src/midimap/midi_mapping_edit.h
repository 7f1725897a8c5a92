#pragma once
// An edit of the Song's MIDI mappings from the UI thread, in the two steps that keep the engine
// hold as short as a swap: the edit is prepared (its checks, the history's before snapshot, the
// new list and button index) under the mapping locks while engine blocks render, then committed
// with the engine held; the history entry is filed and what the edit dropped is freed after the
// hold. When the mappings or the tracks changed between the two steps (the core renumbered them
// for a track edit, an undo replaced them), the edit is prepared again, the last time with the
// engine held and the locks kept from the start, so that nothing can come between.
#include <optional>

#include "engine/scoped_audio_engine_pause.h"
#include "midimap/midi_map_history_edit.h"
#include "session/song/midi_mapping_change.h"
#include "session/song/song.h"

namespace tw {

// Runs `prepare(change)` under the mapping locks: a refusal (an engaged optional) ends the edit
// with nothing changed and nothing filed; otherwise `change` is committed. `historyLabel` names
// the undo entry of the edit; null: none. Returns the refusal, or nothing once the change is in.
// UI thread; the caller holds no engine hold of its own (then the hold would span everything).
template <class Refusal, class Prepare>
std::optional<Refusal> EditMidiMappings(Song& song, const char* historyLabel, Prepare&& prepare) {
  constexpr int kHeldThroughAttempt = 2;
  for (int attempt = 0;; ++attempt) {
    const bool heldThrough = attempt == kHeldThroughAttempt;
    // In this order, so that the hold ends first: the history's after snapshot and the frees of
    // what the edit dropped come after it.
    std::optional<ScopedMidiMappingHistoryEdit> history;
    PreparedMidiMappingChange change;
    std::optional<ScopedAudioEnginePause> hold;
    if (heldThrough) hold.emplace();
    {
      MidiMappingLock lock(song);
      if (historyLabel != nullptr) history.emplace(&song, historyLabel);
      if (std::optional<Refusal> refusal = prepare(change)) {
        if (history) history->cancel();
        return refusal;
      }
      if (heldThrough) {
        // Under the locks kept since the preparation the commit cannot miss.
        song.commit_midi_mapping_change(change);
        return std::nullopt;
      }
    }
    hold.emplace();
    if (song.commit_midi_mapping_change(change)) return std::nullopt;
    if (history) history->cancel();
  }
}

}  // namespace tw
