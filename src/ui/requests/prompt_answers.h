#pragma once
// The page's answers to the host's prompts, its modal-surface notices, and the MIDI exports
// that run after the current message. UI thread.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ui/host/web_message.h"

namespace tw {

// "spaAppModalVisibility", "unsavedClosePromptResponse",
// "unsavedProjectTransitionPromptResponse", "manualSaveAudioPromptResponse". An answer whose
// "requestId" or "action" has another JSON type is ignored.
void HandlePromptAnswerRequest(const std::string& type, const nlohmann::json& request);
// The five "exportMidi:" types: queued with no delay; run only while the session is current.
void QueueMidiExportRequest(const WebViewPtr& webView, const std::string& type, const nlohmann::json& request);

}  // namespace tw
