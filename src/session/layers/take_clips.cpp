#include "session/layers/take_clips.h"

#include <ctime>
#include <new>

#include "runtime/local_timestamp.h"
#include "runtime/log.h"
#include "session/layers/take_space.h"
#include "session/media/audio_clip.h"

namespace tw {
namespace {

AudioClip* MakeRecord() noexcept {
  AudioClip* clip = new (std::nothrow) AudioClip(1);
  if (clip == nullptr) return nullptr;
  try {
    clip->name.reserve(TakeClips::kNameRoom);
  } catch (const std::bad_alloc&) {
    // The record still serves; its name may allocate when the take names it.
  }
  return clip;
}

}  // namespace

TakeClips::~TakeClips() {
  for (std::atomic<AudioClip*>& place : ready_) delete place.exchange(nullptr);
}

AudioClip* TakeClips::take() {
  for (std::atomic<AudioClip*>& place : ready_) {
    if (AudioClip* clip = place.exchange(nullptr, std::memory_order_acq_rel)) {
      TakeSpaces::instance().wake().bump();
      return clip;
    }
  }
  if (shortfalls_.fetch_add(1, std::memory_order_relaxed) == 0) {
    TW_LOG(1, 1) << "[DIAG] TakeClipShortfall: a take's clip is made on the core thread\n";
  }
  TakeSpaces::instance().wake().bump();
  return MakeRecord();
}

int TakeClips::ready() const noexcept {
  int count = 0;
  for (const std::atomic<AudioClip*>& place : ready_) {
    if (place.load(std::memory_order_acquire) != nullptr) ++count;
  }
  return count;
}

void TakeClips::serve() {
  NoteLocalTimeOffset(std::time(nullptr));
  for (std::atomic<AudioClip*>& place : ready_) {
    if (place.load(std::memory_order_acquire) != nullptr) continue;
    AudioClip* clip = MakeRecord();
    if (clip == nullptr) break;
    place.store(clip, std::memory_order_release);
  }
}

}  // namespace tw
