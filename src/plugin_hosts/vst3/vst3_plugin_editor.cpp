// The editor view of `Vst3Plugin`, embedded as an X11 child of the editor host window's panel.
#include <cstdint>
#include <memory>

#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "runtime/ui_dispatch.h"
#include "platform/editor_parent_window.h"
#include "plugin_hosts/editor_window_id.h"
#include "plugin_hosts/plugin_slot_calls.h"
#include "plugin_hosts/vst3/vst3_host_callbacks.h"
#include "plugin_hosts/vst3/vst3_plugin.h"

namespace tw {

using namespace vst3;

namespace {

// The checks run in this order so that the platform is only asked about a record that is valid and
// has a window.
bool Usable(const EditorHostRecord& record) {
  return record.valid == 1 && record.window && platform::EditorParentIsUsable(WindowId(record));
}

// Holds the flag up for one editor call, early returns and exceptions included. A block that finds
// it set backs out. The flag is not a count: the first scope to end lowers it, even inside another
// one.
struct MainCallScope {
  std::atomic<bool>& flag;
  explicit MainCallScope(std::atomic<bool>& f) : flag(f) { flag.store(true, std::memory_order_seq_cst); }
  ~MainCallScope() { flag.store(false, std::memory_order_seq_cst); }
};

}  // namespace

// The task's copy of the shared pointer keeps the plug-in alive until it has run. Returns false,
// posting nothing, when the slot no longer holds this object; true means queued, not yet done.
// `call` is a plain function pointer, so its lambdas capture nothing and pass values through `a`
// and `b`.
bool Vst3Plugin::postSelfToUi_(void (*call)(Vst3Plugin&, int, int), int a, int b) {
  std::shared_ptr<IPlugin> held = SlotHeldPlugin(*this);
  if (held.get() != this) return false;
  PostToUi([held, call, a, b] { call(static_cast<Vst3Plugin&>(*held), a, b); });
  return true;
}

void Vst3Plugin::Show() {
  TW_LOG(3, 1) << "Vst3Plugin::Show() - INICIO\n";
  if (!IsUiThread()) {
    postSelfToUi_([](Vst3Plugin& p, int, int) { p.Show(); }, 0, 0);
    return;
  }
  if (closing.load(std::memory_order_acquire)) return;
  MainCallScope scope(mainThreadCallActive);
  int parentWidth = 0, parentHeight = 0;
  if (editorHost.valid != 1 || !editorHost.window ||
      !platform::EditorParentMakeViewParent(WindowId(editorHost), parentWidth, parentHeight)) {
    TW_LOG(1, 1) << "[DIAG] PluginUiShowError scope=vst3 code=invalid_editor_parent\n";
    return;
  }
  if (viewAttached && view) {
    TW_LOG(3, 1) << "Show(): ya está mostrándose, ignorando.\n";
    return;
  }
  // A component may implement the controller interface itself, so it is asked when no separate
  // controller was set.
  if (!controller) controller = QueryAs<IEditController>(component.get(), kIEditControllerIid);
  if (!controller) {
    TW_LOG(1, 1) << "[DIAG] PluginUiShowError scope=vst3 code=no_controller\n";
    return;
  }
  // Clears what is left of a view that never got attached, so the new view and frame start from
  // null members.
  if (view || plugFrame || viewAttached) detachAndReleaseEditorViewOnUiThread_();
  IPlugView* created = nullptr;
  try {
    created = controller->createView("editor");
    if (!created) created = controller->createView("editor");
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] PluginUiException scope=vst3 call=createView message="
                 << CurrentExceptionMessage() << '\n';
    created = nullptr;
  }
  if (!created) {
    TW_LOG(1, 1) << "[DIAG] PluginUiShowError scope=vst3 code=create_view_failed\n";
    return;
  }
  // createView hands over a reference, which `adopt` takes without adding another.
  view = IPtr<IPlugView>::adopt(created);
  // The frame is set before `attached`, since a plug-in may ask for a resize while it is being
  // attached.
  if (!plugFrame) plugFrame = new HostPlugFrame(this);
  tresult r;
  try {
    r = view->setFrame(plugFrame);
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] PluginUiException scope=vst3 call=setFrame message="
                 << CurrentExceptionMessage() << '\n';
    // Any value other than kResultOk sends a throwing call down the same failure path as a refused
    // one.
    r = 1;
  }
  TW_LOG(3, 1) << "Show(): setFrame -> 0x" << std::hex << r << std::dec << '\n';
  if (r != kResultOk) {
    TW_LOG(1, 1) << "[DIAG] PluginUiShowError scope=vst3 code=set_frame_failed\n";
    detachAndReleaseEditorViewOnUiThread_();
    return;
  }
  try {
    r = view->attached(editorHost.window, kPlatformTypeX11EmbedWindowID);
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] PluginUiException scope=vst3 call=attached message="
                 << CurrentExceptionMessage() << '\n';
    r = 1;
  }
  TW_LOG(3, 1) << "Show(): attached -> 0x" << std::hex << r << std::dec << '\n';
  if (r != kResultOk) {
    TW_LOG(1, 1) << "[DIAG] PluginUiShowError scope=vst3 code=attach_failed\n";
    detachAndReleaseEditorViewOnUiThread_();
    return;
  }
  // Set only after `attached` succeeded, so the failure paths above release the view without
  // calling `removed` on it.
  viewAttached = true;
  editorShown_.store(true, std::memory_order_release);
  platform::EditorParentShowAndFocus(WindowId(editorHost), true);

  int width = 0, height = 0;
  try {
    ViewRect rect{};
    if (view->getSize(&rect) == kResultOk) {
      width = rect.right - rect.left;
      height = rect.bottom - rect.top;
    }
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] PluginUiException scope=vst3 call=getSize message="
                 << CurrentExceptionMessage() << '\n';
    width = height = 0;
  }
  // A view whose size call failed, threw or gave an empty rectangle takes the parent's size. A
  // rectangle from 10,20 to 810,620 gives 800 by 600 and skips this.
  if ((width <= 0 || height <= 0) && parentWidth > 0 && parentHeight > 0) {
    width = parentWidth;
    height = parentHeight;
  }
  if (width >= 1 && height >= 1) {
    SlotResizeEditorWindow(*this, width, height);
    SlotLayoutEditorWindow(*this);
  }
  // Content scaling is optional: a view without the interface is left alone, and an exception is
  // logged while the editor stays open.
  try {
    if (auto scale = QueryAs<IPlugViewContentScaleSupport>(view.get(),
                                                           kIPlugViewContentScaleSupportIid)) {
      const double dpi = platform::EditorParentDpiScale(WindowId(editorHost));
      scale->setContentScaleFactor(dpi > 0.0 ? static_cast<float>(dpi) : 1.0f);
    }
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] PluginUiShowWarning scope=vst3 stage=content_scale message="
                 << CurrentExceptionMessage() << '\n';
  }
  platform::EditorParentRedraw(WindowId(editorHost));
  TW_LOG(3, 1) << "Vst3Plugin::Show() - FINALIZADO\n";
}

void Vst3Plugin::UpdateWindowSize(int width, int height) {
  if (!IsUiThread()) {
    postSelfToUi_([](Vst3Plugin& p, int w, int h) { p.UpdateWindowSize(w, h); }, width, height);
    return;
  }
  if (closing.load(std::memory_order_acquire) || !view || !viewAttached || width <= 0 ||
      height <= 0 || !Usable(editorHost)) {
    return;
  }
  MainCallScope scope(mainThreadCallActive);
  int pending = resizeEchoesPending.load(std::memory_order_acquire);
  bool echo = false;
  // Uses up one pending echo, if there is one. A failed exchange reloads `pending`, so the loop
  // ends at zero and never takes the count below it.
  while (pending > 0) {
    if (resizeEchoesPending.compare_exchange_weak(pending, pending - 1)) {
      echo = true;
      break;
    }
  }
  // An echo or a change of at most 2 pixels skips `onSize` but still fits the children. The stored
  // size moves only here, so small steps add up: from 800 wide, 802 is skipped and 803 goes
  // through.
  if (!echo && (std::abs(width - lastViewWidth) > 2 || std::abs(height - lastViewHeight) > 2)) {
    lastViewWidth = width;
    lastViewHeight = height;
    try {
      ViewRect rect{0, 0, width, height};
      view->onSize(&rect);
    } catch (...) {
      TW_LOG(3, 1) << "Vst3Plugin::UpdateWindowSize(): exception in plugView->onSize()\n";
      return;
    }
  }
  platform::EditorParentFitChildren(WindowId(editorHost), width, height, true);
}

void Vst3Plugin::Hide() {
  if (!IsUiThread()) {
    postSelfToUi_([](Vst3Plugin& p, int, int) { p.Hide(); }, 0, 0);
    return;
  }
  MainCallScope scope(mainThreadCallActive);
  if (viewAttached || view || plugFrame) {
    detachAndReleaseEditorViewOnUiThread_();
  } else {
    editorShown_.store(false, std::memory_order_release);
  }
}

// Output parameters are passed on before the visibility test, so the controller gets them with the
// editor hidden too.
void Vst3Plugin::OnEditorIdle() {
  if (IsUiThread()) applyOutputParameterChanges();
  if (!isEditorShown()) return;
  if (!IsUiThread()) {
    postSelfToUi_([](Vst3Plugin& p, int, int) { p.OnEditorIdle(); }, 0, 0);
    return;
  }
  if (view && Usable(editorHost)) platform::EditorParentRedraw(WindowId(editorHost));
}

// Each plug-in call has its own try block, so one that throws cannot keep the rest from being
// released. The view lets go of the frame before the frame is released.
void Vst3Plugin::detachAndReleaseEditorViewOnUiThread_() {
  if (view) {
    if (viewAttached) {
      try {
        view->removed();
      } catch (...) {
        TW_LOG(3, 1) << "Vst3Plugin editor removed() threw during detach\n";
      }
    }
    try {
      view->setFrame(nullptr);
    } catch (...) {
      TW_LOG(3, 1) << "Vst3Plugin editor setFrame(nullptr) threw during detach\n";
    }
    view.reset();
  }
  viewAttached = false;
  editorShown_.store(false, std::memory_order_release);
  if (plugFrame) {
    // The view's file descriptors and timers leave the UI loop with the view.
    plugFrame->removeAllSources();
    // The frame is cut off from this object first, because `release` gives up only our reference
    // and another holder could keep it alive.
    plugFrame->detachOwner();
    plugFrame->release();
    plugFrame = nullptr;
  }
  // With zeros stored, the next view's first size of more than 2 pixels reaches `onSize`, unless
  // it is an echo.
  lastViewWidth = lastViewHeight = 0;
}

}  // namespace tw
