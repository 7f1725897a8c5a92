/*
 * Builds three callbacks for the VST3 host and installs them as one set. Core thread and song are
 * looked up at each call, so either may be missing when the hooks are installed.
 */
#include "app/app_vst3_edit_hooks.h"

#include "app/my_app.h"
#include "runtime/runtime_context.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "core/loop/core_thread.h"
#include "plugin_hosts/vst3/vst3_edit_hooks.h"
#include "session/song/song.h"

namespace tw {

void InstallVst3EditHooks(MyApp* app) {
  Vst3EditHooks hooks;
  // Holds app as a raw pointer, so a non-null app must outlive the installed hook. Without an app
  // or core thread the count is 0.
  hooks.pendingPluginLoadCount = [app]() -> uint32_t {
    return app && app->coreThread
               ? app->coreThread->pendingPluginLoadCount.load(std::memory_order_acquire)
               : 0u;
  };
  hooks.markSongEdited = [] {
    // A plug-in's own edit: the cells stay as they were, and a row copy built meanwhile holds.
    if (Song* song = GetRuntimeSong()) song->bump_edit_revision_outside_cells();
  };
  hooks.postParameterEdit = [](const Vst3ParameterEditPost& post) {
    CoreCommand command(cmd::PluginParameterEdit{post.plugin, post.sessionGeneration,
                                                 static_cast<int32_t>(post.parameterId),
                                                 post.beginValue, post.endValue,
                                                 static_cast<uint8_t>(post.continuous ? 1 : 0)});
    return TryPostCoreCommand(command);
  };
  SetVst3EditHooks(std::move(hooks));
}

}  // namespace tw
