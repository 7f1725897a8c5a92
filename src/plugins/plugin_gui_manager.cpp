/*
 * Opens, retries, closes and destroys plug-in editor windows, with a mutex-guarded map from slot
 * holder to window as the shared state. An open request is moved to the UI thread, reuses or
 * builds a window, attaches the plug-in and then tries to show its editor, with delayed retries
 * and later visibility checks. Posted and delayed work carries shared state plus the generation it
 * was made for, and stops when that generation has moved on. Teardown follows one order: detach
 * the plug-in, hide its editor, clear its host record, erase the entry, destroy the window. Modal
 * suppression is a separate, UI-thread-only state that is pushed to the registered windows when it
 * changes.
 */
#include "plugins/plugin_gui_manager.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "runtime/pi_mutex.h"
#include "runtime/ui_dispatch.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"

namespace tw {
namespace {

struct EditorWindowEntry {
  // A raw pointer: neither the entry nor a copy of it keeps the window alive. The shared pointers
  // below do keep their objects alive.
  IPluginEditorHost* host = nullptr;
  std::shared_ptr<EditorWindowState> state;
  std::shared_ptr<PluginEditorDeferredResizeState> resizeState;
  // Set when an editor is opened and kept through a retained close, so the plug-in lives at least
  // until the entry is erased or another plug-in is opened in the window.
  std::shared_ptr<IPlugin> plugin;
};

// The core thread looks entries up too (a plug-in ejected or moved between blocks): every hold
// is a short map operation, and the lock raises a holder of lower priority while the core
// waits for it.
struct Registry {
  PiMutex mutex;
  std::unordered_map<PluginFactory*, EditorWindowEntry> entries;
};

// Created on first use, alive until the process exits.
Registry& TheRegistry() {
  // Allocated and not deleted, so static destruction at exit cannot take the registry away from
  // code that still runs.
  static Registry* registry = new Registry();
  return *registry;
}

// Modal suppression: UI thread only.
int gModalPushCount = 0;
// A set rather than a count: showing the same source twice still needs only one hide.
std::set<std::string> gSpaModalReasons;
// The value last handed to the windows, which lets a repeated notification be skipped and a newly
// opened window catch up.
bool gModalApplied = false;

std::atomic<int32_t> gEditorCascadeIndex{0};

// Each delay counts from the end of the attempt before it, so the last attempt comes at least 120
// + 400 + 1000 + 2200 + 4200 = 7920 ms after the first. The count below is the bounds check for
// this table, so the two must change together.
constexpr int kOpenAttemptDelaysMs[] = {0, 120, 400, 1000, 2200, 4200};
constexpr int kOpenAttempts = 6;
// Chained in the same way: the checks fall at about 40, 220 and 720 ms after the editor opened.
constexpr int kVisibilityConfirmDelaysMs[] = {40, 180, 500};
constexpr int kVisibilityConfirms = 3;

PluginGuiManager gProcessManager;
std::atomic<PluginGuiManager*> gInstalled{nullptr};

// Copies the entry so that callers can work with its window after the lock is released. On a miss
// `out` is left as it was; openEditor relies on this and reads a null host in its fresh entry as
// "no window yet".
bool LookUp(PluginFactory* holder, EditorWindowEntry& out) {
  Registry& r = TheRegistry();
  std::lock_guard<PiMutex> lock(r.mutex);
  const auto it = r.entries.find(holder);
  if (it == r.entries.end()) return false;
  out = it->second;
  return true;
}

// The holder's current plug-in, when it is `plugin`. The holder is asked through the plug-in's
// owner link, so one being destroyed meanwhile on another thread is never called into.
std::shared_ptr<IPlugin> CurrentPluginOf(IPlugin* plugin, PluginFactory*& holder) {
  // `holder` can come back set even when the result is empty, for instance when the owner already
  // holds another plug-in, so callers test the result and not the holder.
  holder = nullptr;
  std::shared_ptr<IPlugin> current;
  if (plugin) {
    plugin->withOwner([&](PluginFactory& h) {
      holder = &h;
      current = h.getPlugin();
    });
  }
  return current.get() == plugin ? current : nullptr;
}

// The same for a plug-in whose holder has a window entry. Closing requests arrive posted from
// other threads, by which time the holder may be gone; while its entry exists it is not (its
// destructor forgets the entry under the registry mutex, which is held here while it is read).
std::shared_ptr<IPlugin> RegisteredCurrentPluginOf(IPlugin* plugin, PluginFactory*& holder) {
  // Until the entry is found below, this pointer serves only as a map key and is not dereferenced.
  holder = plugin ? plugin->getOwner() : nullptr;
  if (!holder) return nullptr;
  Registry& r = TheRegistry();
  std::lock_guard<PiMutex> lock(r.mutex);
  if (r.entries.find(holder) == r.entries.end()) return nullptr;
  std::shared_ptr<IPlugin> current = holder->getPlugin();
  return current.get() == plugin ? current : nullptr;
}

// Takes back the record that openEditor gave the plug-in, so it no longer refers to a window about
// to be hidden or destroyed.
void ResetEditorHost(IPlugin& plugin) { plugin.setEditorHostRecord(EditorHostRecord{0, nullptr}); }

void HideIgnoringErrors(IPlugin& plugin) {
  // A plug-in that throws here must not stop the caller, which still has to clear the host record
  // and hide or destroy the window.
  try {
    plugin.Hide();
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] PluginEditorHideError message=" << CurrentExceptionMessage() << '\n';
  }
}

// Finds or makes the holder's entry and gives it `host`. Returns the entry's state.
std::shared_ptr<EditorWindowState> RegisterWindow(PluginFactory* holder, IPluginEditorHost* host) {
  // Asked for before locking, because windows are not called under the registry mutex.
  std::shared_ptr<PluginEditorDeferredResizeState> resize = host ? host->getDeferredResizeState() : nullptr;
  Registry& r = TheRegistry();
  std::lock_guard<PiMutex> lock(r.mutex);
  EditorWindowEntry& entry = r.entries[holder];
  // An existing state is kept, since callbacks and pending work may share it; only its contents
  // change below.
  if (!entry.state) entry.state = std::make_shared<EditorWindowState>();
  entry.host = host;
  entry.resizeState = std::move(resize);
  entry.state->host.store(host);
  entry.state->open.store(false);
  // A new state starts at 1, so its first window runs under generation 2. Callers must read the
  // generation after registering, or their work would count as outdated.
  entry.state->generation.fetch_add(1);
  holder->editorAttached.store(host != nullptr);
  return entry.state;
}

// On the UI thread the job has finished when this returns; elsewhere it may run much later. Jobs
// therefore capture by value and check the window generation again when they run.
void PostOrRun(std::function<void()> job) {
  if (IsUiThread()) {
    job();
  } else {
    PostToUi(std::move(job));
  }
}

}  // namespace

PluginGuiManager& PluginGuiManager::instance() {
  // Pairs with the release store in install(), so a manager seen here is seen fully constructed.
  PluginGuiManager* installed = gInstalled.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : gProcessManager;
}

void PluginGuiManager::install(PluginGuiManager* manager) {
  gInstalled.store(manager, std::memory_order_release);
}

// Lets the caller walk the windows without holding the mutex. The copied shared pointers stay
// valid, but a host may be destroyed after the copy is made, so it is usable only as far as the UI
// thread has not destroyed it.
std::vector<EditorWindowEntryCopy> CopyPluginEditorRegistry() {
  std::vector<EditorWindowEntryCopy> out;
  Registry& r = TheRegistry();
  std::lock_guard<PiMutex> lock(r.mutex);
  out.reserve(r.entries.size());
  for (const auto& [holder, entry] : r.entries) {
    out.push_back({holder, entry.host, entry.state, entry.resizeState, entry.plugin});
  }
  return out;
}

void ErasePluginEditorEntryForState(PluginFactory* holder, const std::shared_ptr<EditorWindowState>& state) {
  std::shared_ptr<PluginEditorDeferredResizeState> resize;
  // The erased entry's plug-in reference is let go after the lock: it may be the last one.
  EditorWindowEntry erased;
  {
    Registry& r = TheRegistry();
    std::lock_guard<PiMutex> lock(r.mutex);
    const auto it = r.entries.find(holder);
    // Comparing the state keeps a late callback of an old window from erasing the entry of a newer
    // one. It also makes a second erase for the same state do nothing.
    if (it == r.entries.end() || it->second.state != state) return;
    resize = std::move(it->second.resizeState);
    state->host.store(nullptr);
    state->open.store(false);
    state->generation.fetch_add(1);
    // The entry exists, so the holder does too: its destructor forgets the entry under this
    // mutex before it goes.
    holder->editorAttached.store(false);
    erased = std::move(it->second);
    r.entries.erase(it);
  }
  if (resize) {
    resize->target.store(nullptr);
    resize->applyPending.store(false);
    // Open attempts and visibility checks compare this generation too, so those still waiting stop
    // at their first test.
    resize->generation.fetch_add(1);
  }
}

// Checks the plug-in, drops a window that belongs to an old main window, makes one if needed,
// attaches the plug-in and runs attempt 0 directly. `open` stays false until an attempt finds the
// editor shown.
void PluginGuiManager::openEditor(IPlugin* plugin) {
  PluginFactory* holder = nullptr;
  std::shared_ptr<IPlugin> current = CurrentPluginOf(plugin, holder);
  if (!current) return;
  if (!IsUiThread()) {
    // The captured reference keeps the plug-in alive until the UI thread gets there. The whole
    // call is repeated, so a plug-in replaced in the meantime fails the current-plug-in check and
    // is dropped.
    PostToUi([current] { PluginGuiManager::instance().openEditor(current.get()); });
    return;
  }
  EditorWindowEntry entry;
  LookUp(holder, entry);
  IPluginEditorHost* host = entry.host;
  std::shared_ptr<EditorWindowState> state = entry.state;
  if (host && !host->isOwnerCurrent()) {
    // The main window was recreated: this window belongs to the old one.
    host->attachPlugin(nullptr);
    HideIgnoringErrors(*current);
    ResetEditorHost(*current);
    // Erased before the window is destroyed, so a close callback arriving from destroy() finds a
    // null host in the state and leaves the registry alone.
    ErasePluginEditorEntryForState(holder, state);
    host->destroy();
    host = nullptr;
  }
  std::string title = current->getName();
  if (title.empty()) title = "VST Plugin";
  if (!host) {
    host = CreateWin32PluginEditorHost(title, 800, 600);
    if (!host) return;
    // The holder is reached again through the plug-in's owner link: the core may have destroyed
    // it since the lookup above (then no entry is made for it), and cannot while it is touched.
    std::shared_ptr<EditorWindowState> made;
    current->withOwner([&](PluginFactory& h) {
      // `made` stays empty when the owner is gone, is another holder or has changed its plug-in.
      // The new window then has no entry and is destroyed directly below.
      if (&h == holder && h.getPlugin() == current) made = RegisterWindow(&h, host);
    });
    if (!made) {
      host->destroy();
      return;
    }
    state = std::move(made);
    // The callbacks hold the state by value, so it outlives the registry entry for as long as the
    // window can call them.
    host->setVisibilityCallback([state](bool visible) { state->open.store(visible); });
    host->setCloseCallback([state, holder, host] {
      state->open.store(false);
      // Only a window that is still the registered one may erase the entry; after an ordinary
      // teardown the state's host is already null.
      if (state->host.load() == host) ErasePluginEditorEntryForState(holder, state);
    });
    int x = 0, y = 0;
    if (GetMainShellWindowOrigin(x, y)) {
      // Offsets repeat after ten windows: the first opens 60 pixels from the main window's origin,
      // the tenth at 60 + 216 = 276, and the eleventh at 60 again.
      const int step = 24 * (gEditorCascadeIndex.fetch_add(1) % 10);
      host->moveTo(x + 60 + step, y + 60 + step);
    }
  }
  // Done for a reused window as well, since the holder may have changed plug-ins since the last
  // open.
  host->setTitle(title);
  host->attachPlugin(current.get());
  std::shared_ptr<IPlugin> replaced;  // let go after the lock: it may be the last reference
  {
    Registry& r = TheRegistry();
    std::lock_guard<PiMutex> lock(r.mutex);
    const auto it = r.entries.find(holder);
    if (it != r.entries.end()) replaced = std::exchange(it->second.plugin, current);
  }
  host->setAllowResize(true);
  host->refreshPanelStyle();
  current->setEditorHostRecord(host->getEditorHostRecord());
  if (state) state->open.store(false);
  std::shared_ptr<PluginEditorDeferredResizeState> resize = host->getDeferredResizeState();
  if (resize && state) {
    // Both generations are read only now, after registering and attaching, so the attempts are
    // tied to the window and plug-in as they stand at this point.
    ExecutePluginEditorOpenAttempt(resize, resize->generation.load(), state, state->generation.load(), holder,
                                   current, 0);
  }
}

// Shows the window, asks the plug-in to show its editor, then goes one of three ways: success
// starts the visibility checks, failure hides the window and schedules the next attempt, and
// failure of the last attempt tears the window down.
void ExecutePluginEditorOpenAttempt(const std::shared_ptr<PluginEditorDeferredResizeState>& resizeState,
                                    uint64_t resizeGeneration, const std::shared_ptr<EditorWindowState>& windowState,
                                    uint64_t windowGeneration, PluginFactory* holder,
                                    const std::shared_ptr<IPlugin>& plugin, int attempt) {
  if (!holder || attempt >= kOpenAttempts || attempt < 0 || !resizeState || !windowState || !plugin) return;
  if (resizeState->generation.load() != resizeGeneration || windowState->generation.load() != windowGeneration) {
    return;
  }
  IPluginEditorHost* host = windowState->host.load();
  if (resizeState->target.load() != plugin.get() || !host) return;
  TW_LOG(2, 2) << "[PLUGIN][GUI] open attempt=" << attempt << " factory=" << static_cast<const void*>(holder)
               << '\n';
  host->setVisible(true);
  host->bringToTopNoActivate();
  // An editor that is already shown is not asked again and counts as a success below.
  if (!plugin->isEditorShown()) {
    try {
      plugin->Show();
    } catch (...) {
      // An exception does not decide the outcome by itself: isEditorShown() below does, so a
      // throwing Show() is normally followed by a retry.
      TW_LOG(1, 1) << "[DIAG] PluginEditorShowError attempt=" << attempt << " message=" << CurrentExceptionMessage()
                   << '\n';
    }
  }
  if (plugin->isEditorShown()) {
    windowState->open.store(true);
    host->setVisible(true);
    host->activate();
    // Suppression is sent to windows only when it changes, so a window opened while a modal
    // surface is already up has to be told here.
    if (IsUiThread() && gModalApplied) host->setSuppressed(true);
    SchedulePluginEditorVisibilityConfirm(resizeState, resizeGeneration, windowState, windowGeneration, plugin, 0);
    TW_LOG(2, 2) << "[PLUGIN][GUI] open success attempt=" << attempt
                 << " factory=" << static_cast<const void*>(holder) << '\n';
    return;
  }
  windowState->open.store(false);
  host->setVisible(false);
  // Attempt 4 still schedules attempt 5; attempt 5 gives 6, which is not below the limit, and
  // falls through to the teardown.
  if (attempt + 1 < kOpenAttempts) {
    SchedulePluginEditorOpenAttempt(resizeState, resizeGeneration, windowState, windowGeneration, holder, plugin,
                                    attempt + 1);
    return;
  }
  TW_LOG(1, 1) << "[PLUGIN][GUI] open failed after retries factory=" << static_cast<const void*>(holder) << '\n';
  host->attachPlugin(nullptr);
  HideIgnoringErrors(*plugin);
  ResetEditorHost(*plugin);
  // The local `host` stays usable for the destroy call although the state's pointer is now null.
  // The next openEditor finds no entry and builds a new window.
  ErasePluginEditorEntryForState(holder, windowState);
  host->destroy();
}

void SchedulePluginEditorOpenAttempt(const std::shared_ptr<PluginEditorDeferredResizeState>& resizeState,
                                     uint64_t resizeGeneration, const std::shared_ptr<EditorWindowState>& windowState,
                                     uint64_t windowGeneration, PluginFactory* holder,
                                     const std::shared_ptr<IPlugin>& plugin, int attempt) {
  // The range test must come before the delay table is indexed.
  if (!resizeState || !windowState || !holder || !plugin || attempt < 0 || attempt >= kOpenAttempts) return;
  const int delay = kOpenAttemptDelaysMs[attempt];
  if (delay <= 0) {
    ExecutePluginEditorOpenAttempt(resizeState, resizeGeneration, windowState, windowGeneration, holder, plugin,
                                   attempt);
    return;
  }
  // The holder is only a registry key here; it is never dereferenced unless its entry exists.
  ScheduleUiCall(delay, [=] {
    // The capture copies the shared pointers behind the reference parameters, so both states and
    // the plug-in survive the wait. Whether they still matter is decided by the generation checks
    // inside the attempt.
    ExecutePluginEditorOpenAttempt(resizeState, resizeGeneration, windowState, windowGeneration, holder, plugin,
                                   attempt);
  });
}

// Each check schedules the next only after passing its own tests, so one outdated generation,
// changed target, hidden editor or missing window ends the whole chain.
void SchedulePluginEditorVisibilityConfirm(const std::shared_ptr<PluginEditorDeferredResizeState>& resizeState,
                                           uint64_t resizeGeneration,
                                           const std::shared_ptr<EditorWindowState>& windowState,
                                           uint64_t windowGeneration, const std::shared_ptr<IPlugin>& plugin,
                                           int index) {
  if (index < 0 || index >= kVisibilityConfirms) return;
  ScheduleUiCall(kVisibilityConfirmDelaysMs[index], [=] {
    if (!resizeState || !windowState || !plugin) return;
    if (resizeState->generation.load() != resizeGeneration || windowState->generation.load() != windowGeneration) {
      return;
    }
    IPluginEditorHost* host = windowState->host.load();
    if (resizeState->target.load() != plugin.get() || !plugin->isEditorShown() || !host) return;
    host->setVisible(true);
    // Only the first check activates the window; later ones raise it without activation, so they
    // do not pull the focus back from where the user has moved it.
    if (index == 0) {
      host->activate();
    } else {
      host->bringToTopNoActivate();
    }
    if (index + 1 < kVisibilityConfirms) {
      SchedulePluginEditorVisibilityConfirm(resizeState, resizeGeneration, windowState, windowGeneration, plugin,
                                            index + 1);
    }
  });
}

// Acts only when the holder has an entry and the plug-in is still its current one; otherwise
// nothing is hidden. The posted job holds a reference, so the plug-in lives until it is closed.
void PluginGuiManager::closeEditor(IPlugin* plugin) {
  PluginFactory* holder = nullptr;
  std::shared_ptr<IPlugin> current = RegisteredCurrentPluginOf(plugin, holder);
  if (!current) return;
  if (IsUiThread()) {
    closeEditorRetained(holder, current);
  } else {
    PostToUi([holder, current] { PluginGuiManager::instance().closeEditorRetained(holder, current); });
  }
}

// Works on the plug-in it is given, without checking that it is still the holder's current one, so
// one just replaced can be closed too. With no entry the plug-in is still hidden and its host
// record cleared; `holder` is used only as a key.
void PluginGuiManager::closeEditorRetained(PluginFactory* holder, const std::shared_ptr<IPlugin>& plugin) {
  if (!holder || !plugin) return;
  if (!IsUiThread()) {
    PostToUi([holder, plugin] { PluginGuiManager::instance().closeEditorRetained(holder, plugin); });
    return;
  }
  EditorWindowEntry entry;
  LookUp(holder, entry);
  // Read from the shared state rather than the copied entry, so a window forgotten since the
  // lookup shows up as null.
  IPluginEditorHost* host = entry.state ? entry.state->host.load() : nullptr;
  if (host) host->attachPlugin(nullptr);
  HideIgnoringErrors(*plugin);
  ResetEditorHost(*plugin);
  if (host) host->setVisible(false);
  if (entry.state) entry.state->open.store(false);
}

void PluginGuiManager::destroyEditorWindow(PluginFactory* holder) {
  EditorWindowEntry entry;
  if (!LookUp(holder, entry) || !entry.state) return;
  const uint64_t generation = entry.state->generation.load();
  // The generation was taken on the calling thread. If the window is forgotten or replaced before
  // the job runs, the numbers differ and the newer window is left alone. The captured plug-in
  // reference keeps it alive for the Hide below.
  PostOrRun([holder, state = entry.state, plugin = entry.plugin, generation] {
    IPluginEditorHost* host = state->host.load();
    if (!host || state->generation.load() != generation) return;
    host->attachPlugin(nullptr);
    if (plugin) {
      HideIgnoringErrors(*plugin);
      ResetEditorHost(*plugin);
    }
    state->open.store(false);
    ErasePluginEditorEntryForState(holder, state);
    host->destroy();
  });
}

void PluginGuiManager::forgetEditorWindow(PluginFactory* holder) {
  EditorWindowEntry entry;
  if (!LookUp(holder, entry) || !entry.state) return;
  // Erasing moves the generation on, so layout, resize or destroy jobs already posted for this
  // window do nothing when they run.
  ErasePluginEditorEntryForState(holder, entry.state);
}

void PluginGuiManager::layoutEditorWindow(PluginFactory* holder) {
  EditorWindowEntry entry;
  if (!LookUp(holder, entry) || !entry.state) return;
  const uint64_t generation = entry.state->generation.load();
  PostOrRun([state = entry.state, generation] {
    IPluginEditorHost* host = state->host.load();
    if (host && state->generation.load() == generation) host->layoutPanel();
  });
}

void PluginGuiManager::resizeEditorWindow(PluginFactory* holder, int width, int height) {
  if (width <= 0 || height <= 0) return;
  EditorWindowEntry entry;
  if (!LookUp(holder, entry) || !entry.state) return;
  const uint64_t generation = entry.state->generation.load();
  PostOrRun([state = entry.state, generation, width, height] {
    IPluginEditorHost* host = state->host.load();
    if (!host || state->generation.load() != generation) return;
    int w = 0, h = 0;
    host->getClientSize(w, h);
    // Both sides must be close for the request to be dropped: at 800x600, a request for 802x598 is
    // ignored, while 803x600 is applied.
    if (std::abs(w - width) <= 2 && std::abs(h - height) <= 2) return;
    host->setClientSize(width, height);
    host->resendSize();
  });
}

bool PluginGuiManager::isEditorOpen(PluginFactory* holder) {
  Registry& r = TheRegistry();
  std::lock_guard<PiMutex> lock(r.mutex);
  const auto it = r.entries.find(holder);
  // Differs from hasEditorWindow: after a retained close, or between open attempts, the window
  // exists while this is false.
  return it != r.entries.end() && it->second.state && it->second.state->open.load();
}

bool PluginGuiManager::hasEditorWindow(PluginFactory* holder) {
  Registry& r = TheRegistry();
  std::lock_guard<PiMutex> lock(r.mutex);
  const auto it = r.entries.find(holder);
  return it != r.entries.end() && it->second.host != nullptr;
}

void PushPluginEditorModalSuppression() {
  if (!IsUiThread()) return;
  ++gModalPushCount;
  NotifyModalStateListeners();
}

void PopPluginEditorModalSuppression() {
  // An unmatched pop is ignored, because a negative count would cancel out the next push and leave
  // the windows showing over a dialog.
  if (!IsUiThread() || gModalPushCount <= 0) return;
  --gModalPushCount;
  NotifyModalStateListeners();
}

void SetSpaModalPluginEditorSuppression(const std::string& source, bool visible) {
  // Any other source is dropped, so it cannot leave a reason in the set that keeps the windows
  // hidden.
  if (!IsUiThread() || (source != "app" && source != "topbar")) return;
  if (visible) {
    gSpaModalReasons.insert(source);
  } else {
    gSpaModalReasons.erase(source);
  }
  NotifyModalStateListeners();
}

void ClearSpaModalPluginEditorSuppression() {
  if (!IsUiThread()) return;
  gSpaModalReasons.clear();
  NotifyModalStateListeners();
}

// Combines the two kinds of reason: windows return only when the push count is 0 and no page
// surface remains. A push while "app" is visible therefore changes nothing, and popping it does
// not bring the windows back.
void NotifyModalStateListeners() {
  const bool modal = gModalPushCount > 0 || !gSpaModalReasons.empty();
  if (modal == gModalApplied) return;
  gModalApplied = modal;
  std::vector<IPluginEditorHost*> hosts;
  {
    Registry& r = TheRegistry();
    std::lock_guard<PiMutex> lock(r.mutex);
    for (const auto& [holder, entry] : r.entries) {
      if (entry.host) hosts.push_back(entry.host);
    }
  }
  // Called after the lock is released, since windows are not called under the mutex.
  for (IPluginEditorHost* host : hosts) host->setSuppressed(modal);
}

// Counts pushes only; a visible page surface leaves it at 0 and is reported by the function below.
int GetPluginEditorModalSuppressionDepth() { return gModalPushCount; }
bool IsSpaModalSurfaceVisible() { return !gSpaModalReasons.empty(); }

}  // namespace tw
