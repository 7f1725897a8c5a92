#pragma once
// Which kind of plug-in may stay in which insert slot, decided once the plug-in has loaded: a
// MIDI track carries at most one instrument with its audio effects after it; audio, return and
// record-monitor tracks and the master bus take no instrument. Core thread, or the UI thread for
// a track no song holds yet (a copy being made).
#include <memory>
#include <string>

namespace tw {

class IPlugin;
class Master;
class Track;

// True when `candidate` may not stay in `slot` of the track (or of the master bus when `master`
// is set), with the reason code in `reason`; false with `reason` emptied when it may. A null
// candidate, or neither target, is allowed.
bool describePluginPlacementViolation(Track* track, Master* master, int slot,
                                      const std::shared_ptr<IPlugin>& candidate, std::string& reason);

// The message shown for a reason code; an unknown code (compared whole) gets the generic text.
std::string checkPluginSlotCompatibility(const std::string& reason);

}  // namespace tw
