#pragma once
// Plug-in instances and clips that stay alive until the process ends instead of being destroyed
// when the undo history lets go of them: VST3 plug-ins (and a few others known to crash in their
// teardown) are retired, and a clip a reader still pins is parked. Any thread; the two retired
// lists each have their own mutex and are never emptied while the process runs.
#include <memory>

namespace tw {

class AudioClip;
class IPlugin;

// Whether a plug-in must outlive its release: every VST3 plug-in, and any other whose path or
// display name the plug-in quirks table marks as outliving its release. False without a plug-in.
bool IsPluginRetiredOnRelease(const std::shared_ptr<IPlugin>& plugin);
// Logs "[DIAG] SessionHistoryProblematicPluginRetired path=<path>" and moves the reference into
// the retired list; `plugin` is empty afterwards. Nothing without a plug-in.
void RetireProblematicPluginForProcessLifetime(std::shared_ptr<IPlugin>& plugin);
// Deletes a clip nobody pins; a pinned one is parked in the retired clip list (or, when even
// that fails, deleted once its last reader unpins it). Nothing for null.
void RetireOrDeleteClip(AudioClip* clip);
// What the history does with a plug-in reference it discards: retire it when it must outlive
// its release, else release it.
void DropHistoryPlugin(std::shared_ptr<IPlugin>& plugin);

}  // namespace tw
