/*
 * Fills, empties and exchanges the plug-in of one slot while other threads may be reading it. The
 * slot pointer changes under mutex_, and what it held before is released once the lock is gone.
 * Each creation request gets a serial, which the UI-thread half checks before it empties the slot
 * and again before it publishes, so a newer request, a cancel or an adopted plug-in wins. State
 * restores carry a token that creating, removing, moving and swapping renew. Guarded tasks count
 * themselves in the shared dispatch state, on which the destructor waits.
 */
#include "plugins/plugin_factory.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "runtime/log_as.h"
#include "runtime/pi_mutex.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "dsp/effects/native_effect.h"
#include "dsp/effects/native_effect_catalog.h"
#include "plugins/plugin_gui_manager.h"
#include "plugins/plugin_library_service.h"
#include "plugins/plugin_link_policy.h"
#include "plugins/plugin_session_access.h"
#include "plugin_api/vst2_build_switch.h"
#include "plugin_hosts/plugin_slot_calls.h"
#include "plugin_hosts/vst3/vst3_plugin.h"
#if TW_VST2_ENABLED
#include "plugin_hosts/vst2/vst2_plugin.h"
#endif

namespace tw {
namespace {

constexpr auto kDestructorWait = std::chrono::milliseconds(2500);

// Only a NativeEffect is asked to reset. For a hosted plug-in or a null pointer the cast yields
// null and nothing happens, so callers may pass an empty slot's pointer unchecked.
void RaiseStateReset(IPlugin* plugin) {
  if (auto* effect = dynamic_cast<NativeEffect*>(plugin)) effect->requestStateReset();
}

// A path names an existing entry when anything is there (a symbolic link counts, even a
// dangling one). A lookup that fails for another reason than "not found" (access denied, a
// name too long) counts as missing, so the creation fails cleanly instead of stalling.
bool PathExists(const std::string& path) {
  // The error_code overload reports a failed lookup by value. A throwing one would escape
  // createPluginOnUiThread_, whose path checks sit outside its try block, and leave the load token
  // running.
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return false;
  return status.type() != std::filesystem::file_type::not_found;
}

std::unique_ptr<IPlugin> ConstructVst3(PluginFactory* owner, const std::string& path,
                                       int sampleRate, int blockSize) {
  return std::make_unique<Vst3Plugin>(owner, path, EditorHostRecord{}, sampleRate, blockSize);
}

// Null in a build without the VST2 host (never reached there: the type is refused first).
std::unique_ptr<IPlugin> ConstructVst2(PluginFactory* owner, const std::string& path,
                                       int sampleRate, int blockSize, int slotIndex) {
#if TW_VST2_ENABLED
  return std::make_unique<Vst2Plugin>(owner, path, EditorHostRecord{}, sampleRate, blockSize,
                                      slotIndex);
#else
  (void)owner, (void)path, (void)sampleRate, (void)blockSize, (void)slotIndex;
  return nullptr;
#endif
}

}  // namespace

PluginPathVerdict CheckPluginPath(PluginType type, const std::string& path) {
  return DecidePluginPath(type, path, PluginLibraryService::instance().getPluginDirectories());
}

std::string PluginPathForSavedPath(PluginType type, const std::string& path) {
  // A native path goes back unchecked, because createPluginOnUiThread_ applies the path rule to
  // VST3 and VST2 alone.
  if (type == PluginType::NATIVE || CheckPluginPath(type, path) == PluginPathVerdict::kAllowed) return path;
  // Only a plug-in the scan listed under a plug-in folder stands in for its target, and only
  // when the rule takes the listed path itself: no other path gains anything from this.
  const std::string listed = PluginLibraryService::instance().listedPathLeadingTo(path);
  if (listed.empty() || CheckPluginPath(type, listed) != PluginPathVerdict::kAllowed) return path;
  return listed;
}

// A posted creation hands this record to the UI thread. When the task is dropped unrun (the
// runtime was unpublished or its hooks renewed before it ran) or finds its holder gone, the
// record fails the load token, unless a newer request has taken the token over meanwhile.
struct PluginFactory::LoadRequest {
  std::shared_ptr<std::atomic<int32_t>> token;
  std::shared_ptr<std::atomic<uint64_t>> serials;
  uint64_t serial = 0;
  std::atomic<bool> handled{false};

  // The first caller to set handled settles the request; later calls, the destructor's included,
  // return at once. With serial 7 and the counter still at 7, a running token goes from 1 to 3.
  // Once the counter reads 8 the token belongs to whoever moved it and stays untouched. A token
  // that has already ended or gone back to idle is left alone too, since the exchange expects 1.
  void fail() {
    if (handled.exchange(true)) return;
    if (serials->load(std::memory_order_acquire) != serial) return;
    int32_t expected = kTokenRunning;
    token->compare_exchange_strong(expected, kTokenFailed, std::memory_order_acq_rel);
  }
  ~LoadRequest() { fail(); }
};

PluginFactoryCallbackGuard::PluginFactoryCallbackGuard(
    std::shared_ptr<PluginFactoryDispatchState> state)
    : state_(std::move(state)) {
  if (!state_ || state_->shuttingDown.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->shuttingDown.load(std::memory_order_acquire)) return;
    ++state_->inFlight;
    active_ = true;
  }
  // The destructor raises the flag before it takes the mutex, so the flag can rise right after the
  // locked check. Leaving here brings inFlight back down and wakes the destructor, and the task
  // sees an inactive guard. This stands outside the locked block because leave() takes the same
  // mutex.
  if (state_->shuttingDown.load(std::memory_order_acquire)) leave();
}

PluginFactoryCallbackGuard::~PluginFactoryCallbackGuard() {
  // The guard's own reference keeps the mutex and the condition variable alive for this call, so
  // the state is let go only afterwards.
  leave();
  state_.reset();
}

void PluginFactoryCallbackGuard::leave() {
  // An inactive guard was either never counted or has already left, so the count drops once per
  // guard. The check also covers a null state_, with which a guard never becomes active.
  if (!active_) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  --state_->inFlight;
  active_ = false;
  state_->cv.notify_all();
}

PluginFactory::PluginFactory(ContentListener onContentChange)
    : dispatchState_(std::make_shared<PluginFactoryDispatchState>()),
      onContentChange_(std::move(onContentChange)),
      snapshotApplyToken_(std::make_shared<std::atomic<int32_t>>(kTokenIdle)),
      loadToken_(std::make_shared<std::atomic<int32_t>>(kTokenIdle)),
      loadRequestSerial_(std::make_shared<std::atomic<uint64_t>>(0)),
      ownerLink_(std::make_shared<PluginOwnerLink>(this)) {
  // The hosts sit below this holder: they reach their slot through these calls.
  static const PluginSlotCalls kSlotCalls{
      [](PluginFactory& slot) { return slot.getPlugin(); },
      [](PluginFactory& slot) { return slot.isEditorOpen(); },
      [](PluginFactory& slot) { slot.layoutEditorWindow(); },
      [](PluginFactory& slot, int width, int height) { slot.resizeEditorWindow(width, height); }};
  // The lambdas capture nothing and are handed the slot they act on, so one table serves every
  // holder, and each construction installs the same one again.
  InstallPluginSlotCalls(kSlotCalls);
  InstallPluginOwnerLinkOf([](PluginFactory& holder) { return holder.ownerLink(); });
}

PluginFactory::~PluginFactory() {
  // A plug-in thread that reached this holder through its link finishes first; later ones
  // find no holder.
  ownerLink_->sever();
  if (std::shared_ptr<PluginFactoryDispatchState> state = dispatchState_) {
    // The flag goes up before the mutex is taken. A guard that locks after this thread then sees
    // it and does not count itself, so from that point inFlight can only fall and the wait is for
    // tasks already running.
    state->shuttingDown.store(true, std::memory_order_release);
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->cv.wait_for(lock, kDestructorWait, [&] { return state->inFlight == 0; })) {
      TW_LOG(1, 1) << "[SHUTDOWN][WARN] PluginFactory active callback wait timed out callbacks="
                   << state->inFlight << '\n';
    }
  }
  // An exception leaving a destructor would terminate the process. The fallback therefore empties
  // the slot itself, skips cleanup(), and has the editor manager merely forget the window. The
  // plug-in reference is swapped into a local so that it is dropped after the lock.
  try {
    shutdownPlugin();
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] PluginShutdownError message=" << CurrentExceptionMessage() << '\n';
    std::shared_ptr<IPlugin> dropped;
    {
      std::lock_guard<PiMutex> lock(mutex_);
      dropped.swap(plugin_);
    }
    bypassed_.store(false);
    PluginGuiManager::instance().forgetEditorWindow(this);
  }
  // Anyone still polling a token of this holder learns that nothing more will happen.
  loadRequestSerial_->fetch_add(1, std::memory_order_acq_rel);
  int32_t expected = kTokenRunning;
  loadToken_->compare_exchange_strong(expected, kTokenFailed);
}

void PluginFactory::setOwner(Song* ownerHandle, int trackId) {
  ownerHandle_.store(ownerHandle, std::memory_order_release);
  trackId_.store(trackId, std::memory_order_release);
}

std::shared_ptr<IPlugin> PluginFactory::getPlugin() const {
  std::lock_guard<PiMutex> lock(mutex_);
  return plugin_;
}

bool PluginFactory::hasPlugin() const {
  std::lock_guard<PiMutex> lock(mutex_);
  return plugin_ != nullptr;
}

void PluginFactory::letGo_(IPlugin* plugin) const {
  // The owner is compared first because a plug-in may already name another holder when this one
  // lets go of it; clearing it regardless would cut that holder's link.
  if (plugin && plugin->getOwner() == this) plugin->setOwner(nullptr);
}

std::shared_ptr<IPlugin> PluginFactory::takePlugin() {
  std::shared_ptr<IPlugin> taken;
  {
    std::lock_guard<PiMutex> lock(mutex_);
    taken.swap(plugin_);
  }
  letGo_(taken.get());
  contentChanged_();
  return taken;
}

void PluginFactory::adoptPlugin(std::shared_ptr<IPlugin>&& p) {
  if (!p) return;
  RaiseStateReset(p.get());
  // Named before it is published, while this thread still holds it.
  p->setOwner(this);
  // Kept for the comparison below, because p is empty after the move. When the adopted plug-in
  // already sits in this slot, previous equals it, and letting go would clear the owner that was
  // just set.
  IPlugin* const adopted = p.get();
  std::shared_ptr<IPlugin> previous;
  {
    std::lock_guard<PiMutex> lock(mutex_);
    overtakePendingCreation_();
    previous = std::exchange(plugin_, std::move(p));
  }
  if (previous.get() != adopted) letGo_(previous.get());
  contentChanged_();
  // The previous content is dropped here, outside the lock.
}

std::shared_ptr<IPlugin> PluginFactory::takeAndClearBypass_() {
  std::shared_ptr<IPlugin> taken;
  {
    std::lock_guard<PiMutex> lock(mutex_);
    taken.swap(plugin_);
    bypassed_.store(false);
  }
  letGo_(taken.get());
  contentChanged_();
  return taken;
}

void PluginFactory::storeWithBypass_(std::shared_ptr<IPlugin> p, bool b) {
  IPlugin* const stored = p.get();
  std::shared_ptr<IPlugin> previous;
  {
    std::lock_guard<PiMutex> lock(mutex_);
    // Storing nothing leaves a pending creation alive. When a swap brings in an empty slot, for
    // example, a creation still under way for this one may go on and publish.
    if (stored) overtakePendingCreation_();
    previous = std::exchange(plugin_, std::move(p));
    bypassed_.store(b);
  }
  if (previous.get() != stored) letGo_(previous.get());
  contentChanged_();
}

void PluginFactory::movePluginTo(PluginFactory* target) {
  if (target == nullptr || target == this) return;
  // Read before the take, which stores false into the flag.
  const bool wasBypassed = bypassed_.load();
  std::shared_ptr<IPlugin> moving = takeAndClearBypass_();
  if (!moving) return;
  // Tokens are touched only once there is a plug-in to move, so a move from an empty slot leaves
  // the target's content, restores and load state as they were.
  renewSnapshotApplyToken_();
  resetLoadState_();
  target->renewSnapshotApplyToken_();
  target->resetLoadState_();
  RaiseStateReset(moving.get());
  // The owner is set while this thread still holds the plug-in: once it sits in the target slot,
  // another thread may remove it and the render may drop the last reference.
  moving->setOwner(target);
  target->storeWithBypass_(std::move(moving), wasBypassed);
}

void PluginFactory::swapPluginWith(PluginFactory* other) {
  if (other == nullptr || other == this) return;
  const bool mineBypassed = bypassed_.load();
  const bool otherBypassed = other->bypassed_.load();
  std::shared_ptr<IPlugin> mine = takeAndClearBypass_();
  std::shared_ptr<IPlugin> theirs = other->takeAndClearBypass_();
  renewSnapshotApplyToken_();
  resetLoadState_();
  other->renewSnapshotApplyToken_();
  other->resetLoadState_();
  RaiseStateReset(mine.get());
  RaiseStateReset(theirs.get());
  // Owners are set before the slots publish the plug-ins, while this thread still holds them.
  if (theirs) theirs->setOwner(this);
  if (mine) mine->setOwner(other);
  // Worked out before the moves below empty both pointers. A side that held nothing hands over
  // false even when its flag was set, so a slot that ends up empty also ends up with bypass off.
  const bool theirsPresent = theirs != nullptr;
  const bool minePresent = mine != nullptr;
  storeWithBypass_(std::move(theirs), theirsPresent && otherBypassed);
  other->storeWithBypass_(std::move(mine), minePresent && mineBypassed);
}

bool PluginFactory::isBypassed() const { return bypassed_.load(); }

bool PluginFactory::setBypassed(bool b) {
  if (b != bypassed_.load()) {
    if (std::shared_ptr<IPlugin> p = getPlugin()) RaiseStateReset(p.get());
  }
  // The exchange decides the result, not the earlier load: when two threads set the same new value
  // at once, both may ask for a reset but only one gets true.
  return bypassed_.exchange(b) != b;
}

void PluginFactory::setLoadToken_(int32_t value) {
  if (loadToken_) loadToken_->store(value, std::memory_order_release);
}

int32_t PluginFactory::loadState() const {
  return loadToken_ ? loadToken_->load(std::memory_order_acquire) : kTokenFailed;
}

void PluginFactory::resetLoadState_() { setLoadToken_(kTokenIdle); }

void PluginFactory::releasePlugin_(std::shared_ptr<IPlugin>& plugin) {
  if (!plugin) return;
  try {
    // cleanup() runs even when others still hold the plug-in. Only the caller's reference is
    // dropped here, so the object itself goes when the last of them lets go.
    plugin->cleanup();
  } catch (...) {
    // A plug-in that fails to clean up is dropped all the same.
    TW_LOG(1, 1) << "[DIAG] PluginCleanupError scope=factory message=" << CurrentExceptionMessage() << '\n';
  }
  plugin.reset();
}

// Call this without mutex_ held, since refreshName_ takes it through getPlugin(). The name is
// written first, so a listener that asks for nameText() already finds the new one.
void PluginFactory::contentChanged_() {
  refreshName_();
  if (onContentChange_) onContentChange_(*this);
}

void PluginFactory::refreshName_() {
  // The slot is read after this lock is taken. When two threads change the slot in turn, the one
  // that writes the name last has also read the slot last, so an older name cannot replace a newer
  // one.
  std::lock_guard<PiMutex> lock(nameMutex_);
  PluginNameText text;
  if (const std::shared_ptr<IPlugin> plugin = getPlugin()) {
    // A faulting plug-in leaves the name empty.
    try {
      // copy() adds no terminator. At most 63 of the 64 zeroed bytes are filled, so a name of 80
      // bytes keeps its first 63 and the last byte stays zero.
      plugin->getName().copy(text.text, sizeof text.text - 1);
    } catch (...) {
      TW_LOG(1, 1) << "[DIAG] PluginNameError message=" << CurrentExceptionMessage() << '\n';
    }
  }
  name_.write(text);
}

PluginNameText PluginFactory::nameText() const {
  PluginNameText text;
  // A failed read gives an empty name instead of whatever the attempt left in text.
  if (!name_.read(text, 16)) text = PluginNameText{};
  return text;
}

void PluginFactory::createPlugin(PluginType type, const std::string& path, int sampleRate,
                                 int blockSize, int slotIndex) {
  uint64_t serial = 0;
  {
    std::lock_guard<PiMutex> lock(mutex_);
    // fetch_add returns the old value, hence the added 1: a counter at 4 becomes 5 and this
    // request is serial 5. The pending mark changes under the same lock, so creationCurrent_ turns
    // false for serial 4 from here on.
    serial = loadRequestSerial_->fetch_add(1, std::memory_order_acq_rel) + 1;
    pendingCreationSerial_ = serial;
  }
  // Set before anything is posted. Set later, it could overwrite the result of a creation that had
  // already finished on the UI thread.
  setLoadToken_(kTokenRunning);

  if (!IsUiThread()) {
    if (IsRuntimePublished()) {
      auto request = std::make_shared<LoadRequest>();
      request->token = loadToken_;
      request->serials = loadRequestSerial_;
      request->serial = serial;
      // The raw this may be used only behind an active guard. The dispatch state, token and
      // counter are shared objects, so the task can still settle the request when the holder is
      // gone.
      PostToUi([this, state = dispatchState_, request, type, path, sampleRate, blockSize,
                slotIndex]() {
        PluginFactoryCallbackGuard guard(state);
        if (!guard.active()) {
          request->fail();
          return;
        }
        // From here the code below answers for the token, so neither the record's destructor nor a
        // later fail() touches it.
        request->handled.store(true);
        if (request->serials->load(std::memory_order_acquire) != request->serial) {
          TW_LOG_AS("createPlugin", 2, 2)
              << "[DIAG] PluginCreationAbandoned reason=overtaken_before_start path=" << path << '\n';
          return;
        }
        if (IsAppShuttingDown()) {
          request->token->store(kTokenFailed, std::memory_order_release);
          return;
        }
        createPluginOnUiThread_(type, path, sampleRate, blockSize, slotIndex, request->serial);
      });
      return;
    }
    TW_LOG(3, 1) << "PluginFactory::createPlugin: fuera del hilo UI y sin main loop. Abort.\n";
    setLoadToken_(kTokenFailed);
    return;
  }
  createPluginOnUiThread_(type, path, sampleRate, blockSize, slotIndex, serial);
}

bool PluginFactory::creationCurrent_(uint64_t serial) const {
  // Both values have to match, because they move separately: the destructor advances only the
  // counter, while a creation that has published or failed clears only the pending serial.
  return loadRequestSerial_->load(std::memory_order_acquire) == serial && pendingCreationSerial_ == serial;
}

// With serial 5 pending, the counter goes to 6 and the pending serial to 0, so creation 5 fails
// its next check and drops what it made. Serials start at 1, which leaves 0 free to mean that none
// is pending. The counter advances even when nothing is pending, but the token then keeps its
// value, so a finished load still reads 2.
bool PluginFactory::overtakePendingCreation_() {
  const bool pending = pendingCreationSerial_ != 0;
  pendingCreationSerial_ = 0;
  loadRequestSerial_->fetch_add(1, std::memory_order_acq_rel);
  if (pending) {
    int32_t expected = kTokenRunning;
    loadToken_->compare_exchange_strong(expected, kTokenFailed, std::memory_order_acq_rel);
  }
  return pending;
}

bool PluginFactory::cancelPendingCreation() {
  std::lock_guard<PiMutex> lock(mutex_);
  return overtakePendingCreation_();
}

// Works in three stages: refusals that leave the present plug-in in place, then emptying the slot,
// then constructing without the lock and publishing under it. After the second stage the former
// occupant is gone, so a failed construction does not bring it back.
void PluginFactory::createPluginOnUiThread_(PluginType type, const std::string& path,
                                            int sampleRate, int blockSize, int slotIndex,
                                            uint64_t serial) {
  // A creation that a newer request or a cancel has overtaken leaves the token to them.
  const auto fail = [&] {
    std::lock_guard<PiMutex> lock(mutex_);
    if (!creationCurrent_(serial)) return;
    pendingCreationSerial_ = 0;
    setLoadToken_(kTokenFailed);
  };
  const auto abandoned = [&](const char* when) {
    TW_LOG_AS("createPlugin", 2, 2)
        << "[DIAG] PluginCreationAbandoned reason=overtaken_" << when << " path=" << path << '\n';
  };
  if (IsAppShuttingDown()) {
    fail();
    return;
  }
  if (path.empty()) {
    TW_LOG_AS("createPlugin", 3, 1) << "PluginFactory::createPlugin: ruta vacía.\n";
    TW_LOG_AS("createPlugin", 1, 1) << "[DIAG] PluginError name=(empty) code=empty_path\n";
    fail();
    return;
  }
  if (type != PluginType::NATIVE && !PathExists(path)) {
    TW_LOG_AS("createPlugin", 3, 1)
        << "PluginFactory::createPlugin: no existe el archivo: " << path << '\n';
    TW_LOG_AS("createPlugin", 1, 1) << "[DIAG] PluginError name=" << path << " code=missing_file\n";
    fail();
    return;
  }
  if (type == PluginType::VST2 && !kVst2Enabled) {
    TW_LOG_AS("createPlugin", 3, 1)
        << "PluginFactory::createPlugin: VST2 disabled by build flag. Path=" << path << '\n';
    fail();
    return;
  }
  if (type == PluginType::VST3 || type == PluginType::VST2) {
    // The rule is applied at the load itself. A path that PluginPathForSavedPath handed back
    // unchanged because no listed entry could stand in for it is refused here, with the slot's
    // occupant untouched.
    const PluginPathVerdict verdict = CheckPluginPath(type, path);
    if (verdict != PluginPathVerdict::kAllowed) {
      TW_LOG_AS("createPlugin", 1, 1) << "[DIAG] PluginError name=" << path
                                      << " code=path_not_allowed reason=" << PluginPathVerdictCode(verdict) << '\n';
      fail();
      return;
    }
  }

  // The slot's occupant goes only if this creation is still the one the slot waits for: an
  // undo, eject or move since the request put there what must stay.
  std::shared_ptr<IPlugin> old;
  {
    std::lock_guard<PiMutex> lock(mutex_);
    if (!creationCurrent_(serial)) {
      abandoned("before_start");
      return;
    }
    old.swap(plugin_);
    bypassed_.store(false);
  }
  // Done after the lock is released, because this call and contentChanged_ take mutex_ themselves.
  // A restore still running for the old plug-in has its token failed here.
  renewSnapshotApplyToken_();
  letGo_(old.get());
  contentChanged_();
  if (old) {
    // The editor is closed while old still keeps the plug-in alive and before its cleanup() runs.
    PluginGuiManager::instance().closeEditorRetained(this, old);
    releasePlugin_(old);
  }

  std::unique_ptr<IPlugin> created;
  // A throw, an unsupported type and a null result all end alike, with created empty: if the
  // request is still current, nothing is published and the load token becomes 3.
  try {
    switch (type) {
      case PluginType::VST3:
        created = ConstructVst3(this, path, sampleRate, blockSize);
        break;
      case PluginType::NATIVE:
        created = CreateNativeEffect(path, this, sampleRate, blockSize);
        break;
      case PluginType::VST2:
        created = ConstructVst2(this, path, sampleRate, blockSize, slotIndex);
        break;
      default:
        TW_LOG_AS("createPlugin", 3, 1) << "PluginFactory::createPlugin: tipo no soportado.\n";
        break;
    }
  } catch (const std::exception& e) {
    TW_LOG_AS("createPlugin", 3, 1) << "Excepción al crear plugin: " << e.what() << '\n';
    created.reset();
  } catch (...) {
    TW_LOG_AS("createPlugin", 3, 1) << "Error desconocido al crear plugin.\n";
    created.reset();
  }

  // The tempo is set before the effect can be reached through the slot. A holder without a song
  // handle, or a tempo that is zero, negative, infinite or not a number, leaves the effect's own
  // value in place.
  if (created && type == PluginType::NATIVE) {
    if (Song* song = ownerHandle()) {
      const PluginSessionAccess& access = GetPluginSessionAccess();
      if (access.songTempo) {
        const double bpm = access.songTempo(song);
        if (std::isfinite(bpm) && bpm > 0.0) created->setTempo(bpm);
      }
    }
  }
  if (created && !created->isLoaded()) {
    TW_LOG_AS("createPlugin", 1, 1)
        << "[DIAG] PluginError name=" << path << " code=init_failed_not_published\n";
    created.reset();
  }

  // Converted ahead of the lock, so that the shared pointer's control block is not allocated under
  // mutex_. An empty unique pointer gives an empty shared one.
  std::shared_ptr<IPlugin> published(std::move(created));
  bool stored = false;
  {
    std::lock_guard<PiMutex> lock(mutex_);
    // Whatever the slot got while the plug-in was being made stays: the new one is dropped.
    if (creationCurrent_(serial)) {
      // Copied, not moved, because the code after the lock still tells success from failure by
      // published, when another thread may already have taken the plug-in out. The slot is still
      // empty here: whatever brings a plug-in in also abandons the pending creation, so this
      // assignment destroys nothing under the lock.
      plugin_ = published;
      pendingCreationSerial_ = 0;
      setLoadToken_(published ? kTokenDone : kTokenFailed);
      stored = true;
    }
  }
  if (!stored) {
    abandoned("while_creating");
    letGo_(published.get());
    releasePlugin_(published);
    return;
  }
  if (!published) {
    TW_LOG_AS("createPlugin", 1, 1)
        << "[DIAG] PluginError name=" << path << " code=create_failed\n";
    PluginGuiManager::instance().destroyEditorWindow(this);
  }
  contentChanged_();
  if (published) {
    const char* typeName = type == PluginType::VST3     ? "VST3"
                           : type == PluginType::NATIVE ? "NATIVE"
                                                        : "VST2";
    TW_LOG_AS("createPlugin", 1, 1)
        << "[DIAG] PluginLoad name=" << path << " type=" << typeName << '\n';
  }
}

void PluginFactory::removePlugin() {
  renewSnapshotApplyToken_();
  resetLoadState_();
  PluginGuiManager& gui = PluginGuiManager::instance();
  if (IsUiThread()) {
    std::shared_ptr<IPlugin> taken = takeAndClearBypass_();
    const bool published = IsRuntimePublished();
    if (taken) {
      if (published) {
        // The slot is already empty at this point, so the taken reference is passed along. It also
        // keeps the plug-in alive until the window is gone and cleanup() has run.
        gui.closeEditorRetained(this, taken);
        gui.destroyEditorWindow(this);
      } else {
        gui.forgetEditorWindow(this);
      }
      releasePlugin_(taken);
    } else {
      TW_LOG(3, 1) << "PluginFactory::removePlugin: no hay plugin.\n";
      if (published) {
        gui.destroyEditorWindow(this);
      } else {
        gui.forgetEditorWindow(this);
      }
    }
    return;
  }
  if (IsRuntimePublished()) {
    // The tokens were already reset on the calling thread and are reset again when this runs. The
    // task removes whatever the slot holds by then, not what it held at the call.
    PostToUi([this, state = dispatchState_]() {
      PluginFactoryCallbackGuard guard(state);
      if (guard.active()) removePlugin();
    });
    return;
  }
  std::shared_ptr<IPlugin> taken = takeAndClearBypass_();
  gui.forgetEditorWindow(this);
  releasePlugin_(taken);
}

// Does its work on the calling thread in every case and posts nothing, which the destructor
// depends on, since the holder is gone once it returns. The window is closed and destroyed only on
// the UI thread with the runtime up; otherwise the manager is told to forget it.
void PluginFactory::shutdownPlugin() {
  renewSnapshotApplyToken_();
  const bool onUiWithRuntime = IsRuntimePublished() && IsUiThread();
  PluginGuiManager& gui = PluginGuiManager::instance();
  std::shared_ptr<IPlugin> taken = takeAndClearBypass_();
  if (taken) {
    if (onUiWithRuntime) {
      gui.closeEditorRetained(this, taken);
      gui.destroyEditorWindow(this);
    } else {
      gui.forgetEditorWindow(this);
    }
    releasePlugin_(taken);
  } else if (onUiWithRuntime) {
    gui.destroyEditorWindow(this);
  } else {
    gui.forgetEditorWindow(this);
  }
}

int32_t PluginFactory::snapshotApplyState() const {
  std::shared_ptr<std::atomic<int32_t>> token;
  {
    std::lock_guard<PiMutex> lock(mutex_);
    // The pointer is copied under the lock because a renewal may replace it at the same time; the
    // value is atomic and can be read afterwards.
    token = snapshotApplyToken_;
  }
  return token ? token->load(std::memory_order_acquire) : kTokenFailed;
}

void PluginFactory::renewSnapshotApplyToken_() {
  {
    // A token no restore has claimed is as good as a fresh one: keeping it spares the core
    // thread's slot edits an allocation and a free. A restore that claims it after all finds
    // its plug-in gone from the slot and fails it (RunDeferredSnapshotApplyJob).
    std::lock_guard<PiMutex> lock(mutex_);
    if (snapshotApplyToken_ && snapshotApplyToken_->load(std::memory_order_acquire) == kTokenIdle) return;
  }
  // A new object is installed instead of setting the old one back to 0. A restore still running
  // keeps its own token, so its late result cannot be taken for that of the new content. The
  // allocation stays outside the lock.
  auto fresh = std::make_shared<std::atomic<int32_t>>(kTokenIdle);
  std::shared_ptr<std::atomic<int32_t>> previous;
  {
    std::lock_guard<PiMutex> lock(mutex_);
    previous = std::exchange(snapshotApplyToken_, std::move(fresh));
  }
  if (previous) previous->store(kTokenFailed, std::memory_order_release);
}

bool PluginFactory::beginDeferredSnapshotApply(const std::string& snapshotPath) {
  if (snapshotPath.empty() || IsAppShuttingDown()) return false;
  std::shared_ptr<IPlugin> plugin;
  std::shared_ptr<std::atomic<int32_t>> token;
  {
    std::lock_guard<PiMutex> lock(mutex_);
    plugin = plugin_;
    token = snapshotApplyToken_;
  }
  if (!plugin || !token) return false;
  int32_t expected = kTokenIdle;
  // Only one caller moves a token from 0 to 1. A second call, or one made after the restore has
  // ended, returns false until the token is renewed.
  if (!token->compare_exchange_strong(expected, kTokenRunning, std::memory_order_acq_rel)) {
    return false;
  }
  DeferredSnapshotApplyJob job;
  job.plugin = std::move(plugin);
  job.snapshotPath = snapshotPath;
  job.token = token;
  job.trackId = trackId();
  job.factory = this;
  const PluginSessionAccess& access = GetPluginSessionAccess();
  // Without this accessor the generation stays 0, which RunDeferredSnapshotApplyJob treats as a
  // stale target.
  if (access.currentSessionGeneration) job.sessionGeneration = access.currentSessionGeneration();

  if (IsUiThread()) {
    RunDeferredSnapshotApplyJob(job);
    // True tells that the job was run, not that it succeeded; the outcome is in the token.
    return true;
  }
  if (IsRuntimePublished()) {
    // The token object is shared with the job; if the task is dropped unrun, nothing else
    // would ever finish it, so the task's own copy marks it failed when it goes away unrun.
    struct Unfinished {
      std::shared_ptr<std::atomic<int32_t>> token;
      ~Unfinished() {
        int32_t running = kTokenRunning;
        token->compare_exchange_strong(running, kTokenFailed, std::memory_order_acq_rel);
      }
    };
    auto unfinished = std::make_shared<Unfinished>();
    unfinished->token = token;
    PostToUi([state = dispatchState_, unfinished, job]() {
      PluginFactoryCallbackGuard guard(state);
      if (!guard.active() || IsAppShuttingDown()) {
        job.token->store(kTokenFailed, std::memory_order_release);
        return;
      }
      // A renewal while the task was queued has already set this token to 3, and the job is then
      // skipped.
      if (job.token->load(std::memory_order_acquire) == kTokenRunning) {
        RunDeferredSnapshotApplyJob(job);
      }
    });
    return true;
  }
  token->store(kTokenFailed, std::memory_order_release);
  return false;
}

void PluginFactory::RunDeferredSnapshotApplyJob(const DeferredSnapshotApplyJob& job) {
  if (!job.token || job.token->load(std::memory_order_acquire) != kTokenRunning) return;
  if (IsAppShuttingDown() || !IsRuntimePublished()) {
    TW_LOG_AS("operator ()", 2, 2)
        << "[DIAG] DeferredSnapshotApply aborted: shutdown trackId=" << job.trackId
        << " snapshot=" << job.snapshotPath << '\n';
    job.token->store(kTokenFailed, std::memory_order_release);
    return;
  }
  bool current = false;
  // Before the state is loaded, the session generation must be unchanged and the same plug-in must
  // still sit in the same holder on the same track. The initial track id of -1, kept by a holder
  // that was given no owner, is turned away here.
  if (job.plugin && job.factory != nullptr && job.sessionGeneration != 0 &&
      (job.trackId == -2 || job.trackId >= 0)) {
    const PluginSessionAccess& access = GetPluginSessionAccess();
    current = access.currentSessionGeneration && access.slotHolds &&
              access.currentSessionGeneration() == job.sessionGeneration &&
              access.slotHolds(job.trackId, job.factory, job.plugin.get());
  }
  if (!current) {
    TW_LOG_AS("operator ()", 2, 2)
        << "[DIAG] DeferredSnapshotApply aborted: stale target trackId=" << job.trackId
        << " snapshot=" << job.snapshotPath << '\n';
    job.token->store(kTokenFailed, std::memory_order_release);
    return;
  }
  try {
    job.plugin->LoadChunk(job.snapshotPath.c_str());
  } catch (...) {
    TW_LOG_AS("operator ()", 1, 1) << "[DIAG] DeferredSnapshotApply failed: exception trackId=" << job.trackId
                                   << " message=" << CurrentExceptionMessage() << '\n';
    job.token->store(kTokenFailed, std::memory_order_release);
    return;
  }
  int32_t running = kTokenRunning;
  // If the token was renewed while LoadChunk ran, it already reads 3; the exchange expects 1, so
  // the cancelled restore does not turn into a finished one.
  job.token->compare_exchange_strong(running, kTokenDone, std::memory_order_acq_rel);
}

void PluginFactory::Show() {
  TW_LOG(3, 1) << "PluginFactory::Show() START\n";
  if (IsUiThread()) {
    if (std::shared_ptr<IPlugin> p = getPlugin()) {
      PluginGuiManager::instance().openEditor(p.get());
      TW_LOG(3, 1) << "PluginFactory::Show() END\n";
    } else {
      TW_LOG(3, 1) << "PluginFactory::Show(): ERROR no plugin loaded\n";
    }
    return;
  }
  if (IsRuntimePublished()) {
    // The task looks the plug-in up again, so it opens the editor of whatever the slot holds when
    // it runs.
    PostToUi([this, state = dispatchState_]() {
      PluginFactoryCallbackGuard guard(state);
      if (guard.active()) Show();
    });
  }
}

void PluginFactory::Hide() {
  if (IsUiThread()) {
    std::shared_ptr<IPlugin> p = getPlugin();
    PluginGuiManager::instance().closeEditor(p.get());
    return;
  }
  // A holder without a window shows no editor: nothing to post (the core thread ejects so).
  if (IsRuntimePublished() && PluginGuiManager::instance().hasEditorWindow(this)) {
    std::shared_ptr<IPlugin> p = getPlugin();
    // The task carries the plug-in and not the holder, so it needs no guard, and it closes the
    // editor of the plug-in present at the call even if the slot has changed since.
    PostToUi([p]() { PluginGuiManager::instance().closeEditor(p.get()); });
  }
}

void PluginFactory::closeEditorForMove() {
  if (IsUiThread() || !IsRuntimePublished()) return;
  // A holder without a window shows no editor: the core thread's moves post nothing then.
  if (!PluginGuiManager::instance().hasEditorWindow(this)) return;
  // Taken at the call, so the task still has the plug-in after a move has emptied this slot.
  std::shared_ptr<IPlugin> p = getPlugin();
  if (!p) return;
  PostToUi([holder = this, p]() { PluginGuiManager::instance().closeEditorRetained(holder, p); });
}

void PluginFactory::destroyEditorWindow() {
  PluginGuiManager::instance().destroyEditorWindow(this);
}

bool PluginFactory::isEditorOpen() { return PluginGuiManager::instance().isEditorOpen(this); }

void PluginFactory::layoutEditorWindow() {
  PluginGuiManager& gui = PluginGuiManager::instance();
  if (gui.hasEditorWindow(this)) gui.layoutEditorWindow(this);
}

void PluginFactory::resizeEditorWindow(int width, int height) {
  PluginGuiManager& gui = PluginGuiManager::instance();
  // A request such as 0 by 300 is ignored, as is one for a holder without a window.
  if (gui.hasEditorWindow(this) && width > 0 && height > 0) {
    gui.resizeEditorWindow(this, width, height);
  }
}

}  // namespace tw

#undef TW_LOG_AS
