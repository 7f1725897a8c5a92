/*
 * Answers the page's requests to save MIDI as Standard MIDI Files: one cell, one layer, chosen
 * tracks, chosen scenes, or the MIDI tracks of the whole song. A handler checks its ids, copies
 * events and tempos out of the Song under structureMutex, releases the lock, and only then opens a
 * dialog and writes. The copies are what make this order work: the dialog can stay open for long
 * without blocking the Song, and later edits do not reach the data being written. Tracks, scenes
 * and pool exports share CollectCell and MidiExportEntry; the cell and layer exports keep one list
 * per layer with its own tempo.
 */
#include "ui/requests/midi_export_requests.h"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "engine/audio_server.h"
#include "records/session_modes.h"
#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/media/standard_midi_file_writer.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/request_ids.h"
#include "ui/host/request_dialog_guard.h"
#include "ui/host/web_message.h"
#include "ui/requests/midi_clip_requests.h"
#include "ui/requests/project_request_helpers.h"
#include "ui/requests/request_readers.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

using nlohmann::json;

// Ticks per quarter note for every file written here. At 120 bpm and 48000 Hz a beat is 24000
// samples, so one tick spans 50 samples.
constexpr int kPpq = 480;

// One file of a tracks, scenes or pool export.
struct MidiExportEntry {
  // File name without ".mid". It may repeat between entries; WriteEntries makes it unique.
  std::string baseName;
  // One list per cell that had events, so no inner list is empty. The cells run over the scenes
  // for a track's entry and over the tracks for a scene's entry.
  std::vector<std::vector<MidiEvent>> lists;
  // A single tempo for the whole file, whatever number of layers went into it.
  double bpm = 120.0;
};

// One MIDI layer of a cell export.
struct MidiLayerSnap {
  // May be empty: the cell export keeps a layer that has a clip without events, which CollectCell
  // would skip.
  std::vector<MidiEvent> events;
  double bpm = 120.0;
};

// Returns void so that a handler can answer and leave in one statement, `return Fail(...)`.
void Fail(platform::WebView* webView, const char* op, const std::string& error) {
  PostWebAckReply(webView, op, {{"ok", false}, {"error", error}});
}

// Tells the outcome in a box, unless a dialog of the same request is open: the reply carries
// the outcome either way, and a box is not stacked over another.
void ShowNotice(const char* op, const char* caption, const std::string& text) {
  // The guard lives until the function returns, so it is still held while the box is shown.
  RequestDialogGuard dialog(op);
  if (dialog.held()) ShowInfoMessage(caption, text);
}

// `error` is the short text for the page, `text` the long one for the box. Call it without
// structureMutex, since a box waits on the user; the handlers unlock first.
void FailWithBox(platform::WebView* webView, const char* op, const std::string& error, const std::string& text) {
  ShowNotice(op, "MIDI Export Error", text);
  Fail(webView, op, error);
}

// Event times are in samples, so the file builders need this rate as well as the tempo to place an
// event in ticks.
double SampleRate() { return AudioServer::instance()->getSampleRate(); }

// The layer's own tempo, else its recorded one, else the session's.
double LayerTempo(double playbackBpm, double originalBpm, double songBpm) {
  // Zero or less counts as not set. With playback 0, original 98 and session 120 the result is 98.
  if (playbackBpm > 0) return playbackBpm;
  if (originalBpm > 0) return originalBpm;
  return songBpm;
}

// A pool entry can be null or a free slot, so both are ruled out before the clip counts. EventsOf
// relies on this test, because it uses the layer and its clip unchecked.
bool IsMidiLayer(const Layer* layer) { return layer != nullptr && !layer->slotFree && layer->midi != nullptr; }

// Returns the caller's own list, which stays valid after the lock is released. The length is only
// there because get_events fills it in.
std::vector<MidiEvent> EventsOf(const Layer* layer) {
  std::vector<MidiEvent> events;
  uint32_t length = 0;
  MidiClip::get_events(layer->midi, events, length);
  return events;
}

// The cell's non-empty MIDI layer lists, in pool order, appended to one list; the tempo of each
// contributing layer with a playback tempo replaces `bpm`. Caller holds the structure mutex.
bool CollectCell(const Scene* cell, std::vector<MidiEvent>& out, double& bpm) {
  bool any = false;
  if (cell == nullptr) return false;
  for (const Layer* layer : cell->layers) {
    if (!IsMidiLayer(layer)) continue;
    std::vector<MidiEvent> events = EventsOf(layer);
    // Skipping here, before the tempo line, keeps a layer without events from changing the file's
    // tempo.
    if (events.empty()) continue;
    // Appended as they are, so `out` is in pool order and not in time order: layers with events at
    // 0, 24000 and at 0, 12000 give 0, 24000, 0, 12000.
    out.insert(out.end(), events.begin(), events.end());
    // The last one wins: layers at 100, 0 and 140 leave 140. If none has a tempo, the caller's
    // starting value stays.
    if (layer->PlaybackBpm > 0) bpm = layer->PlaybackBpm;
    any = true;
  }
  return any;
}

bool IsMidiTrack(const Track* track) { return track != nullptr && track->type.load() == TrackType::kMidi; }

// An unnamed track with id 7 becomes "track_7", which stays apart from other unnamed tracks.
std::string TrackFileName(Track* track) {
  const std::string name = track->get_name();
  return name.empty() ? "track_" + std::to_string(track->id) : SanitizeMidiExportName(name);
}

// One entry of a track: a list per cell that has MIDI, in scene order. Caller holds the lock.
MidiExportEntry TrackEntry(Song& song, Track* track) {
  MidiExportEntry entry;
  entry.baseName = TrackFileName(track);
  // Starting value only. CollectCell gets the same variable for each cell, so a tempo found in a
  // later scene replaces one from an earlier scene.
  entry.bpm = song.get_bpm();
  for (const Scene* cell : track->scenes) {
    std::vector<MidiEvent> list;
    // A cell without events leaves no gap: with MIDI in scenes 0 and 2 only, the lists are 0 and
    // 1, and the scene index is not kept.
    if (CollectCell(cell, list, entry.bpm)) entry.lists.push_back(std::move(list));
  }
  return entry;
}

// Writes each entry as a format 1 file into the folder; entries with the same name get "_2",
// "_3", ... so that none replaces another. The number of files written.
int WriteEntries(const std::string& folder, const std::vector<MidiExportEntry>& entries) {
  const double rate = SampleRate();
  std::set<std::string> used;
  int written = 0;
  for (const MidiExportEntry& entry : entries) {
    std::string name = entry.baseName;
    // insert() reports false while the name is taken, and each retry starts again from baseName.
    // "Bass", "Bass", "Bass_2" become "Bass", "Bass_2", "Bass_2_2".
    for (int n = 2; !used.insert(name).second; ++n) name = entry.baseName + "_" + std::to_string(n);
    const std::string path = (fs::path(folder) / (name + ".mid")).string();
    // A failed write adds 0 and the loop goes on, so the result can be lower than the number of
    // entries.
    written += WriteBytesToFile(path, BuildStandardMidiFileMultiTrack(entry.lists, entry.bpm, rate, kPpq)) ? 1 : 0;
  }
  return written;
}

std::string ProjectFolder(Song& song) { return song.projectDir; }

// What show() chose. Nothing when the request has been answered instead: "cancelled", or
// "dialogBusy" while a dialog of the same request is open.
template <class Show>
DialogResult Ask(platform::WebView* webView, const char* op, Show show) {
  // Held until the return and thus for as long as show() runs; a request with the same `op`
  // arriving meanwhile is turned away below.
  RequestDialogGuard dialog(op);
  if (!dialog.held()) {
    Fail(webView, op, kDialogBusyError);
    return std::nullopt;
  }
  DialogResult chosen = show();
  // The reply has gone out here, so a caller that gets nothing back must return without posting
  // another.
  if (!chosen) Fail(webView, op, "cancelled");
  return chosen;
}

// The chosen path may come without an extension; callers pass it through EnsureMidExtension before
// writing.
DialogResult AskFile(platform::WebView* webView, const char* op, Song& song, const std::string& base) {
  return Ask(webView, op, [&] { return ShowExportMidiFileDialog(ProjectFolder(song), base); });
}

DialogResult AskFolder(platform::WebView* webView, const char* op, const char* english, const char* spanish,
                       Song& song) {
  return Ask(webView, op,
             [&] { return ShowSelectFolderDialog(SelectLocalizedString(english, spanish), ProjectFolder(song)); });
}

}  // namespace

// Makes a name usable as a Windows file name by replacing bytes one for one, so the length stays
// the same: "Lead/1:A" becomes "Lead_1_A". An empty name becomes "clip".
std::string SanitizeMidiExportName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    // Without the cast, bytes of 0x80 and up would be negative where char is signed and pass as
    // control characters, which would spoil UTF-8 names.
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  return out.empty() ? "clip" : out;
}

// The size test comes first because size() - 4 would wrap around on a shorter path and make
// compare() throw. "take" and "take.v2" become "take.mid" and "take.v2.mid".
std::string EnsureMidExtension(const std::string& path) {
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".mid") == 0) return path;
  return path + ".mid";
}

// Exports the MIDI layers of one cell, the crossing of a track and a scene. They go into one file
// the user names, which is the default, or into one file per layer in a chosen folder.
void ExecuteExportMidiClipRequest(platform::WebView* webView, const json& request) {
  const char* op = "exportMidi:clip";
  RequestMembers members(request);
  const std::string sceneId = members.string("sceneId");
  const bool merge = members.boolean("mergeLayers", true);
  // Covers both reads above, so it has to come after the last of them.
  if (members.malformed()) return RefuseMalformedRequest(webView, op);
  const int trackId = ParseTrackIdField(request, "trackId");
  const int sceneIndex = ParseSceneIdString(sceneId);
  TW_LOG(3, 1) << "[MIDI-EXPORT] clip request trackId=" << trackId << " sceneIdStr='" << sceneId
               << "' sceneIndex=" << sceneIndex << " mergeLayers=" << (merge ? 1 : 0) << '\n';
  // Past this test sceneIndex is not negative, which the cast to size_t further down depends on.
  if (trackId < 0 || sceneIndex < 0) {
    return FailWithBox(webView, op, "invalid ids",
                       "exportMidi:clip — invalid ids. trackIdInt=" + std::to_string(trackId) +
                           " sceneIndex=" + std::to_string(sceneIndex) + " sceneIdStr='" + sceneId + "'");
  }
  Song* song = GetRuntimeSong();
  if (song == nullptr) return FailWithBox(webView, op, "song nullptr", "exportMidi:clip — no current song");
  const double songBpm = song->get_bpm();
  std::vector<MidiLayerSnap> snaps;
  std::string trackName;
  {
    // A unique_lock, because the failure paths below must release it before they show a box.
    std::unique_lock lock(song->structureMutex);
    Track* track = nullptr;
    for (Track* t : song->tracks) {
      if (t != nullptr && t->id == trackId) {
        track = t;
        break;
      }
    }
    if (track == nullptr || sceneIndex >= static_cast<int>(track->scenes.size())) {
      // Read before the unlock, since the track list may only be looked at under the lock.
      const size_t total = song->tracks.size();
      lock.unlock();
      return FailWithBox(webView, op, "track/scene not found",
                         "exportMidi:clip — track/scene not found. trackIdInt=" + std::to_string(trackId) +
                             " sceneIndex=" + std::to_string(sceneIndex) + " totalTracks=" + std::to_string(total));
    }
    trackName = track->get_name();
    const Scene* cell = track->scenes[static_cast<size_t>(sceneIndex)];
    if (cell == nullptr) {
      lock.unlock();
      return FailWithBox(webView, op, "scene nullptr", "exportMidi:clip — scene nullptr");
    }
    TW_LOG(3, 1) << "[MIDI-EXPORT] clip scene found, layers=" << cell->layers.size() << '\n';
    for (const Layer* layer : cell->layers) {
      if (!IsMidiLayer(layer)) continue;
      // Each layer keeps its own tempo here, with the recorded and session tempos as fallbacks.
      snaps.push_back({EventsOf(layer), LayerTempo(layer->PlaybackBpm, layer->OriginalBpm, songBpm)});
    }
  }
  TW_LOG(3, 1) << "[MIDI-EXPORT] clip layerSnaps.size()=" << snaps.size() << '\n';
  // True for a cell without layers as well as for one whose layers hold no MIDI.
  if (snaps.empty()) {
    ShowNotice(op, "MIDI Export",
               SelectLocalizedString("No MIDI data found in this cell.\nThe cell may have layers but no recorded MIDI notes.",
                                     "No se han encontrado datos MIDI en esta celda.\nLa celda puede tener capas, "
                                     "pero no notas MIDI grabadas."));
    return Fail(webView, op, "no MIDI layers");
  }
  const std::string base = SanitizeMidiExportName(trackName);
  const double rate = SampleRate();
  if (merge) {
    const DialogResult chosen = AskFile(webView, op, *song, base);
    if (!chosen) return;
    std::vector<MidiEvent> all;
    for (const MidiLayerSnap& snap : snaps) all.insert(all.end(), snap.events.begin(), snap.events.end());
    const std::string path = EnsureMidExtension(*chosen);
    // One file has one tempo, that of the first MIDI layer: layers at 100 and 140 give a file at
    // 100. front() is valid because empty `snaps` returned above.
    if (!WriteBytesToFile(path, BuildStandardMidiFileSingleTrack(std::move(all), snaps.front().bpm, rate, kPpq))) {
      return Fail(webView, op, "write failed");
    }
    PostWebAckReply(webView, op, {{"ok", true}, {"path", path}});
    return;
  }
  const DialogResult folder =
      AskFolder(webView, op, "Export MIDI layers to folder", "Exportar capas MIDI a carpeta", *song);
  if (!folder) return;
  int count = 0;
  for (size_t i = 0; i < snaps.size(); ++i) {
    // The number counts MIDI layers, not pool slots: a pool of MIDI, audio, MIDI gives "_layer1"
    // and "_layer2".
    const std::string path = (fs::path(*folder) / (base + "_layer" + std::to_string(i + 1) + ".mid")).string();
    count += WriteBytesToFile(path, BuildStandardMidiFileSingleTrack(snaps[i].events, snaps[i].bpm, rate, kPpq)) ? 1 : 0;
  }
  PostWebAckReply(webView, op, {{"ok", true}, {"count", count}});
}

// Exports a single layer to a file the user names. Failures go to the page only, without a box.
void ExecuteExportMidiLayerRequest(platform::WebView* webView, const json& request) {
  const char* op = "exportMidi:layer";
  RequestMembers members(request);
  const std::string sceneId = members.string("sceneId");
  const std::string layerId = members.string("layerId");
  if (members.malformed()) return RefuseMalformedRequest(webView, op);
  const int trackId = ParseTrackIdField(request, "trackId");
  const int sceneIndex = ParseSceneIdString(sceneId);
  const int layer = ParseLayerIdString(layerId);
  if (trackId < 0 || sceneIndex < 0 || layer < 0) return Fail(webView, op, "invalid ids");
  Song* song = GetRuntimeSong();
  if (song == nullptr) return Fail(webView, op, "song nullptr");
  MidiLayerTarget target;
  const char* reason = nullptr;
  // Takes the Song's lock itself, so it is called without holding it. `target` then owns a copy of
  // the events.
  if (!ResolveMidiLayerTarget(song, trackId, sceneIndex, layer, target, reason)) {
    return Fail(webView, op, reason != nullptr ? reason : "not found");
  }
  // A free slot counts as found, so success above does not yet mean there is anything to export.
  if (target.slotFree || !target.hasMidi) return Fail(webView, op, "no MIDI clip");
  const double bpm = LayerTempo(target.playbackBpm, target.originalBpm, song->get_bpm());
  std::string base = "layer";
  {
    // A second, separate lock just for the name. If the track is no longer found or has no name,
    // "layer" stays.
    std::lock_guard lock(song->structureMutex);
    if (Track* track = song->get_track_by_id(trackId)) {
      const std::string name = track->get_name();
      if (!name.empty()) base = SanitizeMidiExportName(name);
    }
  }
  const DialogResult chosen = AskFile(webView, op, *song, base);
  if (!chosen) return;
  const std::string path = EnsureMidExtension(*chosen);
  if (!WriteBytesToFile(path, BuildStandardMidiFileSingleTrack(std::move(target.events), bpm, SampleRate(), kPpq))) {
    return Fail(webView, op, "write failed");
  }
  PostWebAckReply(webView, op, {{"ok", true}, {"path", path}});
}

// Writes one file per requested MIDI track that has events, with one list per filled scene.
void ExecuteExportMidiTracksRequest(platform::WebView* webView, const json& request) {
  const char* op = "exportMidi:tracks";
  TW_LOG(3, 1) << "[MIDI-EXPORT] tracks request json=" << SerializeWebMessage(request) << '\n';
  const json* ids = FindMember(request, "trackIds");
  if (ids == nullptr || !ids->is_array()) {
    return FailWithBox(webView, op, "missing trackIds", "exportMidi:tracks — missing or invalid trackIds array");
  }
  Song* song = GetRuntimeSong();
  if (song == nullptr) return FailWithBox(webView, op, "song nullptr", "exportMidi:tracks — no current song");
  std::vector<int> list;
  for (const json& value : *ids) {
    // Wrapped in a small object so that array items are parsed by the same reader as a plain
    // "trackId" member.
    const int id = ParseTrackIdField(json{{"trackId", value}}, "trackId");
    TW_LOG(3, 1) << "[MIDI-EXPORT] tracks resolve idVal=" << SerializeWebMessage(value) << " -> tid=" << id << '\n';
    // Ids that do not parse are dropped, and the request fails only if none is left. Repeats stay:
    // [3, 3] exports the track twice, the second file with "_2".
    if (id >= 0) list.push_back(id);
  }
  if (list.empty()) {
    return FailWithBox(webView, op, "no valid track ids",
                       "exportMidi:tracks — could not resolve any track IDs from: " + SerializeWebMessage(*ids));
  }
  std::vector<MidiExportEntry> entries;
  std::string diagnostic;
  {
    std::lock_guard lock(song->structureMutex);
    // The outer loop runs over the request, so entries follow the order of the ids and not that of
    // the tracks.
    for (int id : list) {
      for (Track* track : song->tracks) {
        if (track == nullptr || track->id != id) continue;
        if (IsMidiTrack(track)) {
          MidiExportEntry entry = TrackEntry(*song, track);
          if (!entry.lists.empty()) entries.push_back(std::move(entry));
        }
        break;
      }
    }
    if (entries.empty()) {
      // Built while the lock is still held because it reads track names and types; it is shown
      // after the release.
      diagnostic = "exportMidi:tracks — no MIDI content found. Checked " + std::to_string(list.size()) + " track(s).";
      for (int id : list) {
        if (Track* track = song->get_track_by_id(id)) {
          diagnostic += "\n  Track id=" + std::to_string(id) + " contentType=" + std::to_string(track->type.load()) +
                        " name='" + track->get_name() + "'";
        }
      }
    }
  }
  if (entries.empty()) {
    ShowNotice(op, "MIDI Export", diagnostic);
    return Fail(webView, op, "no MIDI content");
  }
  const DialogResult folder =
      AskFolder(webView, op, "Export MIDI tracks to folder", "Exportar pistas MIDI a carpeta", *song);
  if (!folder) return;
  PostWebAckReply(webView, op, {{"ok", true}, {"count", WriteEntries(*folder, entries)}});
}

// Writes one file per requested scene that has MIDI, with one list per contributing track in song
// order.
void ExecuteExportMidiScenesRequest(platform::WebView* webView, const json& request) {
  const char* op = "exportMidi:scenes";
  const json* ids = FindMember(request, "sceneIds");
  if (ids == nullptr || !ids->is_array()) return Fail(webView, op, "missing sceneIds");
  Song* song = GetRuntimeSong();
  if (song == nullptr) return Fail(webView, op, "song nullptr");
  std::vector<int> scenes;
  for (const json& value : *ids) {
    // Items that are not strings are passed over; get<std::string>() would throw on them.
    if (!value.is_string()) continue;
    const int index = ParseSceneIdString(value.get<std::string>());
    if (index >= 0) scenes.push_back(index);
  }
  if (scenes.empty()) return Fail(webView, op, "no valid scene ids");
  std::vector<MidiExportEntry> entries;
  {
    std::lock_guard lock(song->structureMutex);
    for (int index : scenes) {
      MidiExportEntry entry;
      const std::string name = song->get_scene_name(index);
      // Indexes start at 0 and the fallback names at 1, so unnamed scene 0 becomes "scene_1".
      entry.baseName = name.empty() ? "scene_" + std::to_string(index + 1) : SanitizeMidiExportName(name);
      entry.bpm = song->get_bpm();
      for (Track* track : song->tracks) {
        // Tracks can have fewer scenes than the index asks for; those add nothing to this file.
        if (!IsMidiTrack(track) || static_cast<size_t>(index) >= track->scenes.size()) continue;
        std::vector<MidiEvent> list;
        // entry.bpm is carried from track to track, so the last contributing layer with a playback
        // tempo sets it for the scene's file.
        if (CollectCell(track->scenes[static_cast<size_t>(index)], list, entry.bpm)) entry.lists.push_back(std::move(list));
      }
      if (!entry.lists.empty()) entries.push_back(std::move(entry));
    }
  }
  if (entries.empty()) return Fail(webView, op, "no MIDI content");
  // Counts scenes with content, not scenes asked for: three requested with MIDI in only one still
  // lead to the file dialog, where the user picks the name.
  if (entries.size() == 1) {
    const DialogResult chosen = AskFile(webView, op, *song, entries[0].baseName);
    if (!chosen) return;
    const std::string path = EnsureMidExtension(*chosen);
    if (!WriteBytesToFile(path, BuildStandardMidiFileMultiTrack(entries[0].lists, entries[0].bpm, SampleRate(), kPpq))) {
      return Fail(webView, op, "write failed");
    }
    PostWebAckReply(webView, op, {{"ok", true}, {"count", 1}});
    return;
  }
  const DialogResult folder =
      AskFolder(webView, op, "Export MIDI scenes to folder", "Exportar escenas MIDI a carpeta", *song);
  if (!folder) return;
  PostWebAckReply(webView, op, {{"ok", true}, {"count", WriteEntries(*folder, entries)}});
}

// Takes no members from the request: every MIDI track with events becomes one file, built as in
// the tracks export, so a track's clips share a file.
void ExecuteExportMidiPoolRequest(platform::WebView* webView, const json&) {
  const char* op = "exportMidi:pool";
  Song* song = GetRuntimeSong();
  if (song == nullptr) return Fail(webView, op, "song nullptr");
  std::vector<MidiExportEntry> entries;
  {
    std::lock_guard lock(song->structureMutex);
    for (Track* track : song->tracks) {
      if (!IsMidiTrack(track)) continue;
      MidiExportEntry entry = TrackEntry(*song, track);
      if (!entry.lists.empty()) entries.push_back(std::move(entry));
    }
  }
  if (entries.empty()) return Fail(webView, op, "no MIDI content");
  const DialogResult folder =
      AskFolder(webView, op, "Export all MIDI clips to folder", "Exportar todos los clips MIDI a carpeta", *song);
  if (!folder) return;
  PostWebAckReply(webView, op, {{"ok", true}, {"count", WriteEntries(*folder, entries)}});
}

}  // namespace tw
