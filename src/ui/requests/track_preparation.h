#pragma once
// Whole tracks built on the UI thread ahead of the command that hands them to the core thread
// (a new track, or the donor of a quantize-mode change whose cells need larger layer pools), so
// that the core only links ready objects in. UI thread.
#include <cstdint>
#include <memory>

#include "bus/prepared_track_payload.h"

namespace tw {

class Track;

// A Track(id, sceneCount, quantizeMode) with its engine flag off, held by a new payload that
// frees it with DestroyPreparedTrackOffRenderPath unless the core takes it. Throws what the
// construction throws (the caller answers the page); nothing is left behind then. `prepareUs`
// receives the construction time in microseconds.
std::shared_ptr<ui_cmd::PreparedTrackPayload> PrepareTrackOffCore(int32_t id, int32_t sceneCount,
                                                                   int32_t quantizeMode, int64_t& prepareUs);

// Frees a prepared track that was not taken. On the UI thread at once; from another thread (the
// core thread dropping a command it cannot carry out) the deletion is handed to the UI thread,
// so that freeing a track's cells and buffers never holds up the render ahead; without a
// published runtime (start-up, shutdown) nothing renders and it is freed where it is. Any thread.
void DestroyPreparedTrackOffRenderPath(Track* track);

}  // namespace tw
