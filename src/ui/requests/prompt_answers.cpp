/*
 * Passes the page's answers to the flow that opened each prompt, and defers MIDI exports until the
 * message being handled is done. An answer is checked for JSON types first, then its prompt id and
 * action go to the close, project transition or manual audio save handler according to the message
 * type. Exports carry their own copy of the request and the session generation across the queue,
 * so they depend on nothing owned by the caller.
 */
#include "ui/requests/prompt_answers.h"

#include <nlohmann/json.hpp>

#include "runtime/ui_dispatch.h"
#include "ui/host/close_flow.h"
#include "plugins/plugin_gui_manager.h"
#include "ui/requests/midi_export_requests.h"
#include "ui/requests/project_save_request.h"
#include "ui/requests/project_transition_prompt.h"

namespace tw {

void HandlePromptAnswerRequest(const std::string& type, const nlohmann::json& request) {
  if (type == "spaAppModalVisibility") {
    auto visible = request.find("visible");
    auto source = request.find("source");
    // A member that is missing passes this test and gets its default below; one that is present
    // with another type, null included, drops the whole notice.
    if ((visible != request.end() && !visible->is_boolean()) || (source != request.end() && !source->is_string())) {
      return;
    }
    SetSpaModalPluginEditorSuppression(source != request.end() ? source->get<std::string>() : std::string(),
                                       visible != request.end() && visible->get<bool>());
    return;
  }
  auto id = request.find("requestId");
  auto action = request.find("action");
  // Ids must be unsigned JSON integers, so -1 or 1.0 is ignored and the prompt stays open.
  if ((id != request.end() && !id->is_number_unsigned()) || (action != request.end() && !action->is_string())) return;
  // A missing id becomes 0, which the transition handler refuses, as its ids start at 1.
  const uint64_t promptId = id != request.end() ? id->get<uint64_t>() : 0;
  // Without an action the answer counts as "cancel", the choice that discards nothing.
  const std::string answer = action != request.end() ? action->get<std::string>() : "cancel";
  if (type == "unsavedClosePromptResponse") {
    HandleUnsavedClosePromptResponse(promptId, answer);
  } else if (type == "unsavedProjectTransitionPromptResponse") {
    HandleUnsavedProjectTransitionPromptResponse(promptId, answer);
  } else if (type == "manualSaveAudioPromptResponse") {
    HandleManualSaveAudioPromptResponse(promptId, answer);
  }
}

void QueueMidiExportRequest(const WebViewPtr& webView, const std::string& type, const nlohmann::json& request) {
  const uint64_t generation = GetMainShellSessionGeneration();
  // The pool export gets null in place of the request, which saves copying it.
  nlohmann::json copy = type == "exportMidi:pool" ? nlohmann::json(nullptr) : request;
  ScheduleUiCall(0, [webView, type, copy = std::move(copy), generation]() {
    // A generation that has moved on since queueing means another web view session, so the export
    // is dropped without a reply.
    if (!IsMainShellSessionGenerationCurrent(generation)) return;
    platform::WebView* view = webView.get();
    if (type == "exportMidi:clip") {
      ExecuteExportMidiClipRequest(view, copy);
    } else if (type == "exportMidi:layer") {
      ExecuteExportMidiLayerRequest(view, copy);
    } else if (type == "exportMidi:tracks") {
      ExecuteExportMidiTracksRequest(view, copy);
    } else if (type == "exportMidi:scenes") {
      ExecuteExportMidiScenesRequest(view, copy);
    } else {
      // Takes "exportMidi:pool" and also any type not matched above.
      ExecuteExportMidiPoolRequest(view, copy);
    }
  });
}

}  // namespace tw
