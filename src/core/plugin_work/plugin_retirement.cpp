#include "core/plugin_work/plugin_retirement.h"

#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "plugin_api/iplugin.h"
#include "plugin_hosts/plugin_quirks.h"
#include "session/media/audio_clip.h"

namespace tw {
namespace {

template <class T>
struct RetiredList {
  std::mutex mutex;
  std::vector<T> items;
};

// Created on first use (thread-safe), never destroyed: the retired objects must outlive every
// static destructor that could still reach them.
RetiredList<std::shared_ptr<IPlugin>>& RetiredPlugins() {
  static auto* list = new RetiredList<std::shared_ptr<IPlugin>>();
  return *list;
}

RetiredList<AudioClip*>& RetiredClips() {
  static auto* list = new RetiredList<AudioClip*>();
  return *list;
}

}  // namespace

bool IsPluginRetiredOnRelease(const std::shared_ptr<IPlugin>& plugin) {
  if (!plugin) return false;
  if (plugin->getPluginType() == PluginType::VST3) return true;
  return HasPluginQuirk(PluginQuirk::kOutlivesRelease, plugin->getPath()) ||
         HasPluginQuirk(PluginQuirk::kOutlivesRelease, plugin->getName());
}

void RetireProblematicPluginForProcessLifetime(std::shared_ptr<IPlugin>& plugin) {
  if (!plugin) return;
  try {
    TW_LOG(1, 1) << "[DIAG] SessionHistoryProblematicPluginRetired path=" << plugin->getPath() << '\n';
  } catch (const std::bad_alloc&) {
    // Only the line is lost; retiring the plug-in matters more.
  }
  RetiredList<std::shared_ptr<IPlugin>>& list = RetiredPlugins();
  std::lock_guard<std::mutex> lock(list.mutex);
  try {
    list.items.push_back(std::move(plugin));
  } catch (const std::bad_alloc&) {
    // No room to keep the reference: leak it rather than run a teardown known to fail.
    new std::shared_ptr<IPlugin>(std::move(plugin));
  }
}

void RetireOrDeleteClip(AudioClip* clip) {
  if (!clip) return;
  if (!clip->is_pinned()) {
    delete clip;
    return;
  }
  {
    RetiredList<AudioClip*>& list = RetiredClips();
    std::lock_guard<std::mutex> lock(list.mutex);
    try {
      list.items.push_back(clip);
      return;
    } catch (const std::bad_alloc&) {
      // No room on the list: wait for the last reader below instead.
    }
  }
  while (clip->is_pinned()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  delete clip;
}

void DropHistoryPlugin(std::shared_ptr<IPlugin>& plugin) {
  if (IsPluginRetiredOnRelease(plugin)) {
    RetireProblematicPluginForProcessLifetime(plugin);
  } else {
    plugin.reset();
  }
}

}  // namespace tw
