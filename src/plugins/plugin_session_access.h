#pragma once
// What the slot holder needs to know about the open session, supplied by the session side so
// that plug-in hosting does not depend on the song model: the song tempo, the current project
// session generation, and whether a holder still sits in a track's (or the master bus's) slots
// holding a given plug-in. Unset entries answer "no song": tempo NaN, generation 0, not found.
#include <cstdint>
#include <functional>

namespace tw {

class IPlugin;
class PluginFactory;
class Song;

struct PluginSessionAccess {
  // Song::get_bpm of the given song.
  std::function<double(Song* song)> songTempo;
  // The current song's project session generation; 0 when there is no song.
  std::function<uint64_t()> currentSessionGeneration;
  // Whether, in the current song, track `trackId` (-2 the master bus) has `holder` in one of
  // its 32 slots and that holder's current plug-in is `plugin`. UI thread.
  std::function<bool(int trackId, const PluginFactory* holder, const IPlugin* plugin)> slotHolds;
};

// Replaces the access functions. Any thread (normally once at start-up, and by tests); a replaced
// set stays valid to the end of the process.
void SetPluginSessionAccess(PluginSessionAccess access);
// The access functions installed last (empty ones before any). Any thread, the core thread too:
// never locks or allocates.
const PluginSessionAccess& GetPluginSessionAccess();

}  // namespace tw
