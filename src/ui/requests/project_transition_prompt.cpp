#include "ui/requests/project_transition_prompt.h"

#include <atomic>
#include <exception>
#include <optional>

#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "platform/message_box.h"
#include "session/song/song.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/requests/project_load_request.h"
#include "ui/requests/project_messages.h"

namespace tw {
namespace {

struct PendingTransition {
  uint64_t id = 0;
  int kind = 0;
  GtkWidget* window = nullptr;
  WebViewPtr primary;
  WebViewPtr fallback;
  Song* song = nullptr;
  uint64_t generation = 0;
  std::string path;
  SessionInitCallback sendSessionInit;
  bool hasUnsavedChanges = false;
};

std::optional<PendingTransition> g_pending;  // UI thread only
// Transition prompt ids: 1, 2, ... for the whole process.
std::atomic<uint64_t> g_nextPromptId{1};

bool InterruptsPlayback(Song* song) { return song->transportRunning.load() || song->is_any_track_recording(); }

}  // namespace

bool IsProjectTransitionPromptPending() { return g_pending.has_value(); }

void ClearPendingProjectTransitionPrompt() { g_pending.reset(); }

bool SendUnsavedProjectTransitionPrompt(int kind, GtkWidget* window, const WebViewPtr& primary,
                                        const WebViewPtr& fallback, Song* song, uint64_t generation,
                                        const nlohmann::json&, const std::string& path,
                                        const SessionInitCallback& sendSessionInit) {
  if (g_pending) return true;
  WebViewPtr view = primary ? primary : fallback;
  if (!view || song == nullptr || song != GetRuntimeSong() || !IsMainShellPageLive()) return false;
  const bool unsaved = HasUnsavedChanges(song);
  const bool interrupts = InterruptsPlayback(song);
  if (!unsaved && !interrupts) return false;
  PendingTransition pending;
  pending.id = g_nextPromptId.fetch_add(1, std::memory_order_relaxed);
  pending.kind = kind;
  pending.window = window;
  pending.primary = primary;
  pending.fallback = fallback;
  pending.song = song;
  pending.generation = generation;
  pending.path = path;
  pending.sendSessionInit = sendSessionInit;
  pending.hasUnsavedChanges = unsaved;
  PostJsonToWebView(view.get(), {{"type", "unsavedProjectTransitionPrompt"},
                                 {"requestId", pending.id},
                                 {"transition", kind == 2 ? "projectLoad" : "newProject"},
                                 {"projectName", song->SongName},
                                 {"hasUnsavedChanges", unsaved},
                                 {"interruptsPlayback", interrupts}});
  g_pending = std::move(pending);
  return true;
}

void ReplyProjectTransitionCancelled(platform::WebView* webView, const std::string& reason) {
  SendProjectOperationToWebView(webView, "load", "Project load cancelled", 0, false, true);
  PostWebAckReply(webView, "projectLoad", {{"ok", false}, {"cancelled", true}, {"reason", reason}});
}

void HandleUnsavedProjectTransitionPromptResponse(uint64_t promptId, const std::string& action) {
  if (!g_pending || g_pending->id != promptId) return;
  PendingTransition pending = std::move(*g_pending);
  g_pending.reset();
  platform::WebView* view = pending.primary ? pending.primary.get() : pending.fallback.get();
  const bool stateUnchanged = pending.song == GetRuntimeSong() && IsMainShellSessionGenerationCurrent(pending.generation);
  bool proceed = false;
  if (stateUnchanged) {
    if (action == "save") {
      proceed = SaveProjectBeforeDestructiveTransition(pending.window, pending.song);
    } else if (action == "discard") {
      proceed = true;
    } else if (action == "continue") {
      proceed = !pending.hasUnsavedChanges;
    }
  }
  if (!proceed || pending.kind != 2) {
    ReplyProjectTransitionCancelled(view, action == "cancel" ? "userCancelled" : "transitionNotConfirmed");
    return;
  }
  ExecuteProjectLoadRequest(pending.window, pending.primary, pending.fallback, pending.path, pending.sendSessionInit,
                            true);
}

bool SaveProjectBeforeDestructiveTransition(GtkWidget*, Song* song) {
  if (song == nullptr) return false;
  std::string path = song->projectPath;
  if (path.empty()) {
    auto chosen = ShowSaveProjectDialog(GetDefaultProjectDirectory(song), MakeDefaultProjectFileName(song),
                                        "Save project as");
    if (!chosen) return false;
    path = *chosen;
  }
  try {
    return song->save_project_consistent(path);
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] ProjectSaveError code=transition_save_failed message=" << error.what() << '\n';
    return false;
  }
}

bool ConfirmSaveOrDiscardUnsavedChanges(GtkWidget* window, Song* song, const std::string& english,
                                        const std::string& spanish) {
  if (!HasUnsavedChanges(song)) return true;
  platform::MessageBoxRequest box;
  box.caption = "Tarnwick";
  box.text = SelectLocalizedString(english.c_str(), spanish.c_str());
  box.icon = platform::MessageBoxIcon::Question;
  box.buttons = platform::MessageBoxButtons::YesNoCancel;
  box.taskModal = true;
  box.owner = window;
  box.defaultAnswer = platform::MessageBoxResult::Cancel;
  switch (platform::GetMessageBoxService().Show(box)) {
    case platform::MessageBoxResult::Yes: return SaveProjectBeforeDestructiveTransition(window, song);
    case platform::MessageBoxResult::No: return true;
    default: return false;
  }
}

}  // namespace tw
