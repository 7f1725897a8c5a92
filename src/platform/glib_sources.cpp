/*
 * Ties heap-allocated callables to GLib sources: the source carries the pointer, a static function
 * calls through it, and the destroy notification frees it when the source goes.
 */
#include "platform/glib_sources.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>

namespace tw::platform {
namespace {

void DestroyCallable(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean OnFd(gint, GIOCondition, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

gboolean OnTimer(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

}  // namespace

unsigned AddFdWatch(int fd, std::function<void()> onReady) {
  auto* fn = new std::function<void()>(std::move(onReady));
  const auto conditions = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
  return g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, conditions, OnFd, fn, DestroyCallable);
}

unsigned AddRepeatingTimer(uint64_t milliseconds, std::function<void()> onTimer) {
  auto* fn = new std::function<void()>(std::move(onTimer));
  // Clamped because GLib takes a guint: 0 becomes 1, and 4294967296 becomes 4294967295, where a
  // plain cast would wrap to 0.
  const guint interval = static_cast<guint>(std::clamp<uint64_t>(milliseconds, 1, G_MAXUINT));
  return g_timeout_add_full(G_PRIORITY_DEFAULT, interval, OnTimer, fn, DestroyCallable);
}

void RemoveGlibSource(unsigned id) {
  if (id == 0) return;
  // Looked up first because g_source_remove logs a critical message for an id it cannot find.
  if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
}

}  // namespace tw::platform
