#pragma once
// The clip records recorded takes start with, made ready off the core thread. A take's start
// names its clip and adds it to the song's clip pool while audio plays: a ready record already
// holds room for the longest name a take gets, and the pool keeps room for more clips
// (Song::keep_clip_pool_room, kept by the Song's construction and the UI thread's event pump), so
// that the core thread only fills in fields and links the clip. The worker of the take spaces
// (take_space.h) keeps the records ready, and notes the local time's offset for the stamp in a
// take's name (runtime/local_timestamp.h).
#include <cstddef>
#include <cstdint>

#include "session/layers/ready_supply.h"
// Complete here: the supply's destructor, which every constructor of TakeClips may call, deletes
// the ready records, and deleting an incomplete type would skip their destructor.
#include "session/media/audio_clip.h"

namespace tw {

class TakeClips {
 public:
  // Bytes of name a ready record holds room for: the longest track name, the layer id, the
  // stamp and the two underscores between them.
  static constexpr size_t kNameRoom = 192;
  // Clips a song's pool keeps room for beyond those it holds; it is topped up below half.
  static constexpr size_t kPoolRoom = 128;

  TakeClips() = default;
  // Deletes the ready records.
  ~TakeClips();
  TakeClips(const TakeClips&) = delete;
  TakeClips& operator=(const TakeClips&) = delete;

  // A clip record for a take that starts now, empty, with one channel, id -1 and the name
  // Clip_-1: a ready one when there is one (neither waits nor allocates), else one made here
  // (counted). Null only when memory ran out. Core thread (a take's start).
  AudioClip* take();
  // Ready records, and the takes that found none since start. Any thread.
  int ready() const noexcept { return ready_.ready(); }
  uint64_t shortfalls() const noexcept { return ready_.shortfalls(); }

  // One round: keeps a record ready for each of the `armedTracks` tracks armed now and kReady
  // more, and notes the local time's offset. The take spaces' worker.
  void serve(int armedTracks);

  // Records kept ready beyond one for each armed track, and the most that wait at once.
  static constexpr int kReady = 32;
  static constexpr int kMaxReady = 2048;

 private:
  ReadySupply<AudioClip, kMaxReady> ready_;
};

}  // namespace tw
