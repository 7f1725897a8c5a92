#pragma once
// The undo support of every change to the mapping list: a guard that snapshots all mappings
// before a change and, when the change is over and something differs, hands both snapshots to
// the core thread, which files them as one undoable history entry with the label, together with
// the mappings of the before snapshot made and bound ahead for the undo.
#include <cstdint>
#include <vector>

#include "midimap_model/midi_mapping_snapshot.h"

namespace tw {

class Song;

class ScopedMidiMappingHistoryEdit {
 public:
  // Takes the before snapshot; without a Song, or when the snapshot cannot be taken, the guard
  // stays inactive. UI thread.
  // `label`, the entry's name, is a literal: the history keeps it and posts it to the page.
  explicit ScopedMidiMappingHistoryEdit(Song* song, const char* label = "Edit MIDI Mapping");
  // Files the entry when the guard is active, the project is the same and the snapshots
  // differ: the session is marked edited and the history command posted (a refused post is
  // logged). Never throws.
  ~ScopedMidiMappingHistoryEdit();
  ScopedMidiMappingHistoryEdit(const ScopedMidiMappingHistoryEdit&) = delete;
  ScopedMidiMappingHistoryEdit& operator=(const ScopedMidiMappingHistoryEdit&) = delete;

  // Files the entry now (the destructor then does nothing).
  void close() noexcept;
  // Files nothing: the edit changed nothing of its own (a change seen now would be another's).
  void cancel() noexcept { active_ = false; }

 private:
  Song* song_;
  const char* label_;
  uint64_t generation_ = 0;
  std::vector<MidiMappingSnapshot> before_;
  bool active_ = false;
};

}  // namespace tw
