#include "platform/shell_launcher.h"

#include <gio/gio.h>
#include <spawn.h>

#include <filesystem>
#include <vector>

extern char** environ;

namespace tw::platform {
namespace {

bool SpawnXdgOpen(const std::string& target) {
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return false;
  // Some desktops keep xdg-open running as long as the handler; reap it from the main loop
  // whenever it ends rather than waiting here.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return true;
}

class DesktopLauncher : public IShellLauncher {
 public:
  bool Open(const std::string& target) override { return !target.empty() && SpawnXdgOpen(target); }

  bool Reveal(const std::string& path) override {
    if (path.empty()) return false;
    if (ShowItemsOverDbus(path)) return true;
    return SpawnXdgOpen(std::filesystem::path(path).parent_path().string());
  }

 private:
  static bool ShowItemsOverDbus(const std::string& path) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return false;
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    bool ok = false;
    if (uri != nullptr) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
      ok = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
      g_clear_error(&error);
      g_free(uri);
    }
    g_object_unref(bus);
    return ok;
  }
};

IShellLauncher* g_testLauncher = nullptr;

}  // namespace

IShellLauncher& GetShellLauncher() {
  static DesktopLauncher desktop;
  return g_testLauncher != nullptr ? *g_testLauncher : desktop;
}

void SetShellLauncherForTesting(IShellLauncher* launcher) { g_testLauncher = launcher; }

}  // namespace tw::platform
