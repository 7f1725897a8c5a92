// The master bus's 32 insert slots: loading, editors, transport start and stop requests,
// unloading, and the chain that the block runs through them.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <memory>
#include <utility>

#include "runtime/log.h"
#include "engine/audio_config.h"
#include "engine/master.h"
#include "plugin_api/vst2_build_switch.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"

namespace tw {

namespace {

// Fills the master's insert slots and passes each block through them in slot order. A load picks
// the plug-in type from the path and hands it to the slot's holder, which is made on first use;
// the holder's change listener then publishes the plug-in into an array that the chain reads
// without a lock. chainPass_ is odd for as long as the chain uses that array. Transport changes go
// to the plug-in objects themselves and do not alter the array.
constexpr const char* kBuiltInIds[] = {
    "native:filter", "native:reverb",  "native:delay",      "native:eq",   "native:phaser",
    "native:chorus", "native:flanger", "native:compressor", "native:gain", "native:mastering",
};

constexpr int kMaxChainChannels = 64;

bool SlotInRange(int slot) { return slot >= 0 && slot < Master::kSlotCount; }

bool EndsWith(const std::string& text, const std::string& tail) {
  // The length test guards the subtraction, which would wrap around for a text shorter than the
  // tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Lower(std::string s) {
  // The unsigned char parameter matters for paths with non-ASCII bytes: tolower is undefined for
  // negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

uint32_t MicrosSince(std::chrono::steady_clock::time_point t0, std::chrono::steady_clock::time_point t1) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
  return us < 0 ? 0u : static_cast<uint32_t>(us);
}

}  // namespace

Master::~Master() {
  stop_recording();
  stop_plugins();
  // The holders' listeners capture this object and publish into slotArrays_, so the array is
  // cleared only after the last holder is gone.
  for (auto& slot : pluginSlots_) delete slot.exchange(nullptr);
  slotArrays_.clear();
}

PluginFactory* Master::plugin_slot(int slot) const {
  return SlotInRange(slot) ? pluginSlots_[static_cast<size_t>(slot)].load(std::memory_order_acquire) : nullptr;
}

std::unique_ptr<PluginFactory> Master::make_plugin_slot_holder(int slot) {
  if (!SlotInRange(slot)) return nullptr;
  // The listener keeps a plain pointer to this Master, so the holder must not outlive it, even
  // when it is never put into a slot.
  auto holder =
      std::make_unique<PluginFactory>([this, slot](PluginFactory& changed) { publish_plugin_slot_(slot, changed); });
  holder->setOwner(song_ ? song_->engine_song_handle() : nullptr, -2);
  return holder;
}

PluginFactory* Master::adopt_plugin_slot_holder(int slot, std::unique_ptr<PluginFactory>& holder) {
  if (!SlotInRange(slot)) return nullptr;
  std::atomic<PluginFactory*>& place = pluginSlots_[static_cast<size_t>(slot)];
  PluginFactory* expected = nullptr;
  // Ownership passes only when the exchange succeeds. If the slot is already filled, the caller
  // keeps its holder and gets the resident one back.
  if (holder && place.compare_exchange_strong(expected, holder.get(), std::memory_order_acq_rel)) {
    return holder.release();
  }
  return place.load(std::memory_order_acquire);
}

void Master::loadVSTPlugin(const std::string& path, int slot) {
  if (!SlotInRange(slot) || path.empty()) return;
  PluginFactory* holder = plugin_slot(slot);
  if (!holder) {
    std::unique_ptr<PluginFactory> made = make_plugin_slot_holder(slot);
    holder = adopt_plugin_slot_holder(slot, made);
  }
  const std::string lower = Lower(path);
  PluginType type = PluginType::VST3;
  std::string source = path;
  // The whole path has to match, not just its start: "Native:EQ" becomes the built-in "native:eq",
  // while "native:eq.vst3" is taken as a file.
  if (std::find(std::begin(kBuiltInIds), std::end(kBuiltInIds), lower) != std::end(kBuiltInIds)) {
    // The effect catalogue knows the lower-case ids only; a file path keeps its case.
    type = PluginType::NATIVE;
    source = lower;
  } else if (!EndsWith(lower, ".vst3")) {
    // A VST2 plug-in is a shared object here; a ".dll" path from elsewhere stays VST2.
    if (!kVst2Enabled) {
      // The build flag is tested before the extension, so this message also appears for files of
      // any other kind, such as a ".wav".
      TW_LOG(3, 3) << "Master::loadVSTPlugin abort: VST2 disabled by build flag. Path=" << path << '\n';
      return;
    }
    if (!EndsWith(lower, ".so") && !EndsWith(lower, ".dll")) {
      TW_LOG(3, 3) << "Master::loadVSTPlugin abort: unsupported plug-in file. Path=" << path << '\n';
      return;
    }
    type = PluginType::VST2;
  }
  const IAudioConfig* config = song_ ? song_->engine_audio_config() : nullptr;
  int rate = config ? static_cast<int>(config->getSampleRate()) : 0;
  // Covers a missing song or configuration as well as a rate below 1, which the cast has turned
  // into 0.
  if (rate < 1) rate = 44100;
  int block = config ? config->getFramesPerBuffer() : 0;
  if (block < 1) block = 64;
  holder->createPlugin(type, source, rate, block, slot);
}

void Master::showPluginWindow(int slot) {
  PluginFactory* holder = plugin_slot(slot);
  if (holder && holder->hasPlugin()) holder->Show();
}

void Master::hidePluginWindow(int slot) {
  PluginFactory* holder = plugin_slot(slot);
  if (holder && holder->hasPlugin()) holder->Hide();
}

void Master::start_plugins() {
  for (int slot = 0; slot < kSlotCount; ++slot) requestMasterPluginStart(slot);
}

void Master::stop_plugins() {
  for (int slot = 0; slot < kSlotCount; ++slot) requestMasterPluginStop(slot);
}

// Both run on the core thread and only leave requests or flags that each plug-in takes at its
// next block, so they never call into a plug-in beside one of its blocks.
void Master::requestMasterPluginStart(int slot) {
  PluginFactory* holder = plugin_slot(slot);
  // The shared pointer keeps the plug-in alive through the calls below, even if the holder lets go
  // of it meanwhile.
  std::shared_ptr<IPlugin> plugin = holder ? holder->getPlugin() : nullptr;
  if (!plugin || !plugin->isLoaded() || plugin->isTransportPlaying()) return;
  plugin->startProcessing();
  plugin->transportPlay();
}

// A stopped transport keeps the master's plug-ins processing (a monitored input still goes
// through them); only the flag the plug-in reads changes.
void Master::requestMasterPluginStop(int slot) {
  PluginFactory* holder = plugin_slot(slot);
  std::shared_ptr<IPlugin> plugin = holder ? holder->getPlugin() : nullptr;
  if (!plugin || !plugin->isLoaded() || !plugin->isTransportPlaying()) return;
  plugin->transportStop();
}

void Master::clear() {
  for (auto& slot : pluginSlots_) {
    PluginFactory* holder = slot.load(std::memory_order_acquire);
    // Only the plug-in is shut down; the holder stays in its slot, so pointers obtained from
    // plugin_slot remain usable.
    if (holder && holder->hasPlugin()) holder->shutdownPlugin();
  }
  reset_meters();
}

// ---- Published slot array ----

void Master::publish_plugin_slot_(int slot, PluginFactory& holder) {
  std::shared_ptr<IPlugin> plugin = holder.getPlugin();
  slotArrays_.publish([&](SlotArray_& slots) {
    // Holder and plug-in change in the same edit, so the chain does not test one plug-in's bypass
    // state against another's holder.
    slots.holder[static_cast<size_t>(slot)] = &holder;
    slots.plugin[static_cast<size_t>(slot)] = std::move(plugin);
  });
}

void Master::run_plugin_chain_(size_t frames) {
  chainMicros.store(0, std::memory_order_relaxed);
  slowestPluginMicros.store(0, std::memory_order_relaxed);
  slowestPluginSlot.store(-1, std::memory_order_relaxed);
  // Has to come before the array is fetched, so that a publisher can tell that the chain may be
  // using it. Every path from here must reach the matching increment at the end, or the count
  // would stay odd between blocks.
  chainPass_.fetch_add(1);
  const SlotArray_* slots = slotArrays_.published();
  std::array<IPlugin*, kSlotCount> active{};
  bool any = false;
  if (slots) {
    for (size_t i = 0; i < kSlotCount; ++i) {
      IPlugin* p = slots->plugin[i].get();
      const PluginFactory* holder = slots->holder[i];
      // The transport does not gate the chain: a stopped transport keeps every plug-in
      // processing, and a stopped slot passes its audio through by itself.
      if (p && holder && !holder->isBypassed() && p->isLoaded()) {
        // Bypass and load state are read once, before the first plug-in runs, so a change in
        // mid-block takes effect at the next one. The raw pointers are used only within this pass.
        active[i] = p;
        any = true;
      }
    }
  }
  if (any) {
    const auto chainStart = std::chrono::steady_clock::now();
    std::array<float*, 2> own = {mixBuffers_[0].data(), mixBuffers_[1].data()};
    float** chans = own.data();
    int count = 2;
    uint32_t slowest = 0;
    int32_t slowestSlot = -1;
    for (size_t i = 0; i < kSlotCount; ++i) {
      if (!active[i]) continue;
      const auto t0 = std::chrono::steady_clock::now();
      // Keeps the requested width between 1 and 64: a plug-in reporting 0 outputs is asked for 1,
      // one reporting 100 for 64.
      const int outs = static_cast<int>(std::clamp<int64_t>(active[i]->getNumOutputs(), 1, kMaxChainChannels));
      float** out = active[i]->processChunk(chans, count, outs, static_cast<int>(frames));
      const uint32_t us = MicrosSince(t0, std::chrono::steady_clock::now());
      // The second test records the first active slot even when it took 0 microseconds; otherwise
      // a very fast chain would report slot -1.
      if (us > slowest || slowestSlot < 0) {
        slowest = us;
        slowestSlot = static_cast<int32_t>(i);
      }
      // A null result leaves chans and count alone, so the next plug-in gets the same input and
      // the failing slot is passed over. After a one-channel result, the next plug-in is called
      // with a count of 1.
      if (out) {
        chans = out;
        count = outs;
      }
    }
    // Needed only when the last result lies outside the mix buffers. A mono result goes to both
    // sides, channels beyond the second are dropped, and a null channel becomes silence.
    if (chans != own.data()) {
      const float* left = chans[0];
      const float* right = count >= 2 ? chans[1] : chans[0];
      for (size_t c = 0; c < 2; ++c) {
        const float* src = c == 0 ? left : right;
        if (src) {
          std::copy_n(src, frames, mixBuffers_[c].begin());
        } else {
          std::fill_n(mixBuffers_[c].begin(), frames, 0.0f);
        }
      }
    }
    // Includes the copy back into the mix buffers, so it can exceed the sum of the single plug-in
    // times.
    chainMicros.store(MicrosSince(chainStart, std::chrono::steady_clock::now()), std::memory_order_relaxed);
    slowestPluginMicros.store(slowest, std::memory_order_relaxed);
    slowestPluginSlot.store(slowestSlot, std::memory_order_relaxed);
  }
  chainPass_.fetch_add(1);
}

void Master::reset_block_counters() {
  // The chain clears these three values itself when it runs, so this call matters for blocks that
  // never reach it.
  chainMicros.store(0, std::memory_order_relaxed);
  slowestPluginMicros.store(0, std::memory_order_relaxed);
  slowestPluginSlot.store(-1, std::memory_order_relaxed);
}

}  // namespace tw
