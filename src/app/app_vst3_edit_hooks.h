#pragma once
// Connects the edits made in hosted VST3 plug-ins' own editors to the core: the pending plug-in
// load count, the song's edited mark and the parameter-edit command for undo.

namespace tw {

class MyApp;

// Installs the hooks; they read the application's core thread and song when they run. UI thread.
void InstallVst3EditHooks(MyApp* app);

}  // namespace tw
