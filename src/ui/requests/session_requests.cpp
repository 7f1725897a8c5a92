/*
 * Sends the page its session snapshot, rebuilds the session from the preferences and queues undo
 * and redo steps. "getSession" answers at once when no plug-in restore is pending; otherwise a
 * timed check reschedules itself and passes the attempts left and the quiet streak along as
 * arguments. The web view session's generation is read when a request starts and compared again
 * before a snapshot goes out, so a request that outlived its session sends nothing.
 */
#include "ui/requests/session_requests.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "engine/scoped_audio_engine_pause.h"
#include "runtime/log.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "session/song/song.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/web_message_dispatcher.h"
#include "ui/requests/project_load_request.h"
#include "ui/requests/project_request_helpers.h"
#include "ui/requests/project_transition_prompt.h"

namespace tw {
namespace {

constexpr int kCheckIntervalMs = 75;
// Counts the reschedules after the first check: 160 times 75 ms puts the last one about 12 seconds
// later.
constexpr int kCheckBudget = 160;

void SendSnapshot(platform::WebView* webView, const SessionInitCallback& sendSessionInit, uint64_t generation) {
  Song* song = GetRuntimeSong();
  if (song != nullptr && sendSessionInit && IsMainShellSessionGenerationCurrent(generation)) {
    sendSessionInit(webView, song, false);
  }
}

// The view a deferred check keeps: the main web view when the request came from it, else none
// (the checks then stop at once).
WebViewPtr KeepView(platform::WebView* webView) {
  WebViewPtr main = GetMainShellWebView();
  // The request brings only a raw pointer, which can't be kept over a delay. When it matches the
  // main view, that view's own handle is kept instead.
  return main && main.get() == webView ? main : nullptr;
}

void UndoOrRedo(platform::WebView* webView, const char* op, CoreCommand command) {
  if (GetRuntimeSong() == nullptr) {
    PostWebAckReply(webView, op, {{"ok", false}, {"error", "songNotAvailable"}});
    return;
  }
  if (!TryPostRequestCommand(std::move(command))) {
    ReplyQueueUnavailable(webView, op);
    return;
  }
  // This confirms that the step was queued; whether the history had a step to take is not known
  // here.
  PostWebAckReply(webView, op, {{"ok", true}});
}

}  // namespace

void ExecuteGetSessionRequest(platform::WebView* webView, const SessionInitCallback& sendSessionInit) {
  try {
    const uint64_t generation = GetMainShellSessionGeneration();
    if (GetPendingPluginRestoreCount() <= 0) {
      SendSnapshot(webView, sendSessionInit, generation);
      TW_LOG(2, 2) << "[DIAG] WebViewSignal type=sessionInit source=getSession\n";
      return;
    }
    TW_LOG(3, 3) << "[WV2] getSession deferred until plugin restore is quiescent\n";
    WebViewPtr view = KeepView(webView);
    // The callback is captured by value, because the parameter is a reference that may be gone
    // when the timer fires.
    ScheduleUiCall(kCheckIntervalMs, [view, sendSessionInit, generation]() {
      FinalizeDeferredGetSessionRequest(view, sendSessionInit, generation, kCheckBudget, 0);
    });
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] WebRequestError request=getSession message=" << error.what() << '\n';
    std::fputs("[WV2] ERROR en getSession\n", stderr);
  }
}

void FinalizeDeferredGetSessionRequest(WebViewPtr webView, const SessionInitCallback& sendSessionInit,
                                       uint64_t sessionGeneration, int attemptsLeft, int quietRounds) {
  if (!webView || !IsMainShellSessionGenerationCurrent(sessionGeneration)) return;
  // `next` may capture by reference as it runs within this call, but the scheduled lambda runs
  // later and therefore copies what it needs.
  auto next = [&](int quiet) {
    ScheduleUiCall(kCheckIntervalMs, [webView, sendSessionInit, sessionGeneration, attemptsLeft, quiet]() {
      FinalizeDeferredGetSessionRequest(webView, sendSessionInit, sessionGeneration, attemptsLeft - 1, quiet);
    });
  };
  if (GetPendingPluginRestoreCount() > 0) {
    // A restore still pending breaks the streak, so the quiet checks start again from zero.
    if (attemptsLeft > 0) return next(0);
    TW_LOG(1, 1) << "[DIAG] WebRequestTimeout request=getSession reason=plugin_restore_quiescent_timeout\n";
    // With the budget used up, the page gets the session as it stands rather than no answer.
    SendSnapshot(webView.get(), sendSessionInit, sessionGeneration);
    TW_LOG(2, 2) << "[DIAG] WebRequestFallback request=getSession mode=timeout\n";
    return;
  }
  // The streak arrives as 0, 1 and 2 on successive quiet checks, so the third one sends. The two
  // intervals between them make 150 ms in which a restore that starts another can still show up.
  if (quietRounds >= 2) {
    SendSnapshot(webView.get(), sendSessionInit, sessionGeneration);
    TW_LOG(2, 2) << "[DIAG] WebViewSignal type=sessionInit source=getSession\n";
    return;
  }
  if (attemptsLeft > 0) return next(quietRounds + 1);
  // The budget ran out in the middle of a quiet streak; nothing is pending at this check, so the
  // snapshot is sent without waiting for the rest.
  SendSnapshot(webView.get(), sendSessionInit, sessionGeneration);
  TW_LOG(2, 2) << "[DIAG] WebRequestFallback request=getSession mode=idle\n";
}

void ExecuteRebuildSessionRequest(platform::WebView* webView, const SessionInitCallback& sendSessionInit) {
  try {
    const uint64_t generation = GetMainShellSessionGeneration();
    CoreCommand stop(cmd::TransportStop{});
    // Posted before the Song is looked up and without using the result: the rebuild goes on even
    // if the stop could not be queued.
    PostCoreCommand(stop);
    const SongSettings prefs = GetPreferencesSnapshot();
    Song* song = GetRuntimeSong();
    if (song == nullptr) return;
    // -1 stays in place where the mode sets no count. Mode 0 with 8 preferred scenes calls
    // new_project with 0 tracks and 8 scenes; mode 1 passes -1 for both along with the template
    // path.
    int tracks = -1;
    int scenes = -1;
    std::string templatePath;
    switch (prefs.initSongMode) {
      case 0:
        tracks = 0;
        scenes = prefs.totalScenes;
        break;
      case 1:
        templatePath = prefs.default_song_path;
        break;
      case 2:
        tracks = prefs.totalTracks;
        scenes = prefs.totalScenes;
        break;
      default:
        break;
    }
    AudioServer* server = AudioServer::instance();
    // The session is replaced without asking: a prompt still open asks about the one going, and
    // a load sent before this request gives way to it.
    WithdrawProjectTransitionPrompt();
    SupersedeProjectLoadInFlight();
    {
      // The guard resumes the engine however the rebuild ends, a failed one included.
      ScopedAudioEnginePause pause(server);
      // The existing Song is refilled, not replaced, so `song` stays usable after the call. The
      // inner block ends the pause before the server is handed the Song.
      song->new_project(tracks, scenes, templatePath);
    }
    TW_LOG(2, 2) << "[DBG] global_audio_state=" << server->globalAudioState.load() << '\n';
    // The deleter does nothing, because the server must not own this Song: with the default one,
    // the last shared_ptr to go would delete an object that the runtime still hands out.
    server->setSong(std::shared_ptr<Song>(song, [](Song*) {}));
    if (sendSessionInit && IsMainShellSessionGenerationCurrent(generation)) sendSessionInit(webView, song, true);
    TW_LOG(2, 2) << "[DIAG] RebuildSessionCompleted enginePausedResumed=1\n";
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] WebRequestError request=rebuildSession message=" << error.what() << '\n';
    std::fputs("[WV2] ERROR en rebuildSession\n", stderr);
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] WebRequestError request=rebuildSession message=unknown\n";
    std::fputs("[WV2] ERROR en rebuildSession\n", stderr);
  }
}

void ExecuteSessionUndoRequest(platform::WebView* webView) {
  UndoOrRedo(webView, "sessionUndo", CoreCommand(cmd::SessionUndo{}));
}

void ExecuteSessionRedoRequest(platform::WebView* webView) {
  UndoOrRedo(webView, "sessionRedo", CoreCommand(cmd::SessionRedo{}));
}

}  // namespace tw
