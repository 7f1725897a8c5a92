// The VST3 test bundle's editor shown through the real editor manager in the GTK editor host
// window under a display: the view becomes a child of the panel's X11 window, its run-loop timer
// ticks on the UI loop while the editor is open and never after it closed, the plug-in's own
// resize is not sent back to it, the close button only hides, modal suppression hides and
// restores, and shutdown closes every window.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/runtime/runtime_context.h"
#include "app/runtime/runtime_ui_hooks.h"
#include "platform/display.h"
#include "plugins/plugin_editor_shutdown.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_gui_manager.h"
#include "plugins/vst3/vst3_plugin.h"
#include "support/scoped_env.h"
#include "support/vst3_test_bundle.h"
#include "ui/main_shell_window.h"
#include "ui/plugin_editor_host_window.h"

namespace tw {
namespace {

// Work posted to the UI thread and delayed calls run on GLib's default loop, which the test
// thread iterates: the test thread is the UI thread.
void PostOnLoop(int delayMs, std::function<void()> fn) {
  auto* call = new std::function<void()>(std::move(fn));
  auto run = [](gpointer data) -> gboolean {
    auto* f = static_cast<std::function<void()>*>(data);
    (*f)();
    return G_SOURCE_REMOVE;
  };
  auto drop = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  if (delayMs <= 0) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run, call, drop);
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delayMs), run, call, drop);
  }
}

class PluginEditorWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::InitDisplay()) << "needs a display (xvfb-run)";
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return true; };
    hooks.dispatcherPost = [](std::function<void()> fn) { PostOnLoop(0, std::move(fn)); };
    hooks.schedulerSchedule = [](int delayMs, std::function<void()> fn) { PostOnLoop(delayMs, std::move(fn)); };
    PublishRuntimeUiHooks(hooks);
    PublishRuntimeContext({nullptr, nullptr, nullptr, true, false});
    ASSERT_TRUE(EnsureMainShellFrameForStartup("Editor host test"));
    InstallGtkPluginEditorHostProvider();
    auto plugin = std::make_shared<Vst3Plugin>(&holder_, bundle_.path(), EditorHostRecord{}, 48000, 64);
    ASSERT_TRUE(plugin->isLoaded());
    plugin_ = plugin.get();
    holder_.adoptPlugin(std::move(plugin));
  }
  void TearDown() override {
    CloseAllPluginEditorWindowsForShutdown();
    holder_.shutdownPlugin();
    InstallPluginEditorHostProvider({});
    DestroyMainShellWindowForShutdown();
    Pump(20);
    ClearRuntimeContext();
    ClearRuntimeUiHooks();
  }

  static void Pump(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Pumps until `done` holds, at most about five seconds; returns whether it held.
  static bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) Pump(10);
    return done();
  }
  test::TwTestBundleControl& c() { return bundle_.control(); }
  // The toplevel editor windows GTK knows of besides the main window.
  static std::vector<GtkWidget*> EditorWindows() {
    std::vector<GtkWidget*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      auto* w = static_cast<GtkWidget*>(l->data);
      if (std::string(gtk_widget_get_name(w)) == "TarnwickPluginEditorHostWindow") out.push_back(w);
    }
    g_list_free(all);
    return out;
  }
  static std::vector<Window> Children(unsigned long window) {
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy, window, &root, &parent, &kids, &n)) {
      out.assign(kids, kids + n);
      if (kids) XFree(kids);
    }
    return out;
  }
  // What the window manager delivers when the user clicks the close button.
  static void PressCloseButton(GtkWidget* window) {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    gboolean handled = FALSE;
    g_signal_emit_by_name(window, "delete-event", event, &handled);
    gdk_event_free(event);
  }
  void open() {
    PluginGuiManager::instance().openEditor(plugin_);
    ASSERT_TRUE(PumpUntil([&] { return PluginGuiManager::instance().isEditorOpen(&holder_); }));
    ASSERT_EQ(EditorWindows().size(), 1u);
  }

  test::ScopedTempDir dir_;
  test::ScopedEnv env_{"LOCALAPPDATA", dir_.path().string()};
  test::TestBundle bundle_;
  PluginFactory holder_;
  Vst3Plugin* plugin_ = nullptr;
};

TEST_F(PluginEditorWindowTest, TheViewIsAChildOfThePanelAndItsTimerRunsOnlyWhileOpen) {
  open();
  GtkWidget* window = EditorWindows()[0];
  EXPECT_TRUE(gtk_widget_get_visible(window));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(window)), GTK_WINDOW(GetMainShellWindowHandle()));
  const EditorHostRecord record = plugin_->getEditorHostRecord();
  ASSERT_EQ(record.valid, 1);
  ASSERT_NE(c().viewWindow, 0u);
  EXPECT_EQ(Children(reinterpret_cast<uintptr_t>(record.window)), std::vector<Window>{c().viewWindow});
  EXPECT_EQ(c().contentScale, static_cast<float>(gtk_widget_get_scale_factor(window)))
      << "the view is scaled as GDK scales the window";
  const int before = c().timerTicks.load();
  Pump(120);
  EXPECT_GT(c().timerTicks.load(), before);

  PluginGuiManager::instance().closeEditor(plugin_);
  Pump(20);
  EXPECT_FALSE(plugin_->isEditorShown());
  EXPECT_FALSE(gtk_widget_get_visible(window));
  const int after = c().timerTicks.load();
  Pump(120);
  EXPECT_EQ(c().timerTicks.load(), after) << "the view's timer left the loop with the view";
  EXPECT_TRUE(PluginGuiManager::instance().hasEditorWindow(&holder_)) << "the window is kept for reuse";
}

TEST_F(PluginEditorWindowTest, ThePluginsOwnResizeIsNotSentBack) {
  open();
  Pump(100);
  const int onSize = c().onSizeCalls;
  ASSERT_EQ(bundle_.requestResize(500, 420), vst3::kResultOk);
  GtkWidget* window = EditorWindows()[0];
  ASSERT_TRUE(PumpUntil([&] {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    return w == 500 && h == 420;
  }));
  Pump(100);
  EXPECT_EQ(c().onSizeCalls, onSize);

  gtk_window_resize(GTK_WINDOW(window), 640, 480);
  ASSERT_TRUE(PumpUntil([&] { return c().onSizeCalls > onSize; })) << "a user's resize reaches the view";
  Pump(100);
  EXPECT_EQ(c().onSizeCalls, onSize + 1) << "once per size change";
  EXPECT_EQ(c().lastOnSizeWidth, 640);
}

TEST_F(PluginEditorWindowTest, TheCloseButtonHidesAndKeepsTheEntry) {
  open();
  GtkWidget* window = EditorWindows()[0];
  PressCloseButton(window);
  EXPECT_FALSE(gtk_widget_get_visible(window));
  EXPECT_FALSE(plugin_->isEditorShown());
  EXPECT_EQ(plugin_->getEditorHostRecord().valid, 0);
  EXPECT_FALSE(PluginGuiManager::instance().isEditorOpen(&holder_));
  EXPECT_TRUE(PluginGuiManager::instance().hasEditorWindow(&holder_));
  ASSERT_EQ(EditorWindows().size(), 1u);

  PluginGuiManager::instance().openEditor(plugin_);
  ASSERT_TRUE(PumpUntil([&] { return PluginGuiManager::instance().isEditorOpen(&holder_); }));
  EXPECT_EQ(EditorWindows(), std::vector<GtkWidget*>{window}) << "reopened in the same window";
  EXPECT_TRUE(plugin_->isEditorShown());
}

TEST_F(PluginEditorWindowTest, ModalSuppressionHidesAndRestores) {
  open();
  GtkWidget* window = EditorWindows()[0];
  PushPluginEditorModalSuppression();
  EXPECT_FALSE(gtk_widget_get_visible(window));
  EXPECT_TRUE(PluginGuiManager::instance().isEditorOpen(&holder_)) << "still open while hidden for the surface";
  PopPluginEditorModalSuppression();
  EXPECT_TRUE(gtk_widget_get_visible(window));
  EXPECT_TRUE(plugin_->isEditorShown());

  // Closed with its button while hidden for a surface: it stays hidden when the surface goes.
  PushPluginEditorModalSuppression();
  PressCloseButton(window);
  EXPECT_FALSE(PluginGuiManager::instance().isEditorOpen(&holder_));
  PopPluginEditorModalSuppression();
  EXPECT_FALSE(gtk_widget_get_visible(window));
  // A hidden window stays hidden through a suppression.
  PushPluginEditorModalSuppression();
  PopPluginEditorModalSuppression();
  EXPECT_FALSE(gtk_widget_get_visible(window));
}

TEST_F(PluginEditorWindowTest, ShutdownClosesEveryWindow) {
  open();
  CloseAllPluginEditorWindowsForShutdown();
  Pump(20);
  EXPECT_TRUE(EditorWindows().empty());
  EXPECT_FALSE(plugin_->isEditorShown());
  EXPECT_FALSE(PluginGuiManager::instance().hasEditorWindow(&holder_));
  const int ticks = c().timerTicks.load();
  Pump(120);
  EXPECT_EQ(c().timerTicks.load(), ticks);
}

}  // namespace
}  // namespace tw
