#pragma once
// The page's requests end to end: the real dispatcher on a recording web view, the UI clock of
// the scheduler fake, and the real core loop with its buses on a small Song (also the engine's
// Song). Dialogs, message boxes and the desktop launcher are scripted fakes. A request is sent
// as the page sends it, with a request id; what the host answers is read back from the view.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/ui_buses.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "support/core_loop_rig.h"
#include "support/fake_file_dialog_service.h"
#include "support/fake_message_box.h"
#include "support/fake_shell_launcher.h"
#include "support/fake_ui_scheduler.h"
#include "support/fake_web_view.h"
#include "support/page_message_seeds.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/web_message.h"
#include "ui/host/web_message_dispatcher.h"
#include "ui/publish/session_refresh.h"
#include "ui/publish/ui_event_pump.h"
#include "ui/requests/request_checks.h"

namespace tw::test {

class RequestRig {
 public:
  explicit RequestRig(int tracks = 2, int scenes = 4) : core(tracks, scenes), scheduler(&core.song()) {
    ResetUiEventPumpForTesting();
    ClearCachedTransportState();
    ClearCachedMasterState();
    ClearCachedPflState();
    ClearCachedMetronomeState();
    AudioServer::instance()->setSong(std::shared_ptr<Song>(&core.song(), [](Song*) {}));
    SetMainShellWebView(view);
    SetMainShellPageLive(true);
    generation = AdvanceMainShellSessionGeneration();
  }
  ~RequestRig() {
    AdvanceMainShellSessionGeneration();
    SetMainShellWebView(nullptr);
    AudioServer::instance()->setSong(nullptr);
    ResetUiEventPumpForTesting();
    ClearCachedMetronomeState();
  }
  RequestRig(const RequestRig&) = delete;
  RequestRig& operator=(const RequestRig&) = delete;

  // Sends the request as the page does (with a request id) and returns what reached the page
  // during the dispatch, the receipts that only frame it left out: "received", and "done" for
  // a request whose handler answered with a state message or not at all.
  std::vector<nlohmann::json> send(nlohmann::json request) {
    lastRequestId = "r" + std::to_string(++requests_);
    request["_hostBridgeRequestId"] = lastRequestId;
    const std::string text = request.dump();
    KeepPageMessageSeed(text);
    const size_t before = view->posted.size();
    HandleMainShellWebMessageReceived(view, view.get(), FakeWebView::kEntryUri, text);
    std::vector<nlohmann::json> out;
    for (size_t i = before; i < view->posted.size(); ++i) {
      nlohmann::json message = nlohmann::json::parse(view->posted[i]);
      // Only a receipt's phase is a text: the transport's is a number.
      const bool receipt = message.value("type", "") == "commandAck";
      const std::string phase = receipt ? message.value("phase", "") : std::string();
      if (receipt && (phase == "received" || phase == "done")) continue;
      out.push_back(std::move(message));
    }
    return out;
  }
  // The one "ack" of a request that answers at once (null when there is none).
  nlohmann::json reply(nlohmann::json request) {
    for (nlohmann::json& message : send(std::move(request))) {
      if (message.value("type", "") == "ack") return message;
    }
    return nullptr;
  }

  // Runs the core's passes as the core thread runs them, off the UI thread: what they post to the
  // UI thread waits for the scheduler's next run, as it waits for the program's UI loop.
  void runCoreTurn(int passes = 1) {
    scheduler.onUiThread = false;
    core.runPasses(passes);
    scheduler.onUiThread = true;
  }

  // Runs the core's passes, then what they posted to the UI thread and the event pump, as the two
  // loops would.
  void settle(int passes = 2) {
    runCoreTurn(passes);
    scheduler.RunPosted();
    PumpMainShellSpaEvents(view.get());
  }

  // Runs the UI loop's turns until the page's full refresh in flight has gone out.
  void finishRefresh() {
    for (int turn = 0; IsSessionRefreshInFlight() && turn < 100000; ++turn) scheduler.AdvanceMs(1);
  }

  // Fills the command bus until it refuses; returns how many commands went in.
  int fillCommandBus() {
    int pushed = 0;
    for (;;) {
      CoreCommand filler(cmd::TransportResetPosition{0.0});
      if (!TryPostCoreCommand(filler)) return pushed;
      ++pushed;
    }
  }
  // Takes every queued command out without running it.
  void drainCommandBus() {
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    CoreCommand command;
    while (bus && bus->tryPop(command)) {
      ReleaseCoreCommand(command);
      command = CoreCommand{};
    }
  }
  // The session replaced as the program replaces it: a new or rebuilt session takes the layout
  // of two tracks and four scenes from the preferences, and the core is published as the
  // runtime's, so that a session change stops it (its history ends) and starts it again.
  void allowSessionChanges() {
    SongSettings prefs = GetPreferencesSnapshot();
    prefs.initSongMode = 2;
    prefs.totalTracks = 2;
    prefs.totalScenes = 4;
    PublishPreferences(prefs);
    PublishRuntimeContext({&core.song(), &core.control(), nullptr, true, false});
  }
  // The runtime without a Song (and back).
  void hideSong() { PublishRuntimeContext({nullptr, nullptr, nullptr, true, false}); }
  void showSong() { PublishRuntimeContext({&core.song(), &core.core(), nullptr, true, false}); }
  // Plug-in state restores the core still has to carry out (what deferred requests wait for).
  void setPendingPluginRestores(uint32_t count) {
    showSong();
    core.core().pendingPluginLoadCount.store(count);
  }

  CoreLoopRig core;
  FakeUiScheduler scheduler;
  FakeMessageBoxService boxes;
  FakeFileDialogService dialogs;
  FakeShellLauncher launcher;
  std::shared_ptr<FakeWebView> view = std::make_shared<FakeWebView>();
  uint64_t generation = 0;
  // The id the last request was sent with.
  std::string lastRequestId;

 private:
  int requests_ = 0;
};

// True when every member of `expected` is in `actual` with an equal value.
}  // namespace tw::test
