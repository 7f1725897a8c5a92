/*
 * Makes the clip records takes start with, handing out ready ones first, and has the worker's
 * round refresh the local time offset before it refills them.
 */
#include "session/layers/take_clips.h"

#include <ctime>
#include <new>

#include "runtime/local_timestamp.h"
#include "session/layers/take_space.h"
#include "session/media/audio_clip.h"

namespace tw {
namespace {

AudioClip* MakeRecord() noexcept {
  AudioClip* clip = new (std::nothrow) AudioClip(1);
  if (clip == nullptr) return nullptr;
  // Caught here because the function is noexcept: a throw from reserve would otherwise end the
  // program.
  try {
    clip->name.reserve(TakeClips::kNameRoom);
  } catch (const std::bad_alloc&) {
    // The record still serves; its name may allocate when the take names it.
  }
  return clip;
}

}  // namespace

TakeClips::~TakeClips() = default;

AudioClip* TakeClips::take() {
  return ready_.take(TakeSpaces::instance().wake(),
                     "[DIAG] TakeClipShortfall: a take's clip is made on the core thread", MakeRecord);
}

void TakeClips::serve(int armedTracks) {
  NoteLocalTimeOffset(std::time(nullptr));
  ready_.fill(kReady + armedTracks, MakeRecord);
}

}  // namespace tw
