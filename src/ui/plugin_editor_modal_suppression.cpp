/*
 * Keeps two independent records, a push count and a set of surface names, and neither changes the
 * other.
 */
#include "ui/plugin_editor_modal_suppression.h"

#include <set>

namespace tw {
namespace {

int g_depth = 0;                       // UI thread only
std::set<std::string> g_visibleSurfaces;  // UI thread only

}  // namespace

void PushPluginEditorModalSuppression() { ++g_depth; }

void PopPluginEditorModalSuppression() {
  if (g_depth > 0) --g_depth;
}

// Names form a set: showing one twice and hiding it once leaves it hidden.
void SetSpaModalPluginEditorSuppression(const std::string& source, bool visible) {
  if (visible) {
    g_visibleSurfaces.insert(source);
  } else {
    g_visibleSurfaces.erase(source);
  }
}

int GetPluginEditorModalSuppressionDepth() { return g_depth; }

bool IsSpaModalSurfaceVisible() { return !g_visibleSurfaces.empty(); }

}  // namespace tw
