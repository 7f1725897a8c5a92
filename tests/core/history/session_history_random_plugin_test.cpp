// The random history test's edits of plug-in loads, ejects, moves, bypass and parameter edits.
// Built-in effects sit in track and master slots from the start, with one hosted plug-in whose
// editor parameters take undo; the edits move them about, copy (a copy is made as the page's
// request makes it), bypass, eject and load more.
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "core/history/history_random_drivers.h"
#include "core/plugin_work/plugin_copy_kit.h"
#include "engine/master.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_session_access.h"
#include "session/song/song_plugin_access.h"
#include "support/stub_plugin.h"

namespace tw::test {
namespace {

constexpr int32_t kMaster = -2;
// The edits keep to the first slots, so that moves often land on occupied ones (swaps).
constexpr int kSlotsUsed = 6;

// The test thread stands for the UI thread, and work posted to it runs at once: a load, a
// copy's state and a restored editor parameter are in place by the end of the pass that asked
// for them, as the page would see them once the UI thread had run. Undone when the last driver
// holding it goes, with the run.
class InlineUiThread {
 public:
  InlineUiThread() = default;
  InlineUiThread(const InlineUiThread&) = delete;
  InlineUiThread& operator=(const InlineUiThread&) = delete;
  ~InlineUiThread() {
    if (!started_) return;
    SetPluginSessionAccess({});
    ClearRuntimeUiHooks();
    ClearRuntimeContext();
  }

  void start(CoreLoopRig& rig) {
    uiThread().store(std::this_thread::get_id());
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return std::this_thread::get_id() == uiThread().load(); };
    PublishRuntimeUiHooks(hooks);
    RuntimeContext context;
    context.song = &rig.song();
    context.coreThread = &rig.core();
    context.published = true;
    PublishRuntimeContext(context);
    InstallSongPluginSessionAccess();
    started_ = true;
  }

 private:
  static std::atomic<std::thread::id>& uiThread() {
    static std::atomic<std::thread::id> id{};
    return id;
  }
  bool started_ = false;
};

// A hosted plug-in whose editor parameters take undo; its state is its four parameters.
class EditablePlugin : public StubPlugin {
 public:
  EditablePlugin() : StubPlugin(nullptr, 48000, 64, "Editable", "/plugins/Editable.vst3") {
    pluginType = PluginType::VST3;
    setLoaded(true);
  }
  bool setParameter(uint32_t id, double value) override {
    if (id >= values_.size()) return false;
    values_[id].store(value);
    return true;
  }
  bool supportsParameterUndo() override { return true; }
  bool CaptureProjectSnapshotBytes(std::string& bytes) override {
    bytes.clear();
    for (const auto& v : values_) bytes += std::to_string(v.load()) + ';';
    return true;
  }
  bool isEffect() override { return true; }
  double value(uint32_t id) const { return values_[id].load(); }
  static constexpr int kParameters = 4;

 private:
  std::array<std::atomic<double>, kParameters> values_{};
};

const char* const kBuiltIns[] = {"native:filter",  "native:reverb", "native:delay", "native:eq",
                                 "native:phaser",  "native:chorus", "native:flanger", "native:gain",
                                 "native:compressor", "native:mastering"};

std::vector<int32_t> Targets(Song& song) {
  std::vector<int32_t> ids = TrackIds(song);
  if (song.master) ids.push_back(kMaster);
  return ids;
}

PluginFactory* Holder(Song& song, int32_t trackId, int32_t slot) {
  if (trackId == kMaster) return song.master ? song.master->plugin_slot(slot) : nullptr;
  Track* track = song.get_track_by_id(trackId);
  return track ? track->pluginSlots[static_cast<size_t>(slot)] : nullptr;
}

struct Occupant {
  int32_t trackId = -1;
  int32_t slot = -1;
  std::shared_ptr<IPlugin> plugin;
  bool bypassed = false;
};

std::vector<Occupant> Occupants(Song& song) {
  std::lock_guard lock(song.structureMutex);
  std::vector<Occupant> out;
  for (int32_t id : Targets(song)) {
    for (int32_t slot = 0; slot < Track::kPluginSlotCount; ++slot) {
      PluginFactory* holder = Holder(song, id, slot);
      if (std::shared_ptr<IPlugin> plugin = holder ? holder->getPlugin() : nullptr) {
        out.push_back({id, slot, std::move(plugin), holder->isBypassed()});
      }
    }
  }
  return out;
}

bool Occupied(Song& song, int32_t trackId, int32_t slot) {
  std::lock_guard lock(song.structureMutex);
  PluginFactory* holder = Holder(song, trackId, slot);
  return holder && holder->hasPlugin();
}

// A plug-in loaded into a track slot as the load queue leaves it: in place, bypassed or not,
// and stamped with the session it was loaded in.
void PutInSlot(CoreLoopRig& rig, Track* track, int slot, const std::string& path, bool bypassed) {
  track->loadVSTPluginUtf8(path, slot);
  PluginFactory* holder = track->pluginSlots[static_cast<size_t>(slot)];
  holder->setBypassed(bypassed);
  holder->getPlugin()->sessionGenerationStamp.store(rig.song().projectSessionGeneration.load());
}

void Setup(CoreLoopRig& rig) {
  Song& song = rig.song();
  Track* audio = TrackAt(rig, 0);
  Track* other = TrackAt(rig, 3);
  PutInSlot(rig, audio, 0, "native:gain", false);
  audio->pluginSlots[0]->getPlugin()->setNativeParameter(0, -6.0);
  PutInSlot(rig, audio, 1, "native:eq", true);
  PutInSlot(rig, other, 0, "native:delay", false);
  other->pluginSlots[0]->getPlugin()->setNativeParameter(1, 0.6);
  PutInSlot(rig, other, 3, "native:compressor", false);
  PluginFactory* holder = audio->plugin_slot_holder(2);
  holder->setOwner(nullptr, audio->id);
  auto editable = std::make_shared<EditablePlugin>();
  editable->sessionGenerationStamp.store(song.projectSessionGeneration.load());
  holder->adoptPlugin(editable);
  if (song.master) {
    song.master->loadVSTPlugin("native:filter", 0);
    song.master->plugin_slot(0)->getPlugin()->sessionGenerationStamp.store(song.projectSessionGeneration.load());
  }
}

}  // namespace

DriverGroup PluginDrivers() {
  auto ui = std::make_shared<InlineUiThread>();
  DriverGroup group;
  group.setup = [ui](CoreLoopRig& rig) {
    ui->start(rig);
    Setup(rig);
  };
  group.drivers = {
      // A page load goes into an empty slot: one into an occupied slot replaces the plug-in and
      // records nothing, so undoing could not give the replaced one back. Now and then the id
      // names no built-in effect, and the load is refused.
      {"plug-in load", Alt<cmd::TrackLoadPlugin>(),
       [ui](Rng& rng, Song& song) -> std::optional<CoreCommand> {
         const auto target = Any(rng, Targets(song));
         if (!target) return std::nullopt;
         cmd::TrackLoadPlugin p;
         p.trackId = *target;
         p.slot = Pick(rng, 0, kSlotsUsed - 1);
         if (Occupied(song, p.trackId, p.slot)) return std::nullopt;
         const int id = Pick(rng, 0, static_cast<int>(std::size(kBuiltIns)));
         p.path = HeapBox<std::string>::make(id < static_cast<int>(std::size(kBuiltIns)) ? kBuiltIns[id] : "native:unknown");
         return CoreCommand(p);
       }},
      {"plug-in eject", Alt<cmd::TrackEjectPlugin>(),
       [ui](Rng& rng, Song& song) -> std::optional<CoreCommand> {
         cmd::TrackEjectPlugin p;
         const auto occupant = Any(rng, Occupants(song));
         if (occupant && Pick(rng, 0, 5) > 0) {
           p.trackId = occupant->trackId;
           p.slot = occupant->slot;
         } else {
           const auto target = Any(rng, Targets(song));
           if (!target) return std::nullopt;
           p.trackId = *target;
           p.slot = Pick(rng, 0, kSlotsUsed - 1);
         }
         return CoreCommand(p);
       }},
      {"plug-in bypass", Alt<cmd::TrackSetPluginBypass>(),
       [ui](Rng& rng, Song& song) -> std::optional<CoreCommand> {
         const auto occupant = Any(rng, Occupants(song));
         if (!occupant) return std::nullopt;
         return CoreCommand(cmd::TrackSetPluginBypass{occupant->trackId, occupant->slot, uint8_t(Coin(rng))});
       }},
      // A plain move onto an empty slot, a swap onto an occupied one, or a copy.
      {"plug-in move", Alt<cmd::TrackMovePlugin>(),
       [ui](Rng& rng, Song& song) -> std::optional<CoreCommand> {
         const auto occupant = Any(rng, Occupants(song));
         const auto target = Any(rng, Targets(song));
         if (!occupant || !target) return std::nullopt;
         cmd::TrackMovePlugin p;
         p.fromTrackId = occupant->trackId;
         p.fromSlot = occupant->slot;
         p.toTrackId = *target;
         p.toSlot = Pick(rng, 0, kSlotsUsed - 1);
         p.copy = Pick(rng, 0, 3) == 0 ? 1 : 0;
         // A copy is made as the page's request makes it, on this thread (the UI thread here).
         if (p.copy) p.ready = ErasedBox::own(PreparePluginCopy(song, p.fromTrackId, p.fromSlot, p.toTrackId, p.toSlot));
         return CoreCommand(p);
       }},
      // The editor has already set the parameter when its gesture ends and the edit is posted.
      {"plug-in parameter edit", Alt<cmd::PluginParameterEdit>(),
       [ui](Rng& rng, Song& song) -> std::optional<CoreCommand> {
         std::vector<Occupant> editable = Occupants(song);
         std::erase_if(editable, [](const Occupant& o) { return !o.plugin->supportsParameterUndo(); });
         const auto occupant = Any(rng, editable);
         if (!occupant) return std::nullopt;
         auto* plugin = dynamic_cast<EditablePlugin*>(occupant->plugin.get());
         if (!plugin) return std::nullopt;
         cmd::PluginParameterEdit p;
         p.plugin = plugin;
         p.sessionGeneration = plugin->sessionGenerationStamp.load();
         p.parameterId = Pick(rng, 0, EditablePlugin::kParameters - 1);
         p.beginValue = plugin->value(static_cast<uint32_t>(p.parameterId));
         p.endValue = Level(rng);
         p.continuous = Coin(rng) ? 1 : 0;
         plugin->setParameter(static_cast<uint32_t>(p.parameterId), p.endValue);
         return CoreCommand(p);
       }},
  };
  return group;
}

}  // namespace tw::test
