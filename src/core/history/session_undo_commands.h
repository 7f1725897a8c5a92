#pragma once
// The group step of undo and redo, shared by the undo, redo and history-jump commands. Core
// thread only.
#include "core/loop/core_dispatch.h"

namespace tw {

// Undoes (or with `redo` redoes) the run of records at the top of the source stack that share
// the top record's non-zero gesture id. Every member is checked before any is applied; a group
// that fails the checks returns false with nothing changed. A member that fails to apply has
// the applied part reverted and the whole group put back on its stack (true is returned: the
// command was handled). On success the opposites go onto the other stack in the order they were
// made. While a jump runs (the history's batch flag), `layerBatchPending` is set instead of
// publishing the structure change.
bool undoRedoLayerBatch(CoreDispatchContext& ctx, bool redo, bool& layerBatchPending);

}  // namespace tw
