#pragma once
// The device apply on a real Song, AudioServer, MidiServer and CoreThread, with fresh buses, a
// private per-user folder and UI posts run at once on the calling thread. Whichever PortAudio
// and PortMidi are installed when it is built are the ones it uses: install fakes first.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "runtime/paths.h"
#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "session/song/song.h"
#include "support/fake_core_clock.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"

namespace tw::test {

class DeviceApplyRig {
 public:
  DeviceApplyRig() : appData_("LOCALAPPDATA", MakeAppData(folder_)) {
    ClearRuntimeContext();
    ResetPreferencesForTesting();
    CreateUiBuses();
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return true; };
    PublishRuntimeUiHooks(hooks);
    RuntimeContext context;
    context.published = true;
    PublishRuntimeContext(context);
    ResetAudioStreamStateForTest();
    song_ = std::make_unique<Song>();
    audio_ = std::make_unique<AudioServer>();
    song_->audioCfg_ = audio_.get();
    core_ = std::make_unique<CoreThread>(song_.get(), audio_.get(), song_->midiServer, clock_);
    loop_ = std::make_unique<CoreLoop>(*core_);
  }
  ~DeviceApplyRig() {
    audio_->stop_audio();
    releaseEvents_();
    loop_.reset();
    core_.reset();
    song_.reset();
    audio_.reset();
    ResetAudioStreamStateForTest();
    DestroyUiBuses();
    ClearRuntimeUiHooks();
    ClearRuntimeContext();
    ResetPreferencesForTesting();
  }
  DeviceApplyRig(const DeviceApplyRig&) = delete;
  DeviceApplyRig& operator=(const DeviceApplyRig&) = delete;

  // Pops every event the bus holds, in order; they stay valid until the next call.
  const std::vector<UiEvent>& takeEvents() {
    releaseEvents_();
    UiEventBusRef bus = AcquireUiEventBus();
    if (!bus) return events_;
    UiEvent event;
    while (bus->tryPop(event)) {
      events_.push_back(event);
      event = UiEvent{};
    }
    return events_;
  }
  // The alternative indices of takeEvents(), in order.
  std::vector<int> takeEventIndices() {
    std::vector<int> indices;
    for (const UiEvent& e : takeEvents()) indices.push_back(e.index());
    return indices;
  }
  // The last event of alternative T that takeEvents() returned; null when none.
  template <class T>
  const T* last() const {
    const T* found = nullptr;
    for (const UiEvent& e : events_) {
      if (const T* p = e.getIf<T>()) found = p;
    }
    return found;
  }

  std::filesystem::path preferencesFile() const {
    return ResolveSettingsFilePath("SettingsPreferences.xml");
  }

  Song& song() { return *song_; }
  AudioServer& audio() { return *audio_; }
  CoreThread& core() { return *core_; }
  CoreLoop& loop() { return *loop_; }

 private:
  static std::string MakeAppData(const ScopedTempDir& folder) {
    const std::filesystem::path path = folder.path() / "appdata";
    std::filesystem::create_directories(path);
    return path.string();
  }
  void releaseEvents_() {
    for (UiEvent& event : events_) ReleaseUiEvent(event);
    events_.clear();
  }

  ScopedTempDir folder_;
  ScopedEnv appData_;
  FakeCoreClock clock_;
  std::unique_ptr<Song> song_;
  std::unique_ptr<AudioServer> audio_;
  std::unique_ptr<CoreThread> core_;
  std::unique_ptr<CoreLoop> loop_;
  std::vector<UiEvent> events_;
};

}  // namespace tw::test
