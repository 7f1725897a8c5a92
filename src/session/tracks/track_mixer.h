#pragma once
// Plug-in transport start and stop requests of a track's slots, carried out on the UI thread.
#include <memory>

namespace tw {

class IPlugin;

// The plug-in in slot 0..31 of track `trackId` of the runtime song; empty when the song, the
// track, the slot or the plug-in is missing. Any thread.
std::shared_ptr<IPlugin> GetTrackSlotPlugin(int trackId, int slot);
// Posts setTempo (song tempo, 120 when unusable), startProcessing and transportPlay to the UI
// thread for the slot's plug-in. Any thread.
void requestPluginStart(int trackId, int slot);
// Posts a transport stop to the UI thread; the posted call acts only when the slot still holds
// the same plug-in (held weakly meanwhile), and releases an instrument's notes first when the
// track is stopped. Any thread.
void requestPluginStop(int trackId, int slot);

}  // namespace tw
