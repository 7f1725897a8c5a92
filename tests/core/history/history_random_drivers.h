#pragma once
// The edits the random history test makes, in groups: each group's drivers build one command from
// the session as it stands, and its left-out list names the commands that record history but stay
// out of the sequences, with why. Every command that records history is in one of the two.
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "bus/core_command.h"
#include "core/history/history_test_session.h"
#include "core/history/session_history_recorder.h"

namespace tw::test {

using Rng = std::mt19937;

inline int Pick(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
inline float Level(Rng& rng) { return static_cast<float>(Pick(rng, 0, 100)) / 100.0f; }
inline bool Coin(Rng& rng) { return Pick(rng, 0, 1) == 1; }
inline int AnyScene(Rng& rng, const Song& song) { return Pick(rng, 0, song.sceneCount - 1); }

struct LayerRef {
  int32_t trackId = -1;
  int32_t sceneIndex = -1;
  int32_t layerId = -1;
  bool midi = false;
};

inline std::vector<int32_t> TrackIds(Song& song, bool regularOnly = true) {
  std::lock_guard lock(song.structureMutex);
  std::vector<int32_t> ids;
  for (Track* t : song.tracks) {
    if (t && (!regularOnly || !t->is_return_track())) ids.push_back(t->id);
  }
  return ids;
}

inline std::vector<LayerRef> ActiveLayers(Song& song) {
  std::lock_guard lock(song.structureMutex);
  std::vector<LayerRef> out;
  for (Track* t : song.tracks) {
    if (!t) continue;
    for (size_t s = 0; s < t->scenes.size(); ++s) {
      if (!t->scenes[s]) continue;
      for (Layer* l : t->scenes[s]->layers) {
        if (isLayerActive(l) && !l->recording) {
          out.push_back({t->id, static_cast<int32_t>(s), l->Id, l->midi != nullptr && l->clip == nullptr});
        }
      }
    }
  }
  return out;
}

template <class T>
std::optional<T> Any(Rng& rng, const std::vector<T>& items) {
  if (items.empty()) return std::nullopt;
  return items[static_cast<size_t>(Pick(rng, 0, static_cast<int>(items.size()) - 1))];
}

template <class P>
uint16_t Alt() {
  return kCoreCommandAlternative<P>;
}

// One edit the sequence may make: the command it posts, built from the session as it is now.
struct Driver {
  const char* name;
  uint16_t alternative;
  std::function<std::optional<CoreCommand>(Rng&, Song&)> build;
};

// A command that records history but stays out of the sequences, with why.
struct LeftOutCommand {
  uint16_t alternative;
  const char* reason;
};

// One group of edits. `setup` adds the material the group's drivers need to the rig's first
// session (tracks, clips, plug-ins, mappings), before the sequence starts.
struct DriverGroup {
  std::vector<Driver> drivers;
  std::vector<LeftOutCommand> leftOut;
  std::function<void(CoreLoopRig&)> setup;
};

// Drivers by target: `fill` sets the payload's values once the target is chosen. A layer target
// fills the payload's track, scene (or source scene) and layer, as the payload has them; a cell
// target is the cell of an active layer.
template <class P, class Fill>
Driver OnTrack(const char* name, Fill fill) {
  return {name, Alt<P>(), [fill](Rng& rng, Song& song) -> std::optional<CoreCommand> {
            const auto id = Any(rng, TrackIds(song));
            if (!id) return std::nullopt;
            P p;
            p.trackId = *id;
            fill(rng, song, p);
            return CoreCommand(p);
          }};
}

template <class P, class Fill>
Driver OnLayer(const char* name, Fill fill, bool midiOnly = false) {
  return {name, Alt<P>(), [fill, midiOnly](Rng& rng, Song& song) -> std::optional<CoreCommand> {
            std::vector<LayerRef> layers = ActiveLayers(song);
            if (midiOnly) std::erase_if(layers, [](const LayerRef& l) { return !l.midi; });
            const auto layer = Any(rng, layers);
            if (!layer) return std::nullopt;
            P p;
            p.trackId = layer->trackId;
            if constexpr (requires { p.srcSceneIndex; }) {
              p.srcSceneIndex = layer->sceneIndex;
            } else {
              p.sceneIndex = layer->sceneIndex;
            }
            if constexpr (requires { p.layerId; }) p.layerId = layer->layerId;
            fill(rng, song, p);
            return CoreCommand(p);
          }};
}

// `fill` returns false when the session offers no target for the command now.
template <class P, class Fill>
Driver OnSong(const char* name, Fill fill) {
  return {name, Alt<P>(), [fill](Rng& rng, Song& song) -> std::optional<CoreCommand> {
            P p;
            if (!fill(rng, song, p)) return std::nullopt;
            return CoreCommand(p);
          }};
}

// A track duplicate queues its plug-in copies as loads that start only on a pass that has
// published nothing before the queue's step, and finish a pass later, one slot at a time: an
// edit is complete once no load waits. Runs passes, the events drained before each as the
// page's pump would, until the queue is empty (at most `limit` passes).
inline void SettlePluginLoads(CoreLoopRig& rig, int limit = 256) {
  for (int i = 0; i < limit && !rig.core().pendingPluginLoads.empty(); ++i) {
    rig.takeEvents();
    rig.runPasses(1);
  }
  rig.takeEvents();
}

// The groups, one file each.
DriverGroup MixAndStructureDrivers();
DriverGroup SongSettingDrivers();
DriverGroup TrackStructureDrivers();
DriverGroup TrackSettingDrivers();
DriverGroup LayerSettingDrivers();
DriverGroup MaterialDrivers();
DriverGroup PluginDrivers();

}  // namespace tw::test
