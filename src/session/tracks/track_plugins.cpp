// A track's side of its 32 insert slots: choosing the plug-in kind from the id or path,
// creating the slot holder and asking it to load, editor windows, missing-plug-in marks and
// releasing the notes instrument plug-ins hold.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "engine/audio_config.h"
#include "plugin_api/iplugin.h"
#include "plugin_api/vst2_build_switch.h"
#include "plugins/plugin_factory.h"
#include "session/tracks/track.h"
#include "session/tracks/track_process_internal.h"

namespace tw {

namespace {

// IsNativeId compares the whole string and its case. "native:EQ" therefore matches nothing here,
// goes on to the extension check, yields no extension there ("native" is left once the colon is
// cut) and is refused.
constexpr std::array<const char*, 10> kNativeIds = {
    "native:filter", "native:reverb", "native:delay",      "native:eq",   "native:phaser",
    "native:chorus", "native:flanger", "native:compressor", "native:gain", "native:mastering"};

bool IsNativeId(const std::string& path) {
  return std::any_of(kNativeIds.begin(), kNativeIds.end(), [&](const char* id) { return path == id; });
}

// The extension of the path's last component (after the last '\' or '/', up to a ':' that
// follows, from its last '.'), lower-cased; the bytes of a UTF-8 name pass through untouched.
std::string LowerExtension(const std::string& path) {
  // "C:\fx\Synth.VST3" gives ".vst3": the separator is cut first, so the drive's colon is gone
  // before the search for ':'. "/a/b.so:1" becomes "b.so" and gives ".so". A name without a dot
  // gives an empty string, which plugin_creation_for refuses.
  const size_t sep = path.find_last_of("\\/");
  std::string last = sep == std::string::npos ? path : path.substr(sep + 1);
  const size_t colon = last.find(':');
  if (colon != std::string::npos) last.resize(colon);
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = last.substr(dot);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Must pass before a slot is cast to size_t: a negative slot would turn into a huge index.
bool SlotInRange(int slot) { return slot >= 0 && slot < Track::kPluginSlotCount; }

}  // namespace

void Track::loadVSTPlugin(const char* path, int slot) {
  TW_LOG(3, 3) << "Track::loadVSTPlugin USE THIS ONE\n";
  // A null path becomes an empty string, since building a std::string from null is undefined;
  // plugin_creation_for then refuses it.
  loadVSTPluginInternal(path ? std::string(path) : std::string(), slot);
}

void Track::loadVSTPluginUtf8(const std::string& path, int slot) { loadVSTPluginInternal(path, slot); }

void Track::loadVSTPluginInternal(const std::string& path, int slot) {
  // The engine block skips the track while its slot holder is created or replaced.
  const bool wasActive = engineActive.exchange(false);
  // Puts engineActive back on every way out, the refusals below included, but only if it was set
  // on entry: a track that was already inactive stays inactive.
  struct Restore {
    Track* t;
    bool active;
    ~Restore() {
      if (active) t->engineActive.store(true);
    }
  } restore{this, wasActive};

  if (!SlotInRange(slot)) {
    TW_LOG(1, 1) << "[TRACK] Plugin load refused: slot out of range. trackId=" << id << " slot=" << slot << '\n';
    return;
  }
  PluginCreation creation;
  // Path and kind are settled before the slot is touched, so a refused path leaves the slot's
  // present holder and plug-in as they were.
  if (!plugin_creation_for(path, creation)) return;
  // Not null here, because the slot's range was checked above.
  PluginFactory* factory = plugin_slot_holder(slot);
  factory->setOwner(nullptr, id);
  factory->createPlugin(creation.type, path, creation.sampleRate, creation.blockSize, slot);
  TW_LOG(3, 3) << "[TRACK] Plugin load requested (async). trackId=" << id << " slot=" << slot << " path=" << path
               << '\n';
}

// Writes to `out` only after the last refusal, so a false return leaves it unchanged.
bool Track::plugin_creation_for(const std::string& path, PluginCreation& out) const {
  if (path.empty()) {
    TW_LOG(3, 1) << "Error: ruta de plugin vacía.\n";
    return false;
  }
  PluginType type = PluginType::NATIVE;
  if (!IsNativeId(path)) {
    const std::string ext = LowerExtension(path);
    // A VST2 plug-in is a shared object here; a ".dll" path from elsewhere stays VST2.
    if (ext == ".dll" || ext == ".so") {
      if (!kVst2Enabled) {
        TW_LOG(3, 3) << "Track::loadVSTPluginInternal abort: VST2 disabled by build flag. Path=" << path << '\n';
        return false;
      }
      type = PluginType::VST2;
    } else if (ext != ".vst3") {
      TW_LOG(3, 1) << "Error: extensión no soportada: " << ext << '\n';
      return false;
    } else {
      TW_LOG(3, 3) << "Archivo es VST3 (.vst3): " << path << '\n';
      type = PluginType::VST3;
    }
  }
  out.type = type;
  // Without a device, or with an unusable rate or block size, the values already in `out` stand.
  if (audioCfg_) {
    const double rate = audioCfg_->getSampleRate();
    // The cast drops the fraction (44100.5 becomes 44100). The lower bound of 1.0 keeps a rate
    // such as 0.5 from becoming 0, and casting NaN or infinity would be undefined.
    if (std::isfinite(rate) && rate >= 1.0) out.sampleRate = static_cast<int>(rate);
    const int fpb = audioCfg_->getFramesPerBuffer();
    if (fpb >= 1) out.blockSize = fpb;
  }
  return true;
}

// Finds or creates under one hold of trackMutex, so two callers cannot both fill an empty slot.
// The slot array holds a raw pointer and owns the holder from release() on.
PluginFactory* Track::plugin_slot_holder(int slot) {
  if (!SlotInRange(slot)) return nullptr;
  std::lock_guard lock(trackMutex);
  PluginFactory*& holder = pluginSlots[static_cast<size_t>(slot)];
  if (!holder) holder = make_plugin_slot_holder(slot).release();
  return holder;
}

std::unique_ptr<PluginFactory> Track::make_plugin_slot_holder(int slot) {
  if (!SlotInRange(slot)) return nullptr;
  // The callback keeps a bare `this`, so the holder must not outlive the track. The new holder is
  // in no slot yet: the caller puts it there, or the unique_ptr frees it.
  return std::make_unique<PluginFactory>([this, slot](PluginFactory& changed) { publish_plugin_slot_(slot, changed); });
}

// An occupied slot wins: the caller keeps its own holder and gets the one already there, so it
// must go on with the returned pointer. On success `holder` is left empty. The result is null for
// a slot out of range, or when both slot and holder are empty.
PluginFactory* Track::adopt_plugin_slot_holder(int slot, std::unique_ptr<PluginFactory>& holder) {
  if (!SlotInRange(slot)) return nullptr;
  std::lock_guard lock(trackMutex);
  PluginFactory*& current = pluginSlots[static_cast<size_t>(slot)];
  if (!current && holder) current = holder.release();
  return current;
}

// The slot needs no check here, as make_plugin_slot_holder binds only slots in range. The
// shared_ptr stored beside the holder keeps the plug-in alive while the render uses plain pointers
// taken from the published arrays.
void Track::publish_plugin_slot_(int slot, PluginFactory& holder) {
  std::shared_ptr<IPlugin> plugin = holder.getPlugin();
  pluginSlotArrays_.publish([&](PluginSlotArray_& slots) {
    slots.factory[static_cast<size_t>(slot)] = &holder;
    slots.owner[static_cast<size_t>(slot)] = std::move(plugin);
  });
}

void Track::showPluginWindow(int slot) {
  TW_LOG(3, 1) << "Track::showPluginWindow START slot=" << slot << '\n';
  if (!SlotInRange(slot)) {
    TW_LOG(3, 1) << "Track::showPluginWindow ERROR: slot fuera de rango\n";
    return;
  }
  PluginFactory* factory = pluginSlots[static_cast<size_t>(slot)];
  if (!factory) {
    TW_LOG(3, 1) << "Track::showPluginWindow ERROR: pluginFactory nulo\n";
    return;
  }
  // A holder can exist without a plug-in, because loading creates the holder before it asks for
  // the plug-in.
  if (!factory->hasPlugin()) {
    TW_LOG(3, 1) << "Track::showPluginWindow ERROR: no hay plugin cargado\n";
    return;
  }
  factory->Show();
}

void Track::hidePluginWindow(int slot) {
  TW_LOG(3, 1) << "Track::hidePluginWindow START slot=" << slot << "\n";
  if (!SlotInRange(slot)) {
    TW_LOG(3, 1) << "Track::hidePluginWindow: slot fuera de rango\n";
    return;
  }
  PluginFactory* factory = pluginSlots[static_cast<size_t>(slot)];
  if (!factory) {
    TW_LOG(3, 1) << "Track::hidePluginWindow: slot null\n";
    return;
  }
  if (!factory->hasPlugin()) {
    TW_LOG(3, 1) << "Track::hidePluginWindow: slot sin plugin\n";
    return;
  }
  factory->Hide();
}

void Track::set_missing_plugin(int slot, const std::string& pluginName) {
  if (!SlotInRange(slot)) return;
  // Flag and name change under one lock, so get_missing_plugin cannot pair a new flag with an old
  // name.
  std::lock_guard lock(pluginInfoMutex);
  missingPlugin[static_cast<size_t>(slot)] = true;
  missingPluginName[static_cast<size_t>(slot)] = pluginName;
}

bool Track::get_missing_plugin(int slot, std::string* pluginName) {
  if (!SlotInRange(slot)) return false;
  std::lock_guard lock(pluginInfoMutex);
  const bool missing = missingPlugin[static_cast<size_t>(slot)];
  // `pluginName` may be null. A slot that is not marked gives an empty name, while one out of
  // range returns earlier and leaves the string untouched.
  if (pluginName) *pluginName = missing ? missingPluginName[static_cast<size_t>(slot)] : std::string();
  return missing;
}

void Track::clear_missing_plugin(int slot) {
  if (!SlotInRange(slot)) return;
  std::lock_guard lock(pluginInfoMutex);
  missingPlugin[static_cast<size_t>(slot)] = false;
  missingPluginName[static_cast<size_t>(slot)].clear();
}

void Track::all_plugin_notes_off() {
  for (PluginFactory* factory : pluginSlots) {
    if (!factory) continue;
    // The local shared_ptr keeps the plug-in alive until its last event is sent, even if the
    // holder lets go of it meanwhile.
    std::shared_ptr<IPlugin> plugin = factory->getPlugin();
    if (!plugin || !plugin->isInstrument()) continue;
    // An entry is channel * 128 + note, 16 * 128 = 2048 in all: entry 188 is channel 1, note 60.
    // Its count gives the number of note-offs, so a note counted twice is released twice.
    for (int entry = 0; entry < 2048; ++entry) {
      for (int n = 0; n < instrumentNotes[static_cast<size_t>(entry)]; ++n) {
        plugin->sendNoteEvent(entry / 128, entry % 128, false, 0.0f, 0);
      }
    }
    // Controllers 123 (all notes off) and 120 (all sound off) follow for notes the table does not
    // count and for sound still ringing after the releases.
    for (int ch = 0; ch < 16; ++ch) {
      plugin->sendControlChange(ch, 123, 0, 0);
      plugin->sendControlChange(ch, 120, 0, 0);
    }
  }
  // Cleared only after the last slot: every instrument is released from the same table, and an
  // earlier clear would leave later ones without their note-offs.
  clear_note_state_();
}

}  // namespace tw
