#pragma once
// Supplies the slot holders with what they need to know of the open session: the song tempo,
// the session generation and whether a holder still sits in a track's slots.

namespace tw {

// Installs the session's answers into the slot holders' access table; they read the song the
// runtime context publishes. UI thread, once at start-up.
void InstallSongPluginSessionAccess();

}  // namespace tw
