// The editor of `Vst2Plugin`, opened as an X11 child of the editor host window's panel: the
// panel's window id is the pointer handed to effEditOpen.
#include <cstdint>
#include <memory>

#include "runtime/log.h"
#include "runtime/ui_dispatch.h"
#include "platform/editor_parent_window.h"
#include "plugin_hosts/editor_window_id.h"
#include "plugin_hosts/plugin_slot_calls.h"
#include "plugin_hosts/vst2/vst2_plugin.h"

namespace tw {

using namespace vst2;

// A call from another thread posts itself to the UI thread and returns at once, so the editor may
// still be closed when the caller goes on. The posted call runs the whole method again, including
// the checks for a loaded effect and an owner.
void Vst2Plugin::Show() {
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  if (!effect || !effect->dispatcher || !getOwner()) return;
  if (!(effect->flags & effFlagsHasEditor)) {
    TW_LOG(3, 1) << "Vst2Plugin::Show() - Plugin reports no editor; skipping effEditOpen\n";
    clearEditorFlags_();
    busy_.store(false, std::memory_order_seq_cst);
    return;
  }
  if (isEditorShown()) return;
  if (!IsUiThread()) {
    postSelfToUi_([](Vst2Plugin& p, int, int) { p.Show(); }, 0, 0);
    return;
  }
  if (editorOpened_) {
    TW_LOG(3, 1) << "Vst2Plugin::Show() - clearing stale editor flags before reopen\n";
    clearEditorFlags_();
  }
  // While busy_ is up, processChunk returns its inputs unprocessed, so both exits below have to
  // lower it or the slot would stay bypassed.
  raiseBusyAndWait_();
  const EditorHostRecord host = getEditorHostRecord();
  int width = 0, height = 0;
  if (host.valid != 1 || !host.window ||
      !platform::EditorParentMakeViewParent(WindowId(host), width, height)) {
    busy_.store(false, std::memory_order_seq_cst);
    return;
  }
  TW_LOG(3, 1) << "Vst2Plugin::Show() calling effEditOpen\n";
  dispatcher(effEditOpen, 0, 0, host.window, 0.0f);
  editorOpened_ = true;
  editorShown_.store(true, std::memory_order_release);
  busy_.store(false, std::memory_order_seq_cst);
  // Comes after the shown flag is set, because UpdateWindowSize does nothing while isEditorShown()
  // is false.
  if (width > 0 && height > 0) UpdateWindowSize(width, height);
  dispatcher(effEditIdle, 0, 0, nullptr, 0.0f);
}

// Without a loaded effect there is nothing to dispatch to, so only the flags are reset.
// effEditClose is sent only if effEditOpen went out before, which editorOpened_ records.
void Vst2Plugin::Hide() {
  if (!IsUiThread()) {
    postSelfToUi_([](Vst2Plugin& p, int, int) { p.Hide(); }, 0, 0);
    return;
  }
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  if (!isLoaded() || !effect || !effect->dispatcher) {
    clearEditorFlags_();
    busy_.store(false, std::memory_order_seq_cst);
  } else if (editorOpened_) {
    raiseBusyAndWait_();
    dispatcher(effEditClose, 0, 0, nullptr, 0.0f);
    busy_.store(false, std::memory_order_seq_cst);
    clearEditorFlags_();
  }
  // Also reached when no editor was open, so the record of the host window is dropped either way.
  setEditorHostRecord(EditorHostRecord{});
}

void Vst2Plugin::UpdateWindowSize(int width, int height) {
  // The editor manager sizes the window the panel belongs to (sizes below 1, or within 2
  // pixels of the current one, change nothing there).
  if (isEditorShown()) SlotResizeEditorWindow(*this, width, height);
}

// The posted call repeats these checks on the UI thread, so an editor hidden in between gets no
// idle call.
void Vst2Plugin::OnEditorIdle() {
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  if (!effect || !effect->dispatcher || !(effect->flags & effFlagsHasEditor) || !isEditorShown() ||
      busy_.load(std::memory_order_seq_cst)) {
    return;
  }
  if (!IsUiThread()) {
    postSelfToUi_([](Vst2Plugin& p, int, int) { p.OnEditorIdle(); }, 0, 0);
    return;
  }
  dispatcher(effEditIdle, 0, 0, nullptr, 0.0f);
}

bool Vst2Plugin::isEditorOpen() {
  return isEditorShown() && SlotEditorOpen(*this);
}

}  // namespace tw
