#pragma once
// Plug-in transport start and stop requests of a track's slots.
#include <memory>

namespace tw {

class IPlugin;
class Track;

// The plug-in in slot 0..31 of track `trackId` of the runtime song; empty when the song, the
// track, the slot or the plug-in is missing. Any thread.
std::shared_ptr<IPlugin> GetTrackSlotPlugin(int trackId, int slot);
// The slot's plug-in gets the song tempo (120 when unusable), a start request and transport
// play. Core thread (also inside the block); nothing for an empty slot or one out of range.
void requestPluginStart(Track& track, int slot);
// The slot's plug-in gets transport stop (it keeps processing), after all-notes-off on every
// channel when it is an instrument of a stopped track. Core thread (also inside the block).
void requestPluginStop(Track& track, int slot);

}  // namespace tw
