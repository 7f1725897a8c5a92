#pragma once
// The shapes every MIDI-mapping answer takes: the success and failure "ack" replies, both
// carrying the project session generation, and the whole mapping lists. UI thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "midimap_model/midi_mapping.h"
#include "ui/host/web_message.h"

namespace tw {

class Song;

using JsonMembers = std::vector<std::pair<std::string, nlohmann::json>>;

// "ack" for `op` with the caller's members, "ok" true (replacing a caller's "ok") and
// "projectSessionGeneration" (the given one, else the runtime Song's, else left out).
void SendMidiMapOkReply(platform::WebView* webView, const std::string& op, const JsonMembers& members,
                        std::optional<uint64_t> generation);
// "ack" for `op` with "ok" false, "error", "projectSessionGeneration" as above, then the extra
// members, each replacing any member of the same key.
void SendMidiMapErrorReply(platform::WebView* webView, const std::string& op, const std::string& error,
                           const JsonMembers& extra, std::optional<uint64_t> generation);
// Posts the list `listName` of the Song's mappings in list order (only the global ones with
// `globalOnly`). Nothing without a web view, a Song or a name. The caller holds what its request
// holds around the mapping list.
void SendMidiMapListToWebView(platform::WebView* webView, const std::string& listName, Song* song, bool globalOnly,
                              bool withControlType, bool withTrackInfo);

// What a mapping list message needs of the Song, copied while the engine is held so that the
// message is built after the hold.
struct MidiMapListCopy {
  uint64_t projectSessionGeneration = 0;
  uint64_t midiMappingGeneration = 0;
  std::vector<std::unique_ptr<MidiMapping>> mappings;
};
// The copy of the Song's mappings (only the global ones with `globalOnly`); empty without a Song.
MidiMapListCopy CopyMidiMapList(Song* song, bool globalOnly);
// Posts the list `listName` of the copied mappings; the track labels are the Song's now. Nothing
// without a web view, a Song or a name.
void SendMidiMapListToWebView(platform::WebView* webView, const std::string& listName, Song* song,
                              const MidiMapListCopy& copy, bool withControlType, bool withTrackInfo);

}  // namespace tw
