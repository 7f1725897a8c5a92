/*
 * Turns calls made by a hosted plug-in into host actions. A parameter edit runs through begin,
 * perform and end: begin records the starting value, perform forwards each new value to the owner
 * and marks the song edited, and end posts one edit spanning the gesture. View requests go to the
 * slot's editor window or become GLib sources. The hooks are fetched anew for each edit call, and
 * an owner pointer cleared by detachOwner turns later calls into no-ops or errors.
 */
#include "plugin_hosts/vst3/vst3_host_callbacks.h"

#include <algorithm>
#include <cmath>

#include "runtime/log.h"
#include "platform/glib_sources.h"
#include "plugin_hosts/plugin_slot_calls.h"
#include "plugin_hosts/vst3/vst3_edit_hooks.h"
#include "plugin_hosts/vst3/vst3_plugin.h"

namespace tw {

using namespace vst3;

// ---- HostComponentHandler ----

tresult HostComponentHandler::queryInterface(const TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  if (kIComponentHandlerIid.matches(iid)) {
    addRef();
    *obj = static_cast<IComponentHandler*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

uint32_t HostComponentHandler::release() {
  const uint32_t left = refCount_.fetch_sub(1) - 1;
  // fetch_sub yields the count before the decrement, so just one caller sees 0 here. `left` is a
  // local, which keeps the return valid after the object is gone.
  if (left == 0) delete this;
  return left;
}

tresult HostComponentHandler::beginEdit(ParamID id) {
  Vst3Plugin* owner = owner_.load(std::memory_order_acquire);
  if (!owner || !owner->controllerForCallbacks()) return kResultOk;
  // A second begin for an open id keeps the first start value, so the posted edit still spans the
  // whole gesture.
  for (const auto& g : gestures_) {
    if (g.active && g.id == id) return kResultOk;
  }
  // Takes the first free slot. With all 32 in use the gesture goes unrecorded: performEdit still
  // forwards its values, but endEdit finds nothing to post.
  for (auto& g : gestures_) {
    if (g.active) continue;
    // Read before any performEdit of this gesture, as this is the begin value of the posted edit.
    // Clamping leaves a NaN as it is, which is why endEdit tests isfinite.
    const double v = std::clamp(owner->controllerForCallbacks()->getParamNormalized(id), 0.0, 1.0);
    g = {id, v, v, true, false};
    break;
  }
  return kResultOk;
}

tresult HostComponentHandler::performEdit(ParamID id, ParamValue valueNormalized) {
  const double value = std::clamp(valueNormalized, 0.0, 1.0);
  Vst3Plugin* owner = owner_.load(std::memory_order_acquire);
  if (!owner) return kResultOk;
  // Forwarded before the hooks are consulted and whether or not a gesture is open, so the owner
  // gets the value even during a restore.
  owner->pushParameterChange_(id, value);
  for (auto& g : gestures_) {
    if (g.active && g.id == id) {
      g.currentValue = value;
      g.changed = true;
      break;
    }
  }
  const Vst3EditHooks& hooks = GetVst3EditHooks();
  // Values a plug-in reports while plug-ins are still loading must not mark the song edited.
  if (hooks.pendingPluginLoadCount && hooks.pendingPluginLoadCount() > 0) return kResultOk;
  if (hooks.markSongEdited) hooks.markSongEdited();
  return kResultOk;
}

tresult HostComponentHandler::endEdit(ParamID id) {
  ParameterEditGesture* gesture = nullptr;
  for (auto& g : gestures_) {
    if (g.active && g.id == id) {
      gesture = &g;
      break;
    }
  }
  if (!gesture) return kResultOk;
  Vst3Plugin* owner = owner_.load(std::memory_order_acquire);
  const Vst3EditHooks& hooks = GetVst3EditHooks();
  const bool restoring = hooks.pendingPluginLoadCount && hooks.pendingPluginLoadCount() > 0;
  // Posts only a real change: a gesture going from 0.5 to 0.8 and back to 0.5 has `changed` set,
  // yet its difference of 0 is below the threshold and nothing is posted.
  if (owner && !owner->isApplyingHostParameter() && !restoring && gesture->changed &&
      std::isfinite(gesture->startValue) &&
      std::fabs(gesture->currentValue - gesture->startValue) > 1e-7 && hooks.postParameterEdit) {
    Vst3ParameterEditPost post;
    post.plugin = owner;
    post.sessionGeneration = owner->sessionGenerationStamp.load(std::memory_order_acquire);
    post.parameterId = id;
    post.beginValue = gesture->startValue;
    post.endValue = gesture->currentValue;
    hooks.postParameterEdit(post);
  }
  // Frees the slot whether or not an edit was posted; otherwise skipped gestures would use up the
  // table.
  gesture->active = false;
  return kResultOk;
}

tresult HostComponentHandler::restartComponent(int32_t flags) {
  Vst3Plugin* owner = owner_.load(std::memory_order_acquire);
  if (!owner) return kResultOk;
  owner->noteRestartRequest(flags);
  return kResultOk;
}

// ---- HostPlugFrame ----

HostPlugFrame::~HostPlugFrame() { removeAllSources(); }

tresult HostPlugFrame::queryInterface(const TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  // Both bases derive from FUnknown, so the plain FUnknown request is settled on the IPlugFrame
  // side and gives the same pointer each time.
  if (kIPlugFrameIid.matches(iid) || kFUnknownIid.matches(iid)) {
    addRef();
    *obj = static_cast<IPlugFrame*>(this);
    return kResultOk;
  }
  if (kIRunLoopIid.matches(iid)) {
    addRef();
    *obj = static_cast<IRunLoop*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

uint32_t HostPlugFrame::release() {
  const uint32_t left = refCount_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

tresult HostPlugFrame::resizeView(IPlugView*, ViewRect* newSize) {
  if (!owner_ || !newSize) return kInvalidArgument;
  const int width = newSize->right - newSize->left;
  const int height = newSize->bottom - newSize->top;
  TW_LOG(3, 1) << "HostPlugFrame::resizeView request " << width << 'x' << height << '\n';
  if (!owner_->getOwner()) return kResultFalse;
  // Counted before the slot is called, so an echo arriving during the resize already finds its
  // count.
  owner_->resizeEchoesPending.fetch_add(1, std::memory_order_acq_rel);
  SlotResizeEditorWindow(*owner_, width, height);
  return kResultOk;
}

tresult HostPlugFrame::registerEventHandler(IEventHandler* handler, FileDescriptor fd) {
  if (!handler || fd < 0) return kInvalidArgument;
  // The callback captures the bare pointer; this reference keeps the handler alive until the
  // source is removed.
  handler->addRef();
  const unsigned id = platform::AddFdWatch(fd, [handler, fd] { handler->onFDIsSet(fd); });
  sources_.push_back({handler, id, false});
  return kResultOk;
}

// Drops every descriptor registered for the handler, not just the first. The source goes before
// the reference, so no callback can be left pointing at a released handler.
tresult HostPlugFrame::unregisterEventHandler(IEventHandler* handler) {
  bool found = false;
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (!it->timer && it->handler == handler) {
      platform::RemoveGlibSource(it->id);
      it->handler->release();
      it = sources_.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  return found ? kResultOk : kInvalidArgument;
}

tresult HostPlugFrame::registerTimer(ITimerHandler* handler, TimerInterval ms) {
  if (!handler || ms == 0) return kInvalidArgument;
  handler->addRef();
  const unsigned id = platform::AddRepeatingTimer(ms, [handler] { handler->onTimer(); });
  sources_.push_back({handler, id, true});
  return kResultOk;
}

tresult HostPlugFrame::unregisterTimer(ITimerHandler* handler) {
  bool found = false;
  for (auto it = sources_.begin(); it != sources_.end();) {
    // Descriptors and timers share one list; the flag keeps this call from removing a descriptor
    // watch.
    if (it->timer && it->handler == handler) {
      platform::RemoveGlibSource(it->id);
      it->handler->release();
      it = sources_.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  return found ? kResultOk : kInvalidArgument;
}

void HostPlugFrame::removeAllSources() {
  std::vector<Source> taken;
  // Emptying the member first means a handler that unregisters itself from within release finds no
  // entry, instead of altering the list being walked. A second call, such as the destructor's, has
  // nothing to do.
  taken.swap(sources_);
  for (auto& s : taken) {
    platform::RemoveGlibSource(s.id);
    s.handler->release();
  }
}

}  // namespace tw
