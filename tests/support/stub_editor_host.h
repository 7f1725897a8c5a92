#pragma once
// An editor window with nothing on screen: attaching a plug-in makes it the resize target,
// showing and hiding remember the state and report it to the visibility callback, and destroying
// calls the close callback once and deletes the window. Every other request is accepted and
// ignored. Test fakes derive from it to count or list the windows alive.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "plugins/plugin_editor_host.h"

namespace tw::test {

class StubEditorHost : public IPluginEditorHost {
 public:
  // `clientSide` is the width and the height getClientSize reports.
  explicit StubEditorHost(int clientSide) : clientSide_(clientSide) {}

  bool isOwnerCurrent() override { return true; }
  void setTitle(const std::string&) override {}
  void attachPlugin(IPlugin* p) override {
    resize_->target.store(p);
    resize_->generation.fetch_add(1);
  }
  void setAllowResize(bool) override {}
  void setVisible(bool show) override {
    visible = show;
    if (onVisible_) onVisible_(show);
  }
  void setSuppressed(bool) override {}
  void bringToTopNoActivate() override {}
  void activate() override {}
  void moveTo(int, int) override {}
  void refreshPanelStyle() override {}
  EditorHostRecord getEditorHostRecord() override { return EditorHostRecord{1, this}; }
  std::shared_ptr<PluginEditorDeferredResizeState> getDeferredResizeState() override { return resize_; }
  void getClientSize(int& w, int& h) override { w = h = clientSide_; }
  void setClientSize(int, int) override {}
  void resendSize() override {}
  void layoutPanel() override {}
  void destroy() override {
    auto closed = std::move(onClosed_);
    if (closed) closed();
    delete this;
  }
  void setVisibilityCallback(std::function<void(bool)> cb) override { onVisible_ = std::move(cb); }
  void setCloseCallback(std::function<void()> cb) override { onClosed_ = std::move(cb); }

  // The last visibility asked for (UI thread).
  bool visible = false;

 private:
  const int clientSide_;
  std::shared_ptr<PluginEditorDeferredResizeState> resize_ = std::make_shared<PluginEditorDeferredResizeState>();
  std::function<void(bool)> onVisible_;
  std::function<void()> onClosed_;
};

}  // namespace tw::test
