/*
 * Builds the JSON messages that answer MIDI-mapping requests and posts them to the page. A success
 * or failure reply merges the caller's members with its own, adds a project generation when one is
 * given or a runtime Song exists, and goes out through PostWebAckReply. A mapping list is made in
 * two stages: the Song's mappings are copied first, then the entries are formatted from that copy,
 * so a caller can end its hold on the engine between the two.
 */
#include "ui/requests/midi_map_replies.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "runtime/runtime_context.h"
#include "midimap/midi_map_entry_format.h"
#include "midimap_model/midi_mapping.h"
#include "session/song/song.h"

namespace tw {
namespace {

// A caller that finishes late passes the generation its request began under; otherwise the number
// is read at the moment of replying.
std::optional<uint64_t> ReplyGeneration(std::optional<uint64_t> given) {
  if (given) {
    return given;
  }
  if (Song* song = GetRuntimeSong()) {
    return song->projectSessionGeneration.load(std::memory_order_acquire);
  }
  return std::nullopt;
}

}  // namespace

void SendMidiMapOkReply(platform::WebView* webView, const std::string& op, const JsonMembers& members,
                        std::optional<uint64_t> generation) {
  if (webView == nullptr) {
    return;
  }
  nlohmann::json payload = nlohmann::json::object();
  for (const auto& [key, value] : members) {
    payload[key] = value;
  }
  payload["ok"] = true;
  if (auto gen = ReplyGeneration(generation)) {
    payload["projectSessionGeneration"] = *gen;
  }
  PostWebAckReply(webView, op, std::move(payload));
}

void SendMidiMapErrorReply(platform::WebView* webView, const std::string& op, const std::string& error,
                           const JsonMembers& extra, std::optional<uint64_t> generation) {
  if (webView == nullptr) {
    return;
  }
  nlohmann::json payload{{"ok", false}, {"error", error}};
  if (auto gen = ReplyGeneration(generation)) {
    payload["projectSessionGeneration"] = *gen;
  }
  for (const auto& [key, value] : extra) {
    payload[key] = value;
  }
  PostWebAckReply(webView, op, std::move(payload));
}

void SendMidiMapListToWebView(platform::WebView* webView, const std::string& listName, Song* song, bool globalOnly,
                              bool withControlType, bool withTrackInfo) {
  if (webView == nullptr || song == nullptr || listName.empty()) {
    return;
  }
  // The short form runs both stages in one go, so whatever the caller holds stays held while the
  // JSON is built.
  SendMidiMapListToWebView(webView, listName, song, CopyMidiMapList(song, globalOnly), withControlType, withTrackInfo);
}

MidiMapListCopy CopyMidiMapList(Song* song, bool globalOnly) {
  MidiMapListCopy copy;
  if (song == nullptr) {
    return copy;
  }
  // This function takes no lock around the three reads itself, so the numbers and the list are
  // sure to belong together only while the caller keeps edits out.
  copy.projectSessionGeneration = song->projectSessionGeneration.load(std::memory_order_acquire);
  copy.midiMappingGeneration = song->midiMappingGeneration.load(std::memory_order_acquire);
  copy.mappings = CopyMidiMappingList(song, globalOnly);
  return copy;
}

void SendMidiMapListToWebView(platform::WebView* webView, const std::string& listName, Song* song,
                              const MidiMapListCopy& copy, bool withControlType, bool withTrackInfo) {
  if (webView == nullptr || song == nullptr || listName.empty()) {
    return;
  }
  nlohmann::json list{{"type", listName},
                      {"projectSessionGeneration", copy.projectSessionGeneration},
                      {"midiMappingGeneration", copy.midiMappingGeneration},
                      {"entries", nlohmann::json::array()}};
  for (const std::unique_ptr<MidiMapping>& mapping : copy.mappings) {
    // The entry builder only borrows the mapping; the copy keeps ownership.
    list["entries"].push_back(BuildMidiMapEntryJson(song, mapping.get(), withControlType, withTrackInfo));
  }
  PostJsonToWebView(webView, std::move(list));
}

}  // namespace tw
