/*
 * Fills a table of three callbacks and hands it over in one call. The generation and slot
 * callbacks look up the runtime song on every call, so no song pointer is kept here; the tempo
 * callback uses the song its caller passes.
 */
#include "session/song/song_plugin_access.h"

#include <cmath>
#include <limits>

#include "runtime/runtime_context.h"
#include "engine/master.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_session_access.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

void InstallSongPluginSessionAccess() {
  PluginSessionAccess access;
  access.songTempo = [](Song* song) {
    return song ? song->get_bpm() : std::numeric_limits<double>::quiet_NaN();
  };
  access.currentSessionGeneration = []() -> uint64_t {
    Song* song = GetRuntimeSong();
    return song ? song->projectSessionGeneration.load() : 0;
  };
  access.slotHolds = [](int trackId, const PluginFactory* holder, const IPlugin* plugin) {
    Song* song = GetRuntimeSong();
    if (!song || !holder) return false;
    // Track id -2 addresses the master's slots; other negative ids match nothing.
    if (trackId == -2) {
      if (!song->master) return false;
      for (int slot = 0; slot < Master::kSlotCount; ++slot) {
        // The holder is dereferenced only after a slot is found with the same pointer, so an
        // absent holder is merely compared.
        if (song->master->plugin_slot(slot) == holder) return holder->getPlugin().get() == plugin;
      }
      return false;
    }
    if (trackId < 0) return false;
    Track* track = song->get_track_by_id(trackId);
    if (!track) return false;
    for (PluginFactory* slot : track->pluginSlots) {
      if (slot == holder) return slot->getPlugin().get() == plugin;
    }
    return false;
  };
  SetPluginSessionAccess(std::move(access));
}

}  // namespace tw
