/*
 * Turns menu ids and key presses into work on the running session. Changes to tracks and transport
 * are built as a CoreCommand and sent through PostCommand, while project conversion and MIDI map
 * saving call the Song directly. Track data is read under the Song's structureMutex, and the
 * callers here copy out an id or numbers for the command to carry. Main window keys enter at
 * HandleKeyboardMessage and menu ids at HandleCommand; an editor window's keys come in through
 * OnEditorKeyPress and share the fire helper. A true result tells the caller that the key or id
 * was taken, even if nothing could be done.
 */
#include "ui/host/main_window_commands.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include "records/session_modes.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "bus/prepared_track_payload.h"
#include "bus/ui_buses.h"
#include "platform/message_box.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/requests/midi_map_requests.h"
#include "ui/host/file_dialogs.h"
#include "ui/requests/project_load_request.h"
#include "ui/requests/project_messages.h"
#include "ui/requests/project_new_request.h"
#include "ui/requests/project_save_request.h"
#include "ui/requests/project_transition_prompt.h"
#include "ui/requests/track_preparation.h"
#include "ui/publish/session_init_senders.h"

namespace tw {
namespace {

// A command the queue refuses is handed to ReleaseCoreCommand before the result is given; the
// comma operator then makes that result false. Callers therefore have nothing to clean up after a
// failed post.
bool PostCommand(CoreCommand command) { return TryPostCoreCommand(command) || (ReleaseCoreCommand(command), false); }

bool ConfirmReplacingSession(Song* song) {
  return ConfirmSaveOrDiscardUnsavedChanges(
      GetMainShellWindowHandle(), song,
      "Do you want to save changes to the current project before converting projects?",
      "¿Quieres guardar los cambios del proyecto actual antes de convertir proyectos?");
}

// Puts the suffix between stem and extension and stays in the source folder, so the source file is
// not the one written: "/p/song.xml" with "_new2024" gives "/p/song_new2024.xml".
std::string ConvertedPath(const std::filesystem::path& file, const char* suffix) {
  return (file.parent_path() / (file.stem().string() + suffix + file.extension().string())).string();
}

// The core chooses between play and stop when it runs the toggle, from what the commands before
// it left, so that every press counts however fast they come.
void PlayOrStop() { PostCommand(CoreCommand(cmd::TransportToggle{1})); }

// The core takes the step from the mode the track holds when it runs it; the mode read here only
// names the likely result in the log.
void StepSelectedTrackMidiOutputMode(Song* song) {
  int id = -1;
  int mode = 0;
  {
    // FindSelectedTrack locks structureMutex again on this thread, so the mutex has to allow
    // nested locking. The outer lock keeps the track in place while its id and mode are read.
    std::lock_guard lock(song->structureMutex);
    Track* track = FindSelectedTrack(song);
    if (track == nullptr) return;
    id = track->id;
    mode = track->midiOutputMode.load();
  }
  // Modes run 0 to 3 and wrap: 0 gives 1, 2 gives 3, and 3 or a value outside the range gives 0.
  const int next = mode >= 0 && mode < 3 ? mode + 1 : 0;
  const bool queued = PostCommand(CoreCommand(cmd::TrackSetMidiOutputMode{.trackId = id, .step = 1}));
  TW_LOG(3, 1) << "[MIDI] Track " << id << " midiOutputMode -> " << next << " queued=" << (queued ? 1 : 0) << '\n';
}

void DeleteLastTrack(Song* song) {
  std::lock_guard lock(song->structureMutex);
  // Walks from the back and skips return tracks, so with audio tracks 1 and 4 followed by return
  // track 2, track 4 is deleted. With nothing but return tracks, no command is sent.
  for (auto it = song->tracks.rbegin(); it != song->tracks.rend(); ++it) {
    Track* track = *it;
    if (track == nullptr || track->type.load() == TrackType::kReturn) continue;
    cmd::TrackDelete payload;
    payload.trackId = track->id;
    // Prepared under the same lock as the choice of the track, so both are based on one state of
    // the track list.
    payload.room = PrepareTrackDeleteRoom(*song, 1);
    PostCommand(CoreCommand(payload));
    return;
  }
}

void ShowAbout(const std::string& versionLabel) {
  ShowInfoMessage("About this software", versionLabel + "\n\nMade with care for live looping.");
}

// Connected to the editor's toplevel, so widget is the window whose focused child becomes the
// target. Returning TRUE stops GTK from passing the key on to that child; FALSE lets the plug-in
// editor's widgets have it.
gboolean OnEditorKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer) {
  MainShellKeyMessage message;
  // GDK has separate key values for "n" and "N"; upper-casing gives one value whatever Shift or
  // Caps Lock did.
  message.keyval = gdk_keyval_to_upper(event->keyval);
  message.ctrl = (event->state & GDK_CONTROL_MASK) != 0;
  message.shift = (event->state & GDK_SHIFT_MASK) != 0;
  message.alt = (event->state & GDK_MOD1_MASK) != 0;
  message.target = gtk_window_get_focus(GTK_WINDOW(widget));
  return HandlePluginEditorKeyboardMessage(widget, message) ? TRUE : FALSE;
}

}  // namespace

Track* FindSelectedTrack(Song* song) {
  if (song == nullptr) return nullptr;
  // The lock ends with this call, but the returned pointer lives on. A caller that reads the track
  // must hold structureMutex around both the call and the reads, as the two callers here do.
  std::lock_guard lock(song->structureMutex);
  for (Track* track : song->tracks) {
    if (track != nullptr && track->selected) return track;
  }
  return nullptr;
}

// Sends only a direction, 1 for next and 0 for previous; no track is looked up here. A failed post
// is logged and still returns true, since the key has been used up.
bool QueueAdjacentTrackSelectionFromKeyboard(Song* song, bool next) {
  if (song == nullptr) return false;
  if (!PostCommand(CoreCommand(cmd::TrackSelectStep{.next = static_cast<uint8_t>(next ? 1 : 0)}))) {
    TW_LOG(3, 1) << "MainShellWindow::HandleKeyboardMessage failed to queue adjacent TrackSelect\n";
  }
  return true;
}

bool QueueSelectedTrackFireFromKeyboard(Song* song) {
  if (song == nullptr) return false;
  int id = -1;
  {
    std::lock_guard lock(song->structureMutex);
    Track* track = FindSelectedTrack(song);
    // Falls back on the Song's own notion of the selected track when no track in the list carries
    // the selected flag.
    if (track == nullptr) track = song->get_selected_track();
    if (track != nullptr) id = track->id;
  }
  // The id keeps its starting value of -1 when neither lookup found a track. The key still counts
  // as handled, so it does not go on to do something else.
  if (id < 0) {
    TW_LOG(3, 1) << "MainShellWindow::HandleKeyboardMessage NumpadEnter TrackFire ignored: no selected track\n";
    return true;
  }
  cmd::TrackFire fire;
  fire.trackId = id;
  const bool queued = PostCommand(CoreCommand(fire));
  TW_LOG(3, 1) << "MainShellWindow::HandleKeyboardMessage NumpadEnter TrackFire trackId=" << id
               << " queued=" << (queued ? 1 : 0) << '\n';
  return true;
}

bool MainShellWindow::HandleKeyboardMessage(const MainShellKeyMessage& m) {
  const bool noModifier = !m.ctrl && !m.shift && !m.alt;
  // Handled before the Song is looked up, so fullscreen can be toggled while there is no session.
  if (m.keyval == GDK_KEY_F11) {
    if (!noModifier) return false;
    if (!m.repeat) ToggleFullscreen();
    return true;
  }
  Song* song = GetRuntimeSong();
  if (song == nullptr) return false;
  switch (m.keyval) {
    case GDK_KEY_KP_Enter:
      if (!noModifier || IsInsideHostWindow(m.target)) return false;
      // Auto-repeat of a held key is swallowed: it returns true but fires nothing, so one press
      // gives one fire. Space below follows the same rule.
      if (!m.repeat) QueueSelectedTrackFireFromKeyboard(song);
      return true;
    case GDK_KEY_space:
      if (!noModifier || IsInsideHostWindow(m.target)) return false;
      if (!m.repeat) PostCommand(CoreCommand(cmd::TransportToggle{}));
      return true;
    // The arrows check neither modifiers nor repeat, so a held arrow keeps stepping through the
    // tracks.
    case GDK_KEY_Left:
      QueueAdjacentTrackSelectionFromKeyboard(song, false);
      return true;
    case GDK_KEY_Right:
      QueueAdjacentTrackSelectionFromKeyboard(song, true);
      return true;
    case GDK_KEY_F1:
      PlayOrStop();
      return true;
    case GDK_KEY_N:
      if (!m.ctrl) return false;
      // Shift does not block the shortcut but selects the variant: Ctrl+N passes false and
      // Ctrl+Shift+N passes true, matching menu ids 40001 and 40002. Ctrl+S does the same for
      // 40003 and 40004.
      ExecuteNewProjectFromMenu(m.shift);
      return true;
    case GDK_KEY_S:
      if (!m.ctrl) return false;
      ExecuteProjectSaveFromMenu(m.shift);
      return true;
    case GDK_KEY_M:
      if (!m.ctrl || !m.alt) return false;
      StepSelectedTrackMidiOutputMode(song);
      return true;
    default:
      return false;
  }
}

// Climbs from the focused widget towards the toplevel and stops at the first match. A text input
// found before the host panel or window gives true; reaching either of those names first gives
// false. The names must equal those set in Win32PluginEditorHost::build_.
bool IsTextInputInPluginEditor(GtkWidget* target) {
  for (GtkWidget* w = target; w != nullptr; w = gtk_widget_get_parent(w)) {
    if (GTK_IS_ENTRY(w) || GTK_IS_TEXT_VIEW(w)) return true;
    const char* name = gtk_widget_get_name(w);
    if (name != nullptr && (std::string(name) == "TarnwickPluginEditorHostPanel" ||
                            std::string(name) == "TarnwickPluginEditorHostWindow")) {
      return false;
    }
  }
  return false;
}

bool HandlePluginEditorKeyboardMessage(GtkWidget*, const MainShellKeyMessage& m) {
  // Keys with a modifier or typed into a text field are left to the plug-in, so a space in a
  // preset name does not start the transport.
  if (m.ctrl || m.shift || m.alt || IsTextInputInPluginEditor(m.target)) return false;
  // May be null; the fire helper tests for that itself, and the transport toggle does not need the
  // Song.
  Song* song = GetRuntimeSong();
  if (m.keyval == GDK_KEY_KP_Enter) {
    if (!m.repeat) QueueSelectedTrackFireFromKeyboard(song);
    return true;
  }
  if (m.keyval == GDK_KEY_space) {
    if (!m.repeat) PostCommand(CoreCommand(cmd::TransportToggle{}));
    return true;
  }
  return false;
}

void ConnectPluginEditorKeyboard(GtkWidget* editorWindow) {
  g_signal_connect(editorWindow, "key-press-event", G_CALLBACK(OnEditorKeyPress), nullptr);
}

void HandleAddTrackCommand(int commandId) {
  Song* song = GetRuntimeSong();
  if (song == nullptr) return;
  // The four ids map onto modes 0 to 3: 40012 gives 0 and 40015 gives 3.
  const int quantizeMode = commandId - 40012;
  int sceneCount = 0;
  int insertIndex = 0;
  int newId = 0;
  {
    std::lock_guard lock(song->structureMutex);
    sceneCount = song->sceneCount;
    insertIndex = song->place_for_new_track(-1);
    // Starting at -1 makes the first id 0 when the list is empty; with ids 0, 1 and 4 the new one
    // is 5. Gaps are not filled.
    int largest = -1;
    for (Track* track : song->tracks) {
      if (track == nullptr) continue;
      // Return tracks count too: a new id must not name a track that exists.
      largest = std::max(largest, track->id);
    }
    newId = largest + 1;
  }
  // The same preparation as the page's add: a track the core drops is freed on the UI thread,
  // never on the core thread that drops it.
  std::shared_ptr<ui_cmd::PreparedTrackPayload> payload;
  int64_t prepareUs = 0;
  try {
    // Runs after the lock is released, on the numbers copied above, so preparing the track does
    // not hold up other users of structureMutex. If it throws, no command has been queued yet and
    // the session stays as it was.
    payload = PrepareTrackOffCore(newId, sceneCount, quantizeMode, prepareUs, song);
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] TrackPrepareOffCore failed source=native-menu trackId=" << newId << " qmode=" << quantizeMode
                 << " scenes=" << sceneCount << " message=" << error.what() << '\n';
    return;
  }
  TW_LOG(1, 1) << "[DIAG] TrackPrepareOffCore source=native-menu trackId=" << newId << " qmode=" << quantizeMode
               << " scenes=" << sceneCount << " prepareUs=" << prepareUs << '\n';
  cmd::TrackAdd add;
  add.trackId = newId;
  add.quantizeMode = quantizeMode;
  add.isRecordMonitor = 0;
  add.trackType = 0;
  add.insertIndex = insertIndex;
  // A stored preference outside 0 to 2 is pulled to the nearest end, so 7 becomes 2.
  add.monitorStyle = std::clamp(GetPreferencesSnapshot().defaultTrackMonitorStyle, 0, 2);
  add.prepared = decltype(add.prepared)::make(std::move(payload));
  add.room = PrepareTrackAddRoom(*song);
  PostCommand(CoreCommand(add));
}

// Converts by loading the file into the running Song and saving it under a new name, so the
// current session is replaced. Cancelling the dialog or the save prompt leaves before anything
// changes.
void RunSingleProjectConvert() {
  auto file = ShowOpenXmlFileDialog(GetDialogFallbackFolder());
  if (!file) return;
  Song* song = GetRuntimeSong();
  if (song == nullptr || !ConfirmReplacingSession(song)) return;
  // The pending prompt and any load in flight are dealt with before new_project, since both belong
  // to the session that is about to be replaced.
  WithdrawProjectTransitionPrompt();
  SupersedeProjectLoadInFlight();
  song->new_project(-1, -1, *file);
  SendProjectLoaded(*file);
  const std::string output = ConvertedPath(*file, "_new2024");
  // A failed save shows no message here, and the converted project stays loaded.
  if (song->save_project_consistent(output)) {
    ShowInfoMessage("Save successful", SelectLocalizedString("The file was saved successfully as ",
                                                             "El archivo se ha guardado satisfactoriamente como ") +
                                           output);
  }
}

// Asks for everything first: folder, subfolders, then unsaved changes, once for the whole batch.
// The session is not replaced until all three are answered and at least one XML file was found.
void RunBatchProjectConvert(GtkWidget* window) {
  Song* song = GetRuntimeSong();
  auto folder = ShowSelectFolderDialog(SelectLocalizedString("Select a folder to search for XML files",
                                                             "Selecciona una carpeta para buscar archivos XML"),
                                       GetDefaultProjectDirectory(song));
  if (!folder) return;
  platform::MessageBoxRequest ask;
  ask.caption = SelectLocalizedString("Include subfolders", "Incluir subcarpetas");
  ask.text = SelectLocalizedString("Do you want to include subfolders in the search?",
                                   "¿Quieres incluir subcarpetas en la búsqueda?");
  ask.icon = platform::MessageBoxIcon::Question;
  ask.buttons = platform::MessageBoxButtons::YesNoCancel;
  ask.owner = window;
  ask.defaultAnswer = platform::MessageBoxResult::Cancel;
  const auto answer = platform::GetMessageBoxService().Show(ask);
  if (answer == platform::MessageBoxResult::Cancel) return;
  // The list is complete before the first save, so the "_CONVERTED.xml" files this run writes into
  // the same folders are not picked up by its own loop.
  const auto files = FindFilesWithExtension(*folder, "xml", answer == platform::MessageBoxResult::Yes);
  if (files.empty()) {
    ShowInfoMessage("Batch conversion", SelectLocalizedString("No XML files were found to convert.",
                                                              "No se encontraron archivos XML para convertir."));
    return;
  }
  if (!ConfirmReplacingSession(GetRuntimeSong())) return;
  WithdrawProjectTransitionPrompt();
  SupersedeProjectLoadInFlight();
  int converted = 0;
  for (const std::string& path : files) {
    // Fetched anew for each file instead of trusting the pointer from before the dialogs. If the
    // Song is gone the loop ends, and the message below reports the files saved so far.
    song = GetRuntimeSong();
    if (song == nullptr) break;
    TW_LOG(3, 1) << "Load project: " << path << '\n';
    song->new_project(-1, -1, path);
    TW_LOG(3, 1) << "Loaded project: " << path << '\n';
    const std::string output = ConvertedPath(path, "_CONVERTED");
    TW_LOG(3, 1) << "Save project: " << output << '\n';
    if (song->save_project_consistent(output)) ++converted;
  }
  ShowInfoMessage("Batch conversion", SelectLocalizedString("Project conversion has finished. Files converted: ",
                                                            "La conversión de proyectos ha terminado. Archivos convertidos: ") +
                                          std::to_string(converted));
}

// Returns true for an id it knows, even when a missing Song means nothing is done, and false for
// others so that the caller can try elsewhere.
bool MainShellWindow::HandleCommand(int id) {
  Song* song = GetRuntimeSong();
  switch (id) {
    case 40001: ExecuteNewProjectFromMenu(false); return true;
    case 40002: ExecuteNewProjectFromMenu(true); return true;
    case 40003: ExecuteProjectSaveFromMenu(false); return true;
    case 40004: ExecuteProjectSaveFromMenu(true); return true;
    case 40005:
      if (song != nullptr) song->save_midi_map("MidiMapping.xml");
      return true;
    case 40006:
      // The Song is looked up again after the dialog closes, because the pointer read at the top
      // dates from before the user's choice.
      if (auto path = ShowSaveMidiMapDialog(); path && GetRuntimeSong() != nullptr) GetRuntimeSong()->save_midi_map(*path);
      return true;
    case 40007: PostMenuCommandToUi(); return true;
    case 40008: TW_LOG(3, 1) << "MainShellWindow::OnLoadMidiMap (DEPRECATED)\n"; return true;
    case 40009: RunSingleProjectConvert(); return true;
    case 40010: RunBatchProjectConvert(window); return true;
    case 40011: RequestClose(); return true;
    case 40012:
    case 40013:
    case 40014:
    case 40015: HandleAddTrackCommand(id); return true;
    case 40016:
      if (song != nullptr) DeleteLastTrack(song);
      return true;
    case 40017: ShowAbout(title); return true;
    default: return false;
  }
}

}  // namespace tw
