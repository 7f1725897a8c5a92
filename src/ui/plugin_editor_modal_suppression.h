#pragma once
// Hiding plug-in editor windows while the page shows a modal surface or a prompt: a depth of
// pushes and pops plus the page's own named surfaces. Editors are hidden while either is
// non-zero. UI thread.
#include <string>

namespace tw {

void PushPluginEditorModalSuppression();
// Pops one level; nothing at depth 0.
void PopPluginEditorModalSuppression();
// Records whether the page's surface `source` is visible.
void SetSpaModalPluginEditorSuppression(const std::string& source, bool visible);
// The pushed depth and whether any page surface is visible.
int GetPluginEditorModalSuppressionDepth();
bool IsSpaModalSurfaceVisible();

}  // namespace tw
