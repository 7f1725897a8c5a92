#pragma once
// What every plug-in kit carries from the page's request to the core thread: a plug-in made on the
// UI thread and in no slot yet, a holder for a destination slot that has none, and the destination
// itself, named by track pointer and serial and by the session it was made in. The request fills
// it and checks the slot rules; the core checks that the destination is still current before it
// links anything, with pointer work only. What the core leaves in the kit is let go with it, off
// the core.
#include <cstdint>
#include <memory>

namespace tw {

class IPlugin;
class PluginFactory;
class Song;
class Track;

struct PluginKit {
  PluginKit(const PluginKit&) = delete;
  PluginKit& operator=(const PluginKit&) = delete;

  // The kit's plug-in, in no slot; null when there is none to link.
  std::shared_ptr<IPlugin> plugin;
  // A holder for the destination slot, made when the slot had none; null otherwise.
  std::unique_ptr<PluginFactory> holder;
  // The destination track (null: the master bus), its serial and the session the kit was made in.
  Track* track = nullptr;
  uint64_t trackSerial = 0;
  uint64_t sessionGeneration = 0;

  // Names slot `slot` of `trackId` (the master bus is -2) as the destination, in the song's
  // current session, with a holder for the slot when it has none. False when that track or the
  // master bus does not exist. Caller holds the structure lock; UI thread.
  bool takeDestination(Song& song, int32_t trackId, int32_t slot);
  // Whether the slot rules let `plugin` (set) stay in slot `slot` of `trackId`. When not, logs the
  // refusal and tells the page with the information message a refused load gives. True when the
  // track is no longer the kit's destination: the core refuses the kit then. UI thread.
  bool placementAllowed(Song& song, int32_t trackId, int32_t slot) const;
  // Whether the target `trackId` names now (`current`, null for the master bus) is still the
  // kit's destination in the kit's session. Core thread, or under the structure lock.
  bool destinationCurrent(const Song& song, int32_t trackId, const Track* current) const;

 protected:
  PluginKit();
  // Lets go of a plug-in that was never linked as the history lets go of a plug-in
  // (plugin_retirement.h), and of a holder that was not used (its listener dropped first).
  ~PluginKit();
};

}  // namespace tw
