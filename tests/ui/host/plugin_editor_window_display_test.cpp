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

#include <memory>
#include <string>
#include <vector>

#include "ui/editor_window_fixture.h"
#include "plugins/plugin_editor_shutdown.h"
#include "plugins/plugin_gui_manager.h"
#include "plugin_hosts/vst3/vst3_plugin.h"
#include "support/vst3_test_bundle.h"
#include "ui/host/main_shell_window.h"

namespace tw {
namespace {

class PluginEditorWindowTest : public test::EditorWindowFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startEditorUi("Editor host test"));
    auto plugin = std::make_shared<Vst3Plugin>(&holder_, bundle_.path(), EditorHostRecord{}, 48000, 64);
    ASSERT_TRUE(plugin->isLoaded());
    plugin_ = plugin.get();
    holder_.adoptPlugin(std::move(plugin));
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
    ASSERT_NO_FATAL_FAILURE(openEditor(plugin_));
    ASSERT_EQ(EditorWindows().size(), 1u);
  }

  test::TestBundle bundle_;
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
  EXPECT_TRUE(PumpUntil([&] { return c().timerTicks.load() > before; })) << "the view's timer runs on the loop";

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
  // The window's first sizes reach the view one after another; on a busy machine the last may
  // still be on its way, and it would then be taken for the echo of the resize below.
  ASSERT_TRUE(PumpUntil([&] {
    return c().lastOnSizeWidth == c().viewWidth && c().lastOnSizeHeight == c().viewHeight;
  })) << "the view is told the editor window's size";
  const int onSize = c().onSizeCalls;
  ASSERT_EQ(bundle_.requestResize(500, 420), vst3::kResultOk);
  GtkWidget* window = EditorWindows()[0];
  ASSERT_TRUE(PumpUntil([&] {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    return w == 500 && h == 420 && plugin_->resizeEchoesPending.load() == 0;
  })) << "the window takes the plug-in's size, and that size comes back to the plug-in";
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
