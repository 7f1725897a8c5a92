#pragma once
// Closing the main window never loses unsaved work: the page (or, without a live page, a
// native box) asks whether to save, discard or cancel; then the orderly end of the process
// starts. UI thread.
#include <cstdint>
#include <string>

namespace tw {

class Song;

// Posts {"type":"unsavedClosePrompt","requestId","projectName"} to the main web view; false
// when there is no view or no live page on it.
bool SendUnsavedClosePromptToWebView(uint64_t requestId, const std::string& projectName);
// The page's answer to the open close prompt; ignored unless its id is the open prompt's.
void HandleUnsavedClosePromptResponse(uint64_t promptId, const std::string& action);
// Saves the project for closing (asking for a file when it has none); true when saved or
// when there is no Song. A failure is logged and shown in a box; false without asking while
// another such save's dialog is open.
bool SaveProjectForClosePrompt(Song* song);
// Stops the core and the audio, stores the placement, closes editors and asks for the quit.
void CompleteCloseAfterUnsavedCheck();

}  // namespace tw
