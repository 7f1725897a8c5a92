/*
 * Replaces the open project with an empty one, the preferences' template or one of their track and
 * scene counts. A request is read first, then a load in flight gives way, the gate decides, and
 * only then is the project replaced and the page sent its snapshot and reply. When the gate hands
 * the request to the page's prompt, this run ends unanswered; a run with `confirmed` true skips
 * the gate. The generation taken at the start travels through all steps, and a snapshot goes out
 * only while it is still current.
 */
#include "ui/requests/project_new_request.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/log.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/main_shell_window.h"
#include "ui/host/request_dialog_guard.h"
#include "ui/host/web_message.h"
#include "ui/publish/session_refresh.h"
#include "ui/requests/project_load_request.h"
#include "ui/requests/project_messages.h"
#include "ui/requests/project_request_helpers.h"
#include "ui/requests/project_transition_prompt.h"
#include "ui/requests/request_readers.h"

namespace tw {
namespace {

constexpr const char* kOp = "newProject";

// Used when the request is turned down: the project is unchanged, so the page gets its present
// state with a full reset of false, where a new project sends true. An empty callback is allowed.
void ResendSnapshot(platform::WebView* webView, const SessionInitCallback& sendSessionInit, Song* song,
                    uint64_t generation) {
  if (sendSessionInit && IsMainShellSessionGenerationCurrent(generation)) sendSessionInit(webView, song, false);
}

// Whether the open project may be replaced now; false when the request waits for the page's
// answer or was answered as cancelled.
bool PassTheGate(platform::WebView* webView, const nlohmann::json& request, const SessionInitCallback& sendSessionInit,
                 Song* song, uint64_t generation, bool close) {
  // Recording counts as playing even with the transport stopped, and either one needs an answer
  // although nothing is unsaved.
  const bool playing = song->transportRunning.load() || song->is_any_track_recording();
  if (!HasUnsavedChanges(song) && !playing) return true;
  WebViewPtr main = GetMainShellWebView();
  // The prompt takes owning pointers while the request brings a raw one, so the main view's owner
  // is lent only if it is the very view that asked; otherwise both views passed are null.
  WebViewPtr requester = main && main.get() == webView ? main : nullptr;
  if (SendUnsavedProjectTransitionPrompt(kNewProjectTransition, GetMainShellWindowHandle(), requester, requester, song,
                                         generation, request, std::string(), sendSessionInit)) {
    TW_LOG(2, 2) << "[DIAG] NewProjectAwaitingUnsavedDecision\n";
    return false;
  }
  // The native box below asks only about unsaved changes, so it cannot stand in for consent to
  // stop playback; without the page's prompt the request is cancelled.
  if (playing) {
    TW_LOG(1, 1) << "[DIAG] NewProjectCancelled reason=playback_confirmation_unavailable\n";
    ResendSnapshot(webView, sendSessionInit, song, generation);
    PostWebAckReply(webView, kOp, {{"ok", false}, {"cancelled", true}, {"reason", "confirmationUnavailable"}});
    return false;
  }
  // Held until this function returns, so it covers the whole time the box is open.
  RequestDialogGuard dialog(kOp);
  if (!dialog.held()) {
    ResendSnapshot(webView, sendSessionInit, song, generation);
    PostDialogBusyReply(webView, kOp);
    return false;
  }
  const bool confirmed =
      close ? ConfirmSaveOrDiscardUnsavedChanges(GetMainShellWindowHandle(), song,
                                                 "Do you want to save changes before closing the current project?",
                                                 "¿Quieres guardar los cambios antes de cerrar el proyecto actual?")
            : ConfirmSaveOrDiscardUnsavedChanges(
                  GetMainShellWindowHandle(), song,
                  "Do you want to save changes to the current project before creating a new project?",
                  "¿Quieres guardar los cambios del proyecto actual antes de crear un proyecto nuevo?");
  if (confirmed) return true;
  TW_LOG(2, 2) << "[DIAG] NewProjectCancelled reason=unsaved_changes_gate\n";
  // The web view session can change while the box is open. The snapshot checks this itself, but
  // the reply needs the check here.
  if (IsMainShellSessionGenerationCurrent(generation)) {
    ResendSnapshot(webView, sendSessionInit, song, generation);
    PostWebAckReply(webView, kOp, {{"ok", false}, {"cancelled", true}, {"reason", "unsavedChanges"}});
  }
  return false;
}

}  // namespace

void ExecuteNewProjectRequest(platform::WebView* webView, const nlohmann::json& request,
                              const SessionInitCallback& sendSessionInit, bool confirmed) {
  try {
    const uint64_t generation = GetMainShellSessionGeneration();
    Song* song = GetRuntimeSong();
    // A copy taken before the gate: preferences changed while the user is being asked do not alter
    // this project.
    const SongSettings prefs = GetPreferencesSnapshot();
    RequestMembers members(request);
    const bool close = members.boolean("close", false);
    const bool empty = close || members.boolean("empty", false);
    // Checked once both members are read and before anything is superseded or asked, so a
    // malformed request leaves the session as it was.
    if (members.malformed()) return RefuseMalformedRequest(webView, kOp);
    if (song == nullptr) {
      PostWebAckReply(webView, kOp, {{"ok", false}, {"error", "songNotAvailable"}});
      return;
    }
    // A load sent before this request gives way to it, asked or not: the page's last word holds.
    SupersedeProjectLoadInFlight();
    if (!confirmed && !PassTheGate(webView, request, sendSessionInit, song, generation, close)) return;
    // With -1, -1 and an empty path, new_project gets no counts and no template; this stays so for
    // a mode other than 0, 1 or 2. Mode 1 changes only the path. An empty project with totalScenes
    // 0 gets 0 tracks and 1 scene, while mode 2 passes both totals as stored.
    int tracks = -1;
    int scenes = -1;
    std::string templatePath;
    if (empty || prefs.initSongMode == 0) {
      tracks = 0;
      scenes = std::max(prefs.totalScenes, 1);
    } else if (prefs.initSongMode == 1) {
      templatePath = prefs.default_song_path;
    } else if (prefs.initSongMode == 2) {
      tracks = prefs.totalTracks;
      scenes = prefs.totalScenes;
    }
    // A prompt still open (the gate passed without it) asks about the project being replaced.
    WithdrawProjectTransitionPrompt();
    song->new_project(tracks, scenes, templatePath);
    // With generation 0 the project has been replaced, but neither snapshot nor reply follows.
    if (generation == 0) return;
    if (sendSessionInit && IsMainShellSessionGenerationCurrent(generation)) sendSessionInit(webView, song, true);
    // Asked again because the callback ran in between; the reply comes after the snapshot, so the
    // page already has the new session when it reads it.
    if (IsMainShellSessionGenerationCurrent(generation)) {
      PostWebAckReply(webView, kOp, {{"ok", true}, {"empty", empty}, {"closed", close}});
    }
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] WebRequestError request=newProject message=" << error.what() << '\n';
    std::fputs("[WV2] ERROR en newProject\n", stderr);
  }
}

// Goes through the same gate as a page request, since `confirmed` is false, and never counts as a
// close because "close" is absent.
void ExecuteNewProjectFromMenu(bool empty) {
  ExecuteNewProjectRequest(GetMainShellWebView().get(), {{"empty", empty}},
                           [](platform::WebView* webView, Song* song, std::optional<bool> fullReset) {
                             SendMainShellSessionInitAndRefreshSpa(webView, song, fullReset);
                           },
                           false);
}

}  // namespace tw
