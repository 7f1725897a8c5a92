// The MIDI mapping history command: a mapping edit made on the UI thread enters the history as
// one record holding the whole table before and after the edit, and the mappings its undo swaps
// in, made with the edit.
#include <utility>

#include "core/loop/core_family_handlers.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history.h"
#include "session/song/song.h"

namespace tw {
namespace {

CoreDispatchResult HandleMidiMappingHistoryEdit(CoreDispatchContext& ctx, CoreCommand& command) {
  auto* p = command.getIf<cmd::MidiMappingHistoryEdit>();
  Song* song = ctx.core.song();
  if (!p || !song || !p->before || !p->after) return CoreDispatchResult::kDone;
  // An edit of an earlier project session does not belong to this history.
  if (song->projectSessionGeneration.load() != p->sessionGeneration) return CoreDispatchResult::kDone;
  if (*p->before.get() == *p->after.get()) return CoreDispatchResult::kDone;
  SessionHistoryAction record;
  record.kind = SessionHistoryKind::MidiMappingEdit;
  record.restoreMappings = std::move(*p->before.get());
  record.expectedMappings = std::move(*p->after.get());
  record.label = p->label;
  record.sessionGeneration = p->sessionGeneration;
  record.mappingKit = p->undoKit.take().release();
  SessionHistory& history = ctx.loop.history();
  history.clearRedoStack();
  history.pushSessionHistoryAction(SessionHistory::Stack::Undo, std::move(record));
  return CoreDispatchResult::kDone;
}

}  // namespace

CoreCommandHandler HistoryRecorderHandlerFor(uint16_t alternative) noexcept {
  return alternative == kCoreCommandAlternative<cmd::MidiMappingHistoryEdit> ? &HandleMidiMappingHistoryEdit : nullptr;
}

}  // namespace tw
