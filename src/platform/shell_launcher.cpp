#include "platform/shell_launcher.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "platform/file_creation_mask.h"

namespace tw::platform {
namespace {

// The handler the desktop starts works for the user, so it runs with the user's own
// file-creation mask, not the program's private one. Between fork and exec: only
// async-signal-safe calls.
void GiveChildTheUserMask(gpointer) {
  const int user = UserFileCreationMask();
  if (user >= 0) ::umask(static_cast<mode_t>(user));
}

bool SpawnXdgOpen(const std::string& target) {
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  GPid pid = 0;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, &GiveChildTheUserMask, nullptr, &pid, nullptr)) {
    return false;
  }
  // Some desktops keep xdg-open running as long as the handler; reap it from the main loop
  // whenever it ends rather than waiting here.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return true;
}

class DesktopLauncher : public IShellLauncher {
 public:
  bool Open(const std::string& target) override { return !target.empty() && SpawnXdgOpen(target); }

  bool Reveal(const std::string& path) override {
    const std::string uri = FileUriFromPath(path);
    if (uri.empty()) return false;
    // The session bus and the file manager answer later on the main loop; a missing file
    // manager falls back to opening the folder then.
    auto* request = new RevealRequest{uri, FileUriFromPath(std::filesystem::path(path).parent_path().string())};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &RevealRequest::OnBus, request);
    return true;
  }

 private:
  struct RevealRequest {
    std::string item;
    std::string folder;

    static void Fallback(RevealRequest* r) {
      if (!r->folder.empty()) SpawnXdgOpen(r->folder);
      delete r;
    }
    static void OnBus(GObject*, GAsyncResult* result, gpointer data) {
      auto* r = static_cast<RevealRequest*>(data);
      GDBusConnection* bus = g_bus_get_finish(result, nullptr);
      if (bus == nullptr) return Fallback(r);
      const gchar* uris[] = {r->item.c_str(), nullptr};
      g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &RevealRequest::OnShown, r);
      g_object_unref(bus);
    }
    static void OnShown(GObject* source, GAsyncResult* result, gpointer data) {
      auto* r = static_cast<RevealRequest*>(data);
      GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
      if (reply == nullptr) return Fallback(r);
      g_variant_unref(reply);
      delete r;
    }
  };
};

IShellLauncher* g_testLauncher = nullptr;

}  // namespace

std::string FileUriFromPath(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return {};
  gchar* uri = g_filename_to_uri(absolutePath.c_str(), nullptr, nullptr);
  if (uri == nullptr) return {};
  std::string out(uri);
  g_free(uri);
  return out;
}

IShellLauncher& GetShellLauncher() {
  static DesktopLauncher desktop;
  return g_testLauncher != nullptr ? *g_testLauncher : desktop;
}

void SetShellLauncherForTesting(IShellLauncher* launcher) { g_testLauncher = launcher; }

}  // namespace tw::platform
