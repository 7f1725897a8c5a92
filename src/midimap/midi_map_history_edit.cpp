/*
 * Brackets a change to the mapping list with two snapshots and posts them to the core thread as
 * one undo entry. The constructor stores the first snapshot and the project generation; close()
 * takes the second, compares, and gives up ownership of both through the command. Failures on
 * either side are logged and swallowed, so the mapping edit itself stands even when it gets no
 * undo entry.
 */
#include "midimap/midi_map_history_edit.h"

#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "session/song/midi_mapping_labels.h"
#include "session/song/midi_mapping_restore.h"
#include "session/song/song.h"

namespace tw {

ScopedMidiMappingHistoryEdit::ScopedMidiMappingHistoryEdit(Song* song, const char* label)
    : song_(song), label_(label) {
  if (song_ == nullptr) return;
  try {
    // Read before the snapshot, so that close() can tell when another project has taken this one's
    // place and drop the entry.
    generation_ = song_->projectSessionGeneration.load();
    active_ = CaptureMidiMappingSnapshot(song_, before_);
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] MidiMapHistoryCaptureError label=" << label_ << " message=" << CurrentExceptionMessage()
                 << '\n';
    active_ = false;
  }
}

ScopedMidiMappingHistoryEdit::~ScopedMidiMappingHistoryEdit() { close(); }

void ScopedMidiMappingHistoryEdit::close() noexcept {
  if (!active_) return;
  // Cleared before any early return, so the destructor after an explicit close() cannot file a
  // second entry.
  active_ = false;
  if (song_ == nullptr || song_->projectSessionGeneration.load() != generation_) return;
  try {
    std::vector<MidiMappingSnapshot> after;
    if (!CaptureMidiMappingSnapshot(song_, after) || after == before_) return;
    song_->bump_edit_revision_outside_cells();
    // The undo's mappings are made here, so that the core thread only swaps them in; without
    // them the undo makes them itself.
    std::unique_ptr<MidiMappingHistoryKit> undoKit;
    // Has its own handler because the kit is optional: on failure `undoKit` stays null and the
    // entry is still posted. It must come before the move of `before_` below, which empties the
    // vector the kit is made from.
    try {
      undoKit = PrepareMidiMappingHistoryKit(*song_, before_, after.size());
    } catch (...) {
      TW_LOG(1, 1) << "[DIAG] MidiMapHistoryUndoKitError label=" << label_ << " message=" << CurrentExceptionMessage()
                   << '\n';
    }
    cmd::MidiMappingHistoryEdit payload;
    payload.sessionGeneration = generation_;
    payload.before = HeapBox<std::vector<MidiMappingSnapshot>>::make(std::move(before_));
    payload.after = HeapBox<std::vector<MidiMappingSnapshot>>::make(std::move(after));
    payload.label = label_;
    // From here the payload carries a raw pointer, so a command that was not posted has to go
    // through ReleaseCoreCommand.
    payload.undoKit.ptr = undoKit.release();
    CoreCommand command(payload);
    if (!TryPostCoreCommand(command)) {
      ReleaseCoreCommand(command);
      if (IsLogLevelEnabled(1)) LogLine(1, "~ScopedMidiMappingHistoryEdit", static_cast<uint32_t>(__LINE__)).stream()
          << "[MIDI MAP][HISTORY] failed to enqueue " << label_ << '\n';
    }
  } catch (...) {
    // Logging may itself run out of memory, and an exception escaping this noexcept function would
    // terminate the program.
    try {
      if (IsLogLevelEnabled(1)) LogLine(1, "~ScopedMidiMappingHistoryEdit", static_cast<uint32_t>(__LINE__)).stream()
          << "[MIDI MAP][HISTORY] snapshot failed: " << label_ << '\n';
    } catch (const std::bad_alloc&) {
    }
  }
}

}  // namespace tw
