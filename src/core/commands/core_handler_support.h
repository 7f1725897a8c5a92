#pragma once
// Small steps many command handlers end with: the structure-change and transport publications,
// the dirty marks of every current cell and every track, and the engine pause around an edit
// the render must not see half done. Core thread.
#include <optional>

#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "engine/scoped_audio_engine_pause.h"

namespace tw {

class AudioServer;
class CoreThread;
class Song;

// Publishes SessionStructureChanged with `reason`, a literal; false when the bus refused it.
bool PublishSessionStructureChange(const char* reason);

// Publishes a plain (trivially copyable) event record; false when the bus refused it.
template <class T>
bool PublishPlainRecord(T& record) {
  UiEvent event = UiEvent::From(record);
  return TryPublishMovedUiEvent(event);
}

// Publishes TransportChanged built from the song, with `playing` as given.
void PublishTransportFromSong(Song& song, const AudioServer* audio, bool playing);

// Marks every track's current cell layers-dirty.
void MarkCurrentCellsLayersDirty(CoreThread& core, Song& song);

// Publishes every track's TrackState at once, under the Song's structure mutex.
void PublishEveryTrackState(CoreThread& core, Song& song);

// Holds the audio engine for its scope when asked and the engine is enabled; a stopped engine
// renders no block that a hold would keep out.
class OptionalEnginePause {
 public:
  OptionalEnginePause(AudioServer* audio, bool wanted);
  // Ends the pause before the scope does (idempotent).
  void end() { guard_.reset(); }

 private:
  std::optional<ScopedAudioEnginePause> guard_;
};

}  // namespace tw
