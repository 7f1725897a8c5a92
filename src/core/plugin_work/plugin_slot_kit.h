#pragma once
// What a plug-in move or load into a track's slot needs made before the command goes to the core
// thread, made by the page's request on the UI thread: the slot's holder when the slot never had
// one, and for a load the plug-in itself, created there (its VST3 set-up calls belong to that
// thread) and checked against the slot rules. The core links them with pointer work only; what
// the load takes out of the slot rides back in the kit and is let go with it, off the core.
#include <cstdint>
#include <memory>
#include <string>

namespace tw {

class IPlugin;
class PluginFactory;
class Song;
class Track;

struct PluginSlotKit {
  PluginSlotKit();
  // Lets go of a plug-in that was never linked and of the one the load replaced as the history
  // lets go of a plug-in (plugin_retirement.h), and of a holder that was not used (its listener
  // dropped first).
  ~PluginSlotKit();
  PluginSlotKit(const PluginSlotKit&) = delete;
  PluginSlotKit& operator=(const PluginSlotKit&) = delete;

  // A load's plug-in, in no slot; null for a move, and for a load whose creation failed or that
  // the slot rules refused (the page was told).
  std::shared_ptr<IPlugin> plugin;
  // The plug-in a load replaced, put here by the core.
  std::shared_ptr<IPlugin> replaced;
  // A holder for the destination slot, made when the slot had none; null otherwise.
  std::unique_ptr<PluginFactory> holder;
  // The destination track, named by pointer and serial, and the session the kit was made in.
  Track* track = nullptr;
  uint64_t trackSerial = 0;
  uint64_t sessionGeneration = 0;

  // Whether `current` (the track the command's id finds now) of `song` is still the kit's
  // destination in the kit's session. Core thread.
  bool destinationCurrent(const Song& song, const Track* current) const;
};

// The holder a move into slot `toSlot` of track `toTrackId` needs when that slot has none yet;
// null when the destination is no track of the song, the slot is out of range or has a holder.
// UI thread.
PluginSlotKit* PreparePluginMove(Song& song, int32_t toTrackId, int32_t toSlot);

// The plug-in of `path` created for slot `slot` of track `trackId` (with the slot's holder when it
// has none); null when the target is no track of the song, the slot is out of range, the track
// loads no plug-in of that kind or the caller is not the UI thread (the core then starts the load
// itself and its queue settles it). A kit without a plug-in when the creation fails or the slot
// rules refuse it (the page is told, with the code a refused load gives). UI thread: runs the
// plug-in's own code and takes its time.
PluginSlotKit* PreparePluginLoad(Song& song, int32_t trackId, int32_t slot, const std::string& path);

}  // namespace tw
