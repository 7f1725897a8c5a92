#pragma once
// Two small sessions for the crash tests, "A" and "B": the same kinds of content (clips, audio
// and MIDI layers, built-in effects with state files) in different amounts and values, so that
// every asset name and the fingerprint differ between them.
namespace tw {
class Song;
}

namespace tw::test {

// Builds session B when `second`, else A, into an empty song.
void BuildCrashSession(Song& song, bool second);

}  // namespace tw::test
