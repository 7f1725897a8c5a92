#pragma once
// Renders a MIDI track's layers into stereo audio clips, after which the track is an audio
// track. Every clip is built before anything changes, so a failure leaves the track as it was.
// Core thread, with the audio stream paused and the Song's structure mutex held by the caller.
#include <cstdint>
#include <memory>
#include <vector>

namespace tw {

class AudioClip;
class Song;
class Track;

// Builds one rendered clip (not yet in the pool): interleaved stereo `samples`, `frames` frames
// at `sampleRate`. Null, or a thrown std::bad_alloc, is a failed allocation.
using ConvertedClipFactory = std::unique_ptr<AudioClip> (*)(std::vector<float>&& samples, int frames, int sampleRate);

// Test seam: replaces the clip factory; null restores the default. Not while the core runs.
void SetConvertedClipFactoryForTesting(ConvertedClipFactory factory);

// Renders every MIDI layer of every cell of `track` (its length plus one second, with all notes
// and sounds off on the last frame) and swaps the layers over to the new clips; the track then
// becomes an audio track. `renderedCells` gets the scene index of every cell that changed.
// False, with the track, its layers and the pool untouched, when a clip cannot be built.
bool ConvertMidiTrackLayersToAudio(Song& song, Track& track, double sampleRate, int blockFrames,
                                   std::vector<int32_t>& renderedCells);

}  // namespace tw
