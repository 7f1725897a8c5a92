#pragma once
// What a hosted VST3 plug-in's own editor edits need from above the plug-in layer: whether the
// core is still restoring plug-ins, marking the song edited, and posting a parameter edit for
// undo. The application installs them at start-up; unset entries answer "no core, no song".
// The hooks are called from any thread, from inside a plug-in's process call too, so they must
// never wait for another thread.
#include <cstdint>
#include <functional>

namespace tw {

class IPlugin;

struct Vst3ParameterEditPost {
  const IPlugin* plugin = nullptr;
  uint64_t sessionGeneration = 0;
  uint32_t parameterId = 0;
  double beginValue = 0.0;
  double endValue = 0.0;
  // A value that moved continuously (a VST2 plug-in's automation) rather than one gesture.
  bool continuous = false;
};

struct Vst3EditHooks {
  // The core thread's pending plug-in load count; 0 when there is no core.
  std::function<uint32_t()> pendingPluginLoadCount;
  // Marks the published song edited (edit revision and dirty flag); nothing without a song.
  std::function<void()> markSongEdited;
  // Posts the parameter-edit command; false when refused (not retried).
  std::function<bool(const Vst3ParameterEditPost&)> postParameterEdit;
};

// Replaces the hooks. Any thread (once at start-up, and by tests); a replaced set stays valid to
// the end of the process.
void SetVst3EditHooks(Vst3EditHooks hooks);
// The hooks installed last (empty ones before any). Any thread, the block path too: plug-ins
// automate themselves from inside their process call. Never locks or allocates.
const Vst3EditHooks& GetVst3EditHooks();

}  // namespace tw
