#pragma once
// The application's objects and life-cycle flags for modules that must not depend on MyApp.
// MyApp is the only writer (UI thread); any thread reads. Each field is stored and loaded on its
// own, so a reader may see a mix of an old and a new record during an update; every field is
// meaningful alone and the objects outlive every published value.

namespace tw {

class Song;
class CoreThreadControl;
class PluginLibraryService;

struct RuntimeContext {
  Song* song = nullptr;                          // not owned (MyApp shares ownership)
  CoreThreadControl* coreThread = nullptr;       // not owned
  PluginLibraryService* pluginLibrary = nullptr; // not owned
  bool published = false;                        // the runtime is up: hooks and posting work
  bool shuttingDown = false;                     // Shutdown has begun
};

// Stores all five fields. UI thread.
void PublishRuntimeContext(const RuntimeContext& context);
// All pointers null, both flags false. UI thread.
void ClearRuntimeContext();

// One load of one field each. Any thread.
Song* GetRuntimeSong();
CoreThreadControl* GetRuntimeCoreThread();
PluginLibraryService* GetRuntimePluginLibraryService();
bool IsRuntimePublished();
bool IsAppShuttingDown();

}  // namespace tw
