#pragma once
// The holder of one insert slot: owns the slot's plug-in by shared pointer together with the
// bypass flag, creates plug-ins on the UI thread whatever thread asks, removes, moves and swaps
// them between holders, forwards editor requests to the editor manager and starts deferred
// state restores. Work posted to the UI thread checks in with a shared dispatch state first,
// so a holder may be destroyed while such work is still queued.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/pi_mutex.h"
#include "queue/seq_lock_cell.h"
#include "plugins/plugin_link_policy.h"
#include "plugin_api/iplugin.h"
#include "plugin_api/plugin_owner_link.h"

namespace tw {

class Song;

// Shared by a holder and every guarded task it posts; outlives the holder through the tasks.
struct PluginFactoryDispatchState {
  // Set once by the holder's destructor; read by guards on the UI thread.
  std::atomic<bool> shuttingDown{false};
  std::mutex mutex;
  // Notified whenever inFlight drops.
  std::condition_variable cv;
  // Guarded tasks of this holder running right now; guarded by mutex.
  int32_t inFlight = 0;
};

// Scope object a guarded task enters before touching its holder. Inactive when there is no
// state or the holder's destructor has begun; a task whose guard is inactive does nothing to
// its holder. UI thread.
class PluginFactoryCallbackGuard {
 public:
  explicit PluginFactoryCallbackGuard(std::shared_ptr<PluginFactoryDispatchState> state);
  ~PluginFactoryCallbackGuard();
  PluginFactoryCallbackGuard(const PluginFactoryCallbackGuard&) = delete;
  PluginFactoryCallbackGuard& operator=(const PluginFactoryCallbackGuard&) = delete;

  bool active() const { return active_; }
  // Leaves early (idempotent).
  void leave();

 private:
  std::shared_ptr<PluginFactoryDispatchState> state_;
  bool active_ = false;
};

// One started state restore, copied into the UI-thread task.
struct DeferredSnapshotApplyJob {
  std::shared_ptr<IPlugin> plugin;
  std::string snapshotPath;
  std::shared_ptr<std::atomic<int32_t>> token;
  int32_t trackId = -1;
  // Compared with slot lists only; never dereferenced.
  const PluginFactory* factory = nullptr;
  uint64_t sessionGeneration = 0;
};

// A hosted plug-in runs native code from a shared object, so a path from outside (a project
// file, a page request) is loaded only when the plug-in rule allows it for the configured
// plug-in folders, the rule the library scan and the probe follow too (DecidePluginPath).
// Any thread.
PluginPathVerdict CheckPluginPath(PluginType type, const std::string& path);

// The path a saved plug-in path (a project's) is loaded by: `path` itself when the rule allows
// it; else the path of the library entry that leads to it when the rule allows that one (a
// project written while the library listed a linked plug-in by its link's target names the
// target, outside every plug-in folder); else `path`, which the load then refuses. Any thread.
std::string PluginPathForSavedPath(PluginType type, const std::string& path);

// A plug-in's display name, cut to 63 bytes and NUL-terminated.
struct PluginNameText {
  char text[64] = {};
};

class PluginFactory {
 public:
  // Load and snapshot-apply token values.
  static constexpr int32_t kTokenIdle = 0;
  static constexpr int32_t kTokenRunning = 1;
  static constexpr int32_t kTokenDone = 2;
  static constexpr int32_t kTokenFailed = 3;

  // Called on the thread that changed the slot's plug-in, after every change and outside the
  // holder's lock, so that its owner can republish what its block render reads.
  using ContentListener = std::function<void(PluginFactory&)>;

  // `onContentChange` may be empty (a holder nobody republishes from).
  explicit PluginFactory(ContentListener onContentChange = {});
  // Any thread. Severs the owner link first (waiting for plug-in threads that are calling into
  // this holder through it), waits at most 2500 ms for guarded tasks running on the UI thread,
  // then empties the slot; tasks still queued find the holder gone and do nothing (their load
  // token fails).
  ~PluginFactory();
  PluginFactory(const PluginFactory&) = delete;
  PluginFactory& operator=(const PluginFactory&) = delete;

  // Records the song handle (master bus; null for a track's holder) and the track id (-2 the
  // master bus). Core or UI thread.
  void setOwner(Song* ownerHandle, int trackId);
  // Lets go of the change listener, so that the changes of a holder that never served its slot
  // (one made ahead of an edit that did not use it) reach nobody, its destruction's included.
  // The holder's only user, before it destroys the holder.
  void dropContentListener() noexcept { onContentChange_ = nullptr; }
  Song* ownerHandle() const { return ownerHandle_.load(std::memory_order_acquire); }
  int trackId() const { return trackId_.load(std::memory_order_acquire); }

  // Any thread, the core thread's block too (empty when the slot is empty). A track's block
  // render reads its owner's published slot array instead.
  std::shared_ptr<IPlugin> getPlugin() const;
  bool hasPlugin() const;
  // Any thread, the core thread's diagnostics too: the name of the slot's plug-in since its
  // last change (empty for an empty slot). Never waits and never allocates.
  PluginNameText nameText() const;
  // Any thread. Takes the plug-in out (bypass, tokens and editor untouched) without waiting: a
  // block render still reading the slot array it was published in keeps it alive until that
  // pass ends (slot_array_publisher.h). A plug-in that leaves the slot, here or by any other
  // removal, no longer names this holder as its owner: it may outlive the holder.
  std::shared_ptr<IPlugin> takePlugin();
  // Any thread. Puts `p` into the slot, dropping what was there; an empty `p` changes nothing.
  // `p` names this holder as its owner from then on; the holder's own owner record, bypass and
  // snapshot token are untouched. A creation still pending for the slot is abandoned: `p` stays.
  void adoptPlugin(std::shared_ptr<IPlugin>&& p);
  // Core thread. Moves this slot's plug-in and bypass flag into `target` (whose content is
  // dropped, and whose pending creation is abandoned). Nothing for null or this holder, or an
  // empty slot.
  void movePluginTo(PluginFactory* target);
  // Core thread. Exchanges plug-ins and bypass flags with `other`; a slot receiving a plug-in
  // abandons its pending creation. Nothing for null or this.
  void swapPluginWith(PluginFactory* other);
  // Any thread.
  bool isBypassed() const;
  // Any thread. Stores the flag; true when it changed.
  bool setBypassed(bool b);

  // Any thread. Creates a plug-in of `type` from `path` into the slot. Off the UI thread the
  // creation is posted there and the load token reads 1 until it has run; on the UI thread it
  // runs at once. The load token ends at 2 (published) or 3 (failed, refused or abandoned).
  // Each request is a new load generation: a creation that a newer request or
  // cancelPendingCreation() has overtaken, before it runs or while it runs, leaves the slot as
  // it finds it and releases what it made.
  void createPlugin(PluginType type, const std::string& path, int sampleRate, int blockSize,
                    int slotIndex);
  // Any thread. Abandons the creation requested last, if it has not published its plug-in yet
  // (its load token, when still running, ends at 3). Whatever is put into the slot afterwards
  // stays there. True when a creation was still pending.
  bool cancelPendingCreation();
  // Any thread. The link plug-ins in this slot name it by.
  const std::shared_ptr<PluginOwnerLink>& ownerLink() const { return ownerLink_; }
  // Any thread. Empties the slot (on the UI thread, or posted there while the runtime is up).
  void removePlugin();
  // Any thread. Empties the slot now (the master bus clearing a slot, and the destructor).
  void shutdownPlugin();
  // Any thread. The load token's value (3 when there is none).
  int32_t loadState() const;
  void resetLoadState_();

  // Any thread. The current snapshot-apply token's value (3 when there is none).
  int32_t snapshotApplyState() const;
  // Any thread. Marks the current restore token cancelled (3) and installs a fresh one (0); a
  // token still idle (0) is kept, so that the core thread's slot edits neither allocate nor free.
  void renewSnapshotApplyToken_();
  // Core or UI thread. Starts applying the state file to the slot's plug-in on the UI thread;
  // true when the job ran or was posted. False for an empty path, during shutdown, with no
  // plug-in, or when the current token was already claimed.
  bool beginDeferredSnapshotApply(const std::string& snapshotPath);
  // UI thread. Applies a restore job when its target is still current.
  static void RunDeferredSnapshotApplyJob(const DeferredSnapshotApplyJob& job);

  // Editor requests, forwarded to the editor manager.
  void Show();
  void Hide();
  void closeEditorForMove();
  void destroyEditorWindow();
  bool isEditorOpen();
  void layoutEditorWindow();
  void resizeEditorWindow(int width, int height);

  // Written by the editor manager (UI thread); read by any thread.
  std::atomic<bool> editorAttached{false};

 private:
  // Settles an abandoned posted creation: see the .cpp.
  struct LoadRequest;

  void createPluginOnUiThread_(PluginType type, const std::string& path, int sampleRate,
                               int blockSize, int slotIndex, uint64_t serial);
  // Whether the creation of load generation `serial` is still the one the slot waits for;
  // under mutex_.
  bool creationCurrent_(uint64_t serial) const;
  // Starts a new load generation, so the pending creation (if any) leaves the slot alone; its
  // running token fails. Under mutex_; true when one was pending.
  bool overtakePendingCreation_();
  void setLoadToken_(int32_t value);
  // Stores `p` with bypass `b`, under mutex_, dropping the previous content.
  void storeWithBypass_(std::shared_ptr<IPlugin> p, bool b);
  // Takes the plug-in out and clears bypass, under mutex_.
  std::shared_ptr<IPlugin> takeAndClearBypass_();
  static void releasePlugin_(std::shared_ptr<IPlugin>& plugin);
  void contentChanged_();
  // Takes the slot's plug-in's name for nameText(), on the thread that changed the slot.
  void refreshName_();
  // Clears the owner of a plug-in that left the slot when it still names this holder.
  void letGo_(IPlugin* plugin) const;

  // Under mutex_ (any thread reads and writes it).
  std::shared_ptr<IPlugin> plugin_;
  std::atomic<bool> bypassed_{false};
  // Written by setOwner (core thread), read on the UI thread.
  std::atomic<Song*> ownerHandle_{nullptr};
  std::atomic<int32_t> trackId_{-1};
  // Guards plugin_, the restore token and the pending creation, and serialises every
  // replacement of plugin_ together with bypassed_. The core thread takes it too (the launch
  // path reads the slot, commands move plug-ins between slots) and every hold is a few
  // instructions, no plug-in call: it raises a holder of lower priority to the core thread's
  // while the core waits for it. A replaced plug-in is dropped after the lock is let go.
  mutable PiMutex mutex_;
  const std::shared_ptr<PluginFactoryDispatchState> dispatchState_;
  // Set at construction; only dropContentListener clears it.
  ContentListener onContentChange_;
  // The name nameText() reads; its writers (whoever changed the slot) take turns on nameMutex_.
  SeqLockCell<PluginNameText> name_;
  PiMutex nameMutex_;
  // Replaced (under mutex_) whenever the slot's content changes; older restores keep their own
  // token.
  std::shared_ptr<std::atomic<int32_t>> snapshotApplyToken_;
  // Never replaced, only its value; shared with posted creations.
  const std::shared_ptr<std::atomic<int32_t>> loadToken_;
  // The load generation: counts creation requests and cancels (bumped under mutex_), so that an
  // abandoned older request never fails a newer one nor replaces what the slot got since.
  const std::shared_ptr<std::atomic<uint64_t>> loadRequestSerial_;
  // The serial of the creation not yet published, 0 when none; under mutex_.
  uint64_t pendingCreationSerial_ = 0;
  // Shared with every plug-in naming this holder; severed first thing by the destructor.
  const std::shared_ptr<PluginOwnerLink> ownerLink_;
};

}  // namespace tw
