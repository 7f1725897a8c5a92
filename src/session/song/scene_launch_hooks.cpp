#include "session/song/scene_launch_hooks.h"

#include <utility>

namespace tw {

namespace {
// Made when the program loads, not on first use: a first use on the core thread would register
// its destructor there, and that registration allocates.
SceneLaunchHooks g_installed;
SceneLaunchHooks& Installed() { return g_installed; }
}  // namespace

void SetSceneLaunchHooks(SceneLaunchHooks hooks) { Installed() = std::move(hooks); }

const SceneLaunchHooks& GetSceneLaunchHooks() { return Installed(); }

}  // namespace tw
