#pragma once
// The objects through which a hosted VST3 plug-in talks back: `HostComponentHandler` (the
// controller's component handler: parameter edits from the plug-in's own editor, latency
// changes) and `HostPlugFrame` (the view's frame: resize requests, and the Linux run loop on
// which the view registers its file descriptors and timers). Both are reference counted.
#include <atomic>
#include <cstdint>
#include <vector>

#include "plugin_hosts/vst3/vst3_abi.h"

namespace tw {

class Vst3Plugin;

struct ParameterEditGesture {
  uint32_t id = 0;
  double startValue = 0.0;
  double currentValue = 0.0;
  bool active = false;
  bool changed = false;
};

class HostComponentHandler final : public vst3::IComponentHandler {
 public:
  // Created with one reference, held by `owner`.
  explicit HostComponentHandler(Vst3Plugin* owner) : owner_(owner) {}

  vst3::tresult queryInterface(const vst3::TUID iid, void** obj) override;
  uint32_t addRef() override { return refCount_.fetch_add(1) + 1; }
  uint32_t release() override;
  // UI thread (the editor's thread); each returns kResultOk.
  vst3::tresult beginEdit(vst3::ParamID id) override;
  vst3::tresult performEdit(vst3::ParamID id, vst3::ParamValue valueNormalized) override;
  vst3::tresult endEdit(vst3::ParamID id) override;
  // Any thread; hands the flags to the owner, which applies latency and bus layout changes
  // between blocks and reads a changed MIDI controller assignment again.
  vst3::tresult restartComponent(int32_t flags) override;
  // The teardown cuts the link before dropping its reference, so a plug-in keeping the handler
  // past terminate reaches nothing.
  void detachOwner() { owner_.store(nullptr, std::memory_order_release); }

 private:
  ~HostComponentHandler() = default;
  ParameterEditGesture gestures_[32];
  std::atomic<Vst3Plugin*> owner_;
  std::atomic<uint32_t> refCount_{1};
};

class HostPlugFrame final : public vst3::IPlugFrame, public vst3::IRunLoop {
 public:
  explicit HostPlugFrame(Vst3Plugin* owner) : owner_(owner) {}

  vst3::tresult queryInterface(const vst3::TUID iid, void** obj) override;
  uint32_t addRef() override { return refCount_.fetch_add(1) + 1; }
  uint32_t release() override;
  // UI thread: logs the request, counts one pending echo and asks the slot to resize its
  // editor window. kInvalidArgument without owner or rectangle, kResultFalse without slot.
  vst3::tresult resizeView(vst3::IPlugView* view, vst3::ViewRect* newSize) override;

  // The run loop: GLib sources on the UI loop, removed again by unregister or with the view.
  vst3::tresult registerEventHandler(vst3::IEventHandler* handler, vst3::FileDescriptor fd) override;
  vst3::tresult unregisterEventHandler(vst3::IEventHandler* handler) override;
  vst3::tresult registerTimer(vst3::ITimerHandler* handler, vst3::TimerInterval ms) override;
  vst3::tresult unregisterTimer(vst3::ITimerHandler* handler) override;
  // Removes every source the view registered (the view is going away). UI thread.
  void removeAllSources();
  void detachOwner() { owner_ = nullptr; }
  size_t sourceCount() const { return sources_.size(); }

 private:
  struct Source {
    vst3::FUnknown* handler;  // one reference held while registered
    unsigned id;
    bool timer;
  };
  ~HostPlugFrame();
  Vst3Plugin* owner_;
  std::atomic<uint32_t> refCount_{1};
  std::vector<Source> sources_;
};

}  // namespace tw
