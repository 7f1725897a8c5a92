#pragma once
// The main window's command ids and keyboard shortcuts, and the helpers they share with the
// plug-in editor windows. Everything they change in the session goes to the core thread as
// commands. UI thread.
#include <string>

#include "ui/host/main_shell_window.h"

namespace tw {

class Song;
class Track;

// Ids 40012..40015: prepares an audio track off the core thread and queues it, inserted
// before the first return track, with an id no track uses.
void HandleAddTrackCommand(int id);
// Id 40009: converts one legacy XML project chosen in a dialog.
void RunSingleProjectConvert();
// Id 40010: converts every XML project of a chosen folder.
void RunBatchProjectConvert(GtkWidget* window);
// Keys typed in a plug-in editor window: numpad Enter and Space outside text inputs.
bool HandlePluginEditorKeyboardMessage(GtkWidget* editorWindow, const MainShellKeyMessage& message);
// True when target is a text input (GtkEntry, GtkTextView) inside an editor window.
bool IsTextInputInPluginEditor(GtkWidget* target);
// Routes an editor window's key presses through HandlePluginEditorKeyboardMessage.
void ConnectPluginEditorKeyboard(GtkWidget* editorWindow);

// The first selected track in the Song's order, or null.
Track* FindSelectedTrack(Song* song);
// Queue the selection move or the selected track's fire; false without a Song.
bool QueueAdjacentTrackSelectionFromKeyboard(Song* song, bool next);
bool QueueSelectedTrackFireFromKeyboard(Song* song);

}  // namespace tw
