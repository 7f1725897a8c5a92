#pragma once
// The UI state publishing on a real Song and real buses: a small Song published as the runtime
// and engine Song, fresh buses, a recording web view, the injected clock, and every
// process-wide cache and last-send time of the pump forgotten before and after.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/runtime/runtime_context.h"
#include "core/bus/ui_buses.h"
#include "engine/audio_server.h"
#include "support/fake_ui_publish_host.h"
#include "support/small_song.h"
#include "ui/plugin_slot_snapshots.h"
#include "ui/session_refresh.h"
#include "ui/ui_event_pump.h"
#include "ui/web_view_host_least.h"

namespace tw::test {

// Remembers every posted text, parsed.
class RecordingWebView : public WebView {
 public:
  void postWebMessageAsJson(const std::string& json) override { posted.push_back(nlohmann::json::parse(json)); }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : posted) out.push_back(m.value("type", std::string()));
    return out;
  }
  std::vector<nlohmann::json> ofType(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (const auto& m : posted)
      if (m.value("type", std::string()) == type) out.push_back(m);
    return out;
  }

  std::vector<nlohmann::json> posted;
};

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

class UiPublishRig {
 public:
  explicit UiPublishRig(std::initializer_list<int> trackIds = {0, 1}, int scenes = 2) : song_(scenes, trackIds) {
    DestroyUiBuses();
    CreateUiBuses();
    ForgetPublishingState();
    RuntimeContext context;
    context.song = song_.get();
    context.published = true;
    PublishRuntimeContext(context);
    AudioServer::instance()->setSong(std::shared_ptr<Song>(song_.get(), [](Song*) {}));
    SetMainShellWebView(&view);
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

  FakeUiPublishHost host;
  RecordingWebView view;

 private:
  SmallSong song_;
};

}  // namespace tw::test
