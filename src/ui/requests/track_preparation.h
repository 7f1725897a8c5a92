#pragma once
// Whole tracks built on the UI thread ahead of the command that hands them to the core thread
// (a new track, or the donor of a quantize-mode change whose cells need larger layer pools), so
// that the core only links ready objects in. UI thread.
#include <cstdint>
#include <memory>

#include "bus/prepared_track_payload.h"
#include "queue/heap_box.h"

namespace tw {

class Song;
class Track;

// A Track(id, sceneCount, quantizeMode) with its engine flag off, held by a new payload that
// frees it with DestroyPreparedTrackOffRenderPath unless the core takes it. Throws what the
// construction throws (the caller answers the page); nothing is left behind then. `prepareUs`
// receives the construction time in microseconds.
// With `fitTo`, the track is also fitted to that song's audio device (buffers, channels,
// samplers) and routed to its master's channels, as the core would fit it once it joins the song:
// the core then finds nothing left to build.
std::shared_ptr<ui_cmd::PreparedTrackPayload> PrepareTrackOffCore(int32_t id, int32_t sceneCount,
                                                                   int32_t quantizeMode, int64_t& prepareUs,
                                                                   Song* fitTo = nullptr);

// Room for a track add (TrackListKit): the longer track list and the names its history record
// keeps. Empty when it cannot be made: the core then grows them itself.
ErasedBox PrepareTrackAddRoom(Song& song);
// Room for the history records of `count` track deletes (a std::vector of TrackListKit, one per
// target in order); empty when it cannot be made.
ErasedBox PrepareTrackDeleteRoom(Song& song, size_t count);

// Frees a prepared track that was not taken. On the UI thread at once; from another thread (the
// core thread dropping a command it cannot carry out) the deletion is handed to the UI thread,
// so that freeing a track's cells and buffers never holds up the render ahead; the hand-over owns
// the track, so a call the UI thread drops unrun (at shutdown) frees it where it is dropped;
// without a published runtime (start-up, shutdown) nothing renders and it is freed where it is.
// Any thread.
void DestroyPreparedTrackOffRenderPath(Track* track);

}  // namespace tw
