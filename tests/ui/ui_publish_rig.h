#pragma once
// The UI state publishing on a real Song and real buses: a small Song published as the runtime
// and engine Song, fresh buses, a recording web view, the injected clock, and every
// process-wide cache and last-send time of the pump forgotten before and after.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime_context.h"
#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "session/tracks/track.h"
#include "support/fake_ui_publish_host.h"
#include "support/fake_web_view.h"
#include "support/small_song.h"
#include "ui/publish/plugin_slot_snapshots.h"
#include "ui/publish/session_refresh.h"
#include "ui/publish/ui_event_pump.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/web_message.h"

namespace tw::test {

inline void ForgetPublishingState() {
  ResetUiEventPumpForTesting();
  ClearCachedTransportState();
  ClearCachedMasterState();
  ClearCachedPflState();
  ClearCachedMetronomeState();
  ClearPluginSlotSnapshots();
  CoarseFullRefreshPending.store(0);
  MidiPedalSubscribed.store(0);
}

// The process-wide engine's flags as a playing stream shows them (engine enabled, stream active),
// with no stream behind them; put back as they were.
class RunningEngineFlags {
 public:
  RunningEngineFlags() {
    AudioServer& audio = *AudioServer::instance();
    enabled_ = audio.engineEnabled.exchange(1);
    active_ = audio.streamActive.exchange(1);
  }
  ~RunningEngineFlags() {
    AudioServer& audio = *AudioServer::instance();
    audio.engineEnabled.store(enabled_);
    audio.streamActive.store(active_);
  }
  RunningEngineFlags(const RunningEngineFlags&) = delete;
  RunningEngineFlags& operator=(const RunningEngineFlags&) = delete;

 private:
  uint8_t enabled_ = 0;
  uint8_t active_ = 0;
};

class UiPublishRig {
 public:
  explicit UiPublishRig(std::initializer_list<int> trackIds = {0, 1}, int scenes = 2) : song_(scenes, trackIds) {
    for (Track* track : song_->tracks) track->engineActive.store(true);  // as in a running session
    DestroyUiBuses();
    CreateUiBuses();
    ForgetPublishingState();
    RuntimeContext context;
    context.song = song_.get();
    context.published = true;
    PublishRuntimeContext(context);
    AudioServer::instance()->setSong(std::shared_ptr<Song>(song_.get(), [](Song*) {}));
    SetMainShellWebView(viewPtr);
  }
  ~UiPublishRig() {
    SetMainShellWebView(nullptr);
    AudioServer::instance()->setSong(nullptr);
    ClearRuntimeContext();
    DestroyUiBuses();
    ForgetPublishingState();
  }
  UiPublishRig(const UiPublishRig&) = delete;
  UiPublishRig& operator=(const UiPublishRig&) = delete;

  Song& song() { return *song_.get(); }
  void pump() { PumpMainShellSpaEvents(&view); }
  // Runs the scheduled calls, as the UI loop's turns, until the full refresh in flight has gone out.
  void finishRefresh() {
    while (IsSessionRefreshInFlight() && host.runNext()) {
    }
  }
  // The messages of that type posted so far.
  std::vector<nlohmann::json> sent(const std::string& type) const { return view.MessagesOfType(type); }

  FakeUiPublishHost host;
  std::shared_ptr<FakeWebView> viewPtr = std::make_shared<FakeWebView>();
  FakeWebView& view = *viewPtr;

 private:
  SmallSong song_;
};

}  // namespace tw::test
