// A VST2 editor shown through the real editor manager in the GTK editor host window under a
// display: the editor opens on the panel's X11 window and gets its idle from the window's timer
// while open and none after it closed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ui/editor_window_fixture.h"
#include "plugins/plugin_gui_manager.h"
#include "plugin_hosts/vst2/vst2_plugin.h"
#include "support/vst2_fake_plugin/fake_vst2_control.h"
#include "support/vst2_test_paths.h"

namespace tw {
namespace {

class Vst2EditorWindowTest : public test::EditorWindowFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startEditorUi("VST2 editor test"));
    fake_ = dlopen(test::Vst2FakePluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(fake_, nullptr);
    control_ = reinterpret_cast<TwFakeVst2Control* (*)()>(dlsym(fake_, "TwFakeVst2ControlBlock"))();
    reinterpret_cast<void (*)()>(dlsym(fake_, "TwFakeVst2Reset"))();
  }
  void TearDown() override {
    EditorWindowFixture::TearDown();
    if (fake_) dlclose(fake_);
  }
  Vst2Plugin* load(const std::string& path) {
    auto plugin = std::make_shared<Vst2Plugin>(&holder_, path, EditorHostRecord{}, 48000, 64, 0);
    EXPECT_TRUE(plugin->isLoaded());
    Vst2Plugin* raw = plugin.get();
    holder_.adoptPlugin(std::move(plugin));
    return raw;
  }

  void* fake_ = nullptr;
  TwFakeVst2Control* control_ = nullptr;
};

TEST_F(Vst2EditorWindowTest, TheEditorOpensOnThePanelAndIdlesOnlyWhileOpen) {
  Vst2Plugin* plugin = load(test::Vst2FakePluginPath());
  ASSERT_NO_FATAL_FAILURE(openEditor(plugin));
  const EditorHostRecord record = plugin->getEditorHostRecord();
  ASSERT_EQ(record.valid, 1);
  EXPECT_EQ(control_->editOpenWindow.load(), reinterpret_cast<intptr_t>(record.window));
  const int before = control_->editIdleCalls.load();
  EXPECT_TRUE(PumpUntil([&] { return control_->editIdleCalls.load() > before; }))
      << "the window's 33 ms idle reaches the editor";

  PluginGuiManager::instance().closeEditor(plugin);
  Pump(20);
  EXPECT_FALSE(plugin->isEditorShown());
  EXPECT_EQ(control_->editOpenWindow.load(), 0);
  const int after = control_->editIdleCalls.load();
  Pump(150);
  EXPECT_EQ(control_->editIdleCalls.load(), after);
}

}  // namespace
}  // namespace tw
