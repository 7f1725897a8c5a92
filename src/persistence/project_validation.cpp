/*
 * Reads a project document and decides whether it may be loaded, without building a session from
 * it. The full check runs in a fixed order: bounded read, member kinds and ranges, asset paths,
 * then the memory the scene grid would need. The member checks throw a code at the first broken
 * rule, and ValidateProjectJsonSemantics turns that into a false result with an error string. The
 * asset and memory checks skip members they cannot read, so they rely on the member checks having
 * run first.
 */
#include "persistence/project_validation.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_rules.h"
#include "persistence/project_json_reads.h"
#include "records/session_modes.h"
#include "runtime/bounded_json.h"
#include "runtime/log.h"
#include "session/tracks/scene.h"
#include "session/song/session_memory_fit.h"

namespace tw {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The scene memory estimate counts at least this many return tracks, even when the document lists
// fewer.
constexpr int kReturnTracksOfALoad = 4;

// A failed rule: its code ends the validation.
struct RuleFailure {
  std::string code;
};

// Throwing lets a check nested several calls deep end the whole validation at once. RuleFailure is
// not a std::exception, so ValidateProjectJsonSemantics catches it separately and keeps its code.
[[noreturn]] void Fail(std::string code) { throw RuleFailure{std::move(code)}; }

// A member of a kind its field cannot take, or a number the field cannot hold; the code names
// the key (one of the loader's own names), never a library's message.
[[noreturn]] void FailRead(const json& object, const char* key, const char* expected) {
  // Meant to be called only for a key that is present: at() throws on a missing one, and that
  // would surface as "validationFailed" instead of a code naming the key.
  const json& v = object.at(key);
  // A read that takes the member's kind refused its value.
  const bool kindFits = std::string(expected) == "number"    ? v.is_number()
                        : std::string(expected) == "boolean" ? v.is_boolean()
                                                             : v.is_string();
  // A text where a number belongs gives "invalidMemberType:Id"; a number that the 32-bit read
  // refuses gives "memberOutOfRange:Id".
  Fail(std::string(kindFits ? "memberOutOfRange:" : "invalidMemberType:") + key);
}

// Only kBad fails; with any other result the check passes. The value read is dropped, because only
// its validity matters here.
void ReadInt(const json& o, const char* key) {
  int32_t v = 0;
  if (ReadJsonInt32(o, key, v) == JsonRead::kBad) FailRead(o, key, "number");
}
// The fallback stands when the read leaves v untouched, which lets callers choose a value such as
// -1 that their own range test then refuses.
int32_t ReadIntOr(const json& o, const char* key, int32_t fallback) {
  int32_t v = fallback;
  if (ReadJsonInt32(o, key, v) == JsonRead::kBad) FailRead(o, key, "number");
  return v;
}
void ReadUint(const json& o, const char* key) {
  uint32_t v = 0;
  if (ReadJsonUint32(o, key, v) == JsonRead::kBad) FailRead(o, key, "number");
}
void ReadFloat(const json& o, const char* key) {
  double v = 0;
  if (ReadJsonDouble(o, key, v, true) == JsonRead::kBad) FailRead(o, key, "number");
}
void ReadDouble(const json& o, const char* key) {
  double v = 0;
  if (ReadJsonDouble(o, key, v, false) == JsonRead::kBad) FailRead(o, key, "number");
}
void ReadBool(const json& o, const char* key) {
  bool v = false;
  if (ReadJsonBool(o, key, v) == JsonRead::kBad) FailRead(o, key, "boolean");
}
// The parameter is taken by value because it doubles as the read's destination: it holds the
// fallback until a string replaces it.
std::string ReadStringOr(const json& o, const char* key, std::string fallback) {
  if (ReadJsonString(o, key, fallback) == JsonRead::kBad) FailRead(o, key, "string");
  return fallback;
}
void ReadString(const json& o, const char* key) { (void)ReadStringOr(o, key, {}); }

// The pointer leads into the document and is valid only while that is unchanged. A member holding
// JSON null is present, so it comes back non-null and fails the array tests that follow in most
// callers.
const json* Member(const json& o, const char* key) {
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Integer arrays hold JSON integers (not floating numbers, not booleans) that fit 32 bits.
void CheckIntArray(const json& o, const char* key, const char* arrayCode, const char* entryCode) {
  const json* a = Member(o, key);
  if (!a) return;
  if (!a->is_array()) Fail(arrayCode);
  for (const json& e : *a) {
    int32_t v = 0;
    if (!e.is_number_integer() || !JsonValueToInt32(e, v)) Fail(entryCode);
  }
}

// The entries are not looked at, so an array of any content passes.
void CheckArrayOnly(const json& o, const char* key, const char* code) {
  const json* a = Member(o, key);
  if (a && !a->is_array()) Fail(code);
}

// Shared by tracks and the master, which pass their own codes so that the error tells whose plugin
// list is wrong.
void CheckPluginEntries(const json& owner, const char* arrayCode, const char* entryCode) {
  const json* list = Member(owner, "VSTPlugins");
  if (!list) return;
  if (!list->is_array()) Fail(arrayCode);
  for (const json& p : *list) {
    if (!p.is_object()) Fail(entryCode);
    ReadInt(p, "Id");
    ReadString(p, "Path");
    ReadBool(p, "Bypassed");
    ReadString(p, "SnapshotPath");
  }
}

// Expects an object; CheckTrack tests that before calling. Where a member has two spellings both
// are read, so a bad value under one fails even if the other is good.
void CheckLayer(const json& l) {
  ReadInt(l, "Id");
  ReadInt(l, "ClipId");
  ReadDouble(l, "Volume");
  ReadDouble(l, "Pan");
  ReadDouble(l, "OriginalBpm");
  for (const char* k : {"PlaybackBpm", "playbackBpm", "OriginalBars", "originalBars", "PlaybackBars", "playbackBars"}) {
    ReadFloat(l, k);
  }
  ReadBool(l, "Reverse");
  ReadInt(l, "FadeIn");
  ReadInt(l, "FadeOut");
  ReadDouble(l, "StartPoint");
  ReadDouble(l, "EndPoint");
  ReadDouble(l, "TuneSemitones");
  ReadDouble(l, "tuneSemitones");
  for (const char* k : {"TimeStretchEnabled", "timeStretchEnabled", "UseSelection", "useSelection"}) ReadBool(l, k);
  ReadFloat(l, "PlayStart");
  ReadInt(l, "StartMode");
  for (const char* k : {"Mute", "mute", "Solo", "solo"}) ReadBool(l, k);
  const json* midi = Member(l, "Midi");
  // A layer without Midi is complete at this point, so a check that concerns all layers has to
  // stand above this return.
  if (!midi) return;
  if (!midi->is_object()) Fail("invalidLayerMidi");
  ReadUint(*midi, "LengthSamples");
  const json* events = Member(*midi, "Events");
  if (!events) return;
  if (!events->is_array()) Fail("invalidLayerMidiEvents");
  for (const json& e : *events) {
    if (!e.is_object()) Fail("invalidLayerMidiEventEntry");
    ReadInt(e, "status");
    ReadInt(e, "data1");
    ReadInt(e, "data2");
    ReadUint(e, "sampleOffset");
  }
}

// totalScenes must already be known to be at least 1, as it bounds the scene ids of the track's
// cells.
void CheckTrack(const json& t, int32_t totalScenes) {
  if (!t.is_object()) Fail("invalidAudioTrackEntry");
  ReadInt(t, "Id");
  ReadInt(t, "QuantizeMode");
  ReadString(t, "Name");
  for (const char* k : {"Volume", "Gain", "Pan", "Feedback"}) ReadDouble(t, k);
  ReadInt(t, "FadeIn");
  ReadInt(t, "FadeOut");
  ReadBool(t, "Reverse");
  ReadBool(t, "PlayLock");
  ReadInt(t, "CurrentSceneIndex");
  for (const char* k : {"Muted", "Solo", "Armed"}) ReadBool(t, k);
  CheckIntArray(t, "RmTakeClipIds", "invalidRmTakeClipIds", "invalidRmTakeClipIdEntry");
  CheckArrayOnly(t, "Eq", "invalidTrackEq");
  CheckArrayOnly(t, "eq", "invalidTrackEqLegacy");
  CheckArrayOnly(t, "Fx", "invalidTrackFx");
  CheckArrayOnly(t, "fx", "invalidTrackFxLegacy");
  CheckIntArray(t, "AudioInputChannels", "invalidAudioInputChannels", "invalidAudioInputChannelEntry");
  // A track may give its outputs as an array of integers or as a string, whose text is not
  // examined; the master accepts only the array.
  if (const json* out = Member(t, "AudioOutputChannels")) {
    if (out->is_array()) {
      CheckIntArray(t, "AudioOutputChannels", "invalidAudioOutputChannels", "invalidAudioOutputChannelEntry");
    } else if (!out->is_string()) {
      Fail("invalidAudioOutputChannels");
    }
  }
  CheckPluginEntries(t, "invalidTrackVstPlugins", "invalidTrackVstPluginEntry");
  const json* scenes = Member(t, "Scenes");
  if (!scenes) return;
  if (!scenes->is_array()) Fail("invalidTrackScenes");
  for (const json& cell : *scenes) {
    if (!cell.is_object()) Fail("invalidSceneEntry");
    // A missing Id becomes -1 and is refused like a negative one. With totalScenes 8 the accepted
    // ids are 0 to 7; two cells with the same id are not refused here.
    const int32_t id = ReadIntOr(cell, "Id", -1);
    if (id < 0 || id >= totalScenes) Fail("invalidSceneId");
    if (const json* stop = Member(cell, "StopButtonEnabled"); stop && !stop->is_boolean()) {
      Fail("invalidSceneStopButtonEnabled");
    }
    const json* layers = Member(cell, "Layers");
    // Null counts as no layers here, while a null Scenes or Midi member is an error.
    if (!layers || layers->is_null()) continue;
    if (!layers->is_array()) Fail("invalidSceneLayers");
    for (const json& l : *layers) {
      if (!l.is_object()) Fail("invalidLayerEntry");
      CheckLayer(l);
    }
  }
}

void CheckMaster(const json& m) {
  if (!m.is_object()) Fail("invalidMaster");
  ReadDouble(m, "Volume");
  if (const json* out = Member(m, "AudioOutputChannels")) {
    if (!out->is_array()) Fail("invalidMasterAudioOutputChannels");
    CheckIntArray(m, "AudioOutputChannels", "invalidMasterAudioOutputChannels", "invalidMasterAudioOutputChannelEntry");
  }
  ReadBool(m, "SoftLimiterEnabled");
  ReadFloat(m, "SoftLimiterThreshold");
  ReadFloat(m, "SoftLimiterCeiling");
  if (const json* levels = Member(m, "ReturnLevels")) {
    if (!levels->is_array()) Fail("invalidMasterReturnLevels");
    // Levels need only be numbers; neither their range nor how many there are is checked.
    for (const json& e : *levels) {
      if (!e.is_number()) Fail("invalidMasterReturnLevelEntry");
    }
  }
  CheckPluginEntries(m, "invalidMasterVstPlugins", "invalidMasterVstPluginEntry");
}

// Each entry is built as a real MidiMapping and compared with the entries before it, so of two
// that clash the later one is reported. Entry numbers in the codes count from 1.
void CheckMidiMap(const json& list, size_t trackCount) {
  if (!list.is_array()) Fail("invalidMidiMap");
  // Owns the mappings that accepted points to. Each lives in its own allocation, so the raw
  // pointers stay valid when either vector grows.
  std::vector<std::unique_ptr<MidiMapping>> owned;
  std::vector<MidiMapping*> accepted;
  int n = 0;
  for (const json& e : list) {
    ++n;
    const std::string prefix = "invalidMidiMapEntry:" + std::to_string(n);
    if (!e.is_object()) Fail(prefix);
    const int32_t parent = ReadIntOr(e, "ParentTrack", -1);
    const int32_t pending = ReadIntOr(e, "PendingVisibleTrack", 0);
    const std::string name = ReadStringOr(e, "Name", {});
    // With PendingVisibleTrack 0 the parent may be -1 or higher. A pending value from 1 to 4096
    // must match a parent of -2 minus that value: pending 3 requires parent -5, and parent -5 with
    // pending 0 is refused.
    const bool bad = (parent < -1 && pending == 0) || name.empty() || pending < 0 || pending > 4096 ||
                     (pending > 0 && parent != -2 - pending);
    if (bad) Fail(prefix + (parent < -1 ? ":ParentTrack" : ":Name"));
    // The four indexes past the document's tracks are accepted too: with 2 tracks, parents 0 to 5
    // pass and 6 fails. The parent is known to be non-negative before the cast to unsigned.
    if (pending == 0 && parent >= 0 && static_cast<uint64_t>(parent) >= trackCount + 4) {
      Fail(prefix + ":ParentTrackOutOfRange");
    }
    const std::string kind = ReadStringOr(e, "MessageKind", {});
    const int32_t note = ReadIntOr(e, "Note", -1);
    // For pitch bend the Note member carries the direction, 0 or 1. A missing Note reads as -1 and
    // therefore fails.
    if (kind == "pitchbend" && note != 0 && note != 1) Fail(prefix + ":PitchBendDirection");

    auto m = std::make_unique<MidiMapping>();
    m->ParentTrack = pending > 0 ? -2 - pending : parent;
    m->PendingVisibleTrack = pending;
    m->setName(name);
    m->setCtrlType(ReadStringOr(e, "CtrlType", {}));
    m->setGesture(ReadStringOr(e, "Gesture", {}));
    m->MsgType = ReadStringOr(e, "MsgType", {});
    m->Note = note;
    m->Channel = ReadMidiMapChannel(e);
    // Has to follow the Channel assignment, because the status is derived from it. An unusable
    // channel is not an error; it arrives here as -1.
    m->status = MidiStatusForMessageKind(kind, m->Channel);
    const int32_t press = ReadIntOr(e, "CcPressValue", 127);
    const int32_t release = ReadIntOr(e, "CcReleaseValue", 0);
    // A pair that is out of range or equal is ignored rather than refused, and the mapping keeps
    // its default values. Press 200 with release 0 is dropped this way, as is 64 with 64.
    if (press >= 0 && press <= 127 && release >= 0 && release <= 127 && press != release) {
      m->CcPressValue = static_cast<uint8_t>(press);
      m->CcReleaseValue = static_cast<uint8_t>(release);
    }
    // Compares the names as setName stored them, not the raw text of the document, so the test
    // sees what the mapping itself holds.
    for (const MidiMapping* other : accepted) {
      if (other->ParentTrack == m->ParentTrack && other->Name == m->Name) {
        Fail("MidiMap entry " + std::to_string(n) + " duplicates action '" + name + "' on track index " +
             std::to_string(m->ParentTrack));
      }
    }
    // Runs before the new mapping joins accepted, so it is not compared with itself.
    if (const MidiMapping* other = FindLegacyGestureConflict(accepted, *m)) {
      Fail("MidiMap entry " + std::to_string(n) + " ('" + name + "') reuses a Legacy MIDI input already assigned to '" +
           other->Name + "'");
    }
    accepted.push_back(m.get());
    MidiMapping* added = m.get();
    owned.push_back(std::move(m));
    // The upper half of a MIDI status byte is the message kind, the lower half the channel: 0x93
    // gives 0x90. Only note off, note on and control change go through the gesture check. The
    // mapping is already in accepted by now, so its own gesture is counted with the others on that
    // control.
    const int kindNibble = added->status & 0xF0;
    if (kindNibble == 0x80 || kindNibble == 0x90 || kindNibble == 0xB0) {
      const MidiButtonGestureInfo g = CollectMappedGesturesForControl(accepted, added->Note, added->Channel, kindNibble);
      if (const char* message = MidiMappingValidationMessage(g)) {
        Fail("MidiMap entry " + std::to_string(n) + " ('" + name + "'): " + message);
      }
    }
  }
}

// The order matters: the scene count bounds the cells inside the tracks, and the number of tracks
// bounds the parents in the MIDI map.
void CheckRoot(const json& root) {
  // Both counts are required, since a missing one reads as -1. Zero tracks are allowed but at
  // least one scene is needed. TotalTracks is not compared with the length of AudioTracks.
  const int32_t totalTracks = ReadIntOr(root, "TotalTracks", -1);
  const int32_t totalScenes = ReadIntOr(root, "TotalScenes", -1);
  if (totalTracks < 0) Fail("invalidTotalTracks");
  if (totalScenes < 1) Fail("invalidTotalScenes");
  if (const json* names = Member(root, "SceneNames")) {
    if (!names->is_array()) Fail("invalidSceneNames");
    for (const json& e : *names) {
      if (!e.is_string()) Fail("invalidSceneNameEntry");
    }
  }
  if (const json* ids = Member(root, "sceneChainIds")) {
    if (!ids->is_array()) Fail("invalidSceneChainIds");
    for (const json& e : *ids) {
      if (!e.is_string()) Fail("invalidSceneChainIdEntry");
    }
  }
  struct Refs {
    const char* key;
    const char* arrayCode;
    const char* entryCode;
  };
  for (const Refs& r : {Refs{"sceneChainCycleBarsReference", "invalidSceneChainCycleBarsReference",
                             "invalidSceneChainCycleBarsReferenceEntry"},
                        Refs{"sceneChainCycleBeatsReference", "invalidSceneChainCycleBeatsReference",
                             "invalidSceneChainCycleBeatsReferenceEntry"}}) {
    const json* a = Member(root, r.key);
    if (!a) continue;
    if (!a->is_array()) Fail(r.arrayCode);
    for (const json& e : *a) {
      int64_t v = 0;
      // The accepted range is -1 to 2147483647. The value is held in 64 bits, so 2147483648 is
      // refused by the comparison instead of wrapping to a negative number.
      if (!e.is_number_integer() || !JsonValueToInt64(e, v) || v < -1 || v > 2147483647) Fail(r.entryCode);
    }
  }
  if (const json* clips = Member(root, "AudioClips")) {
    if (!clips->is_array()) Fail("invalidAudioClips");
    for (const json& c : *clips) {
      if (!c.is_object()) Fail("invalidAudioClipEntry");
      int32_t id = 0;
      bool keep = false;
      std::string text;
      // Whichever member is bad, a clip reports the one entry code instead of naming the key. text
      // is reused for both strings because only the read results count.
      if (ReadJsonInt32(c, "Id", id) == JsonRead::kBad || ReadJsonString(c, "Filename", text) == JsonRead::kBad ||
          ReadJsonString(c, "Name", text) == JsonRead::kBad || ReadJsonBool(c, "KeepInPool", keep) == JsonRead::kBad) {
        Fail("invalidAudioClipEntry");
      }
    }
  }
  const json* tracks = Member(root, "AudioTracks");
  // The only array the root must have; an empty one passes.
  if (!tracks || !tracks->is_array()) Fail("missingAudioTracks");
  for (const json& t : *tracks) CheckTrack(t, totalScenes);
  if (const json* master = Member(root, "Master")) CheckMaster(*master);
  if (const json* map = Member(root, "MidiMap")) CheckMidiMap(*map, tracks->size());
}

void SetError(std::string* error, std::string code) {
  if (error) *error = std::move(code);
}

// The names a document joins to its asset folder.
std::vector<std::string> AssetNames(const json& root) {
  std::vector<std::string> names;
  auto take = [&](const json& o, const char* key) {
    std::string name;
    // Missing, unreadable and empty names are left out instead of failing. An empty SnapshotPath
    // therefore passes, although the path check would refuse an empty name.
    if (ReadJsonString(o, key, name) == JsonRead::kOk && !name.empty()) names.push_back(name);
  };
  auto plugins = [&](const json& owner) {
    const json* list = owner.is_object() ? Member(owner, "VSTPlugins") : nullptr;
    if (!list || !list->is_array()) return;
    for (const json& p : *list) take(p, "SnapshotPath");
  };
  if (const json* clips = Member(root, "AudioClips"); clips && clips->is_array()) {
    for (const json& c : *clips) take(c, "Filename");
  }
  if (const json* tracks = Member(root, "AudioTracks"); tracks && tracks->is_array()) {
    for (const json& t : *tracks) plugins(t);
  }
  if (const json* master = Member(root, "Master")) plugins(*master);
  return names;
}

bool IsDotFreeBareName(const std::string& name) {
  if (name.empty() || name == ".") return false;
  // The explicit length 3 keeps the NUL in the search set; without it the string would end after
  // the backslash and a name with an embedded NUL would pass.
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
  // Two dots in a row are refused anywhere, so "kick.wav" passes and "kick..wav" does not.
  return name.find("..") == std::string::npos;
}

// Compares path components as text, without touching the disk, so both paths must already be
// resolved. Against /p/song, the file /p/song/audio/a.wav gives audio/a.wav and is inside;
// /p/song2/a.wav gives ../song2/a.wav and is not; the folder itself gives "." and is refused.
bool Inside(const fs::path& folder, const fs::path& p) {
  const fs::path rel = p.lexically_relative(folder);
  if (rel.empty()) return false;
  const auto first = rel.begin();
  return first != rel.end() && *first != ".." && *first != ".";
}

}  // namespace

int32_t ReadMidiMapChannel(const json& entry) {
  int32_t channel = -1;
  if (ReadJsonInt32(entry, "Channel", channel) != JsonRead::kOk) return -1;
  // Needed in addition to the read's own verdict: a channel written as 3.0 counts as no channel.
  if (!entry.at("Channel").is_number_integer()) return -1;
  return channel >= 0 && channel <= 15 ? channel : -1;
}

// Writes error only on failure and accepts a null pointer for it. Standard exceptions raised by
// the checks end here as a false result.
bool ValidateProjectJsonSemantics(const json& root, std::string* error) {
  try {
    if (!root.is_object()) {
      SetError(error, "rootNotObject");
      return false;
    }
    CheckRoot(root);
    return true;
  } catch (const RuleFailure& f) {
    SetError(error, f.code);
  } catch (const std::exception&) {
    // Whatever a library raised, its message stays out of the code the page and the log see.
    SetError(error, "validationFailed");
  }
  return false;
}

// Joins the name to the "audio" folder beside the project: /music/a.json with kick.wav gives
// /music/audio/kick.wav. On failure resolved is left unchanged.
bool ResolveProjectAssetPath(const std::string& projectPath, const std::string& name, std::string& resolved) {
  if (!IsDotFreeBareName(name)) return false;
  std::error_code ec;
  const fs::path project = fs::absolute(fs::path(projectPath), ec);
  if (ec) return false;
  const fs::path folder = fs::weakly_canonical(project.parent_path(), ec);
  if (ec) return false;
  const fs::path candidate = project.parent_path() / "audio" / name;
  // Resolves links in the part of the path that exists, so a file that is not there yet still gets
  // an answer, while a link leading out of the project folder fails the next test.
  const fs::path real = fs::weakly_canonical(candidate, ec);
  if (ec || !Inside(folder, real)) return false;
  // The caller receives the joined path, not the link target that was checked.
  resolved = candidate.string();
  return true;
}

bool ValidateProjectAssetPaths(const json& root, const std::string& projectPath, std::string* error) {
  for (const std::string& name : AssetNames(root)) {
    std::string resolved;
    if (!ResolveProjectAssetPath(projectPath, name, resolved)) {
      SetError(error, "invalidAssetPath");
      return false;
    }
  }
  return true;
}

bool ValidateProjectSceneMemory(const json& root, uint64_t budgetBytes, std::string* error) {
  int32_t scenes = 0;
  if (ReadJsonInt32(root, "TotalScenes", scenes) != JsonRead::kOk || scenes < 1) return true;  // the semantic rules decide
  // Bytes of one row of cells, then the whole grid, without overflow: a row is at most a few
  // megabytes per track and the counts are bounded by the array and 2^31.
  long double row = 0;
  int returns = 0;
  if (const json* tracks = Member(root, "AudioTracks"); tracks && tracks->is_array()) {
    for (const json& t : *tracks) {
      // Zero stands in for a missing member, so a track without a QuantizeMode is still counted,
      // at the cell size of mode 0.
      int32_t quantize = 0;
      int32_t kind = 0;
      (void)ReadJsonInt32(t, "QuantizeMode", quantize);
      (void)ReadJsonInt32(t, "ContentType", kind);
      if (kind == TrackType::kReturn) ++returns;
      row += static_cast<long double>(Scene::estimated_cell_bytes(quantize));
    }
  }
  // A document with one return track is charged for three more, each at the cell size of mode 0.
  if (returns < kReturnTracksOfALoad) {
    row += static_cast<long double>(kReturnTracksOfALoad - returns) * Scene::estimated_cell_bytes(0);
  }
  // A grid exactly as large as the budget passes. A row of 1,000,000 bytes over 2,000 scenes needs
  // 2,000,000,000 bytes, so it fails a budget of 1,500,000,000. The error blames the scene count,
  // which multiplies the row.
  if (row * static_cast<long double>(scenes) > static_cast<long double>(budgetBytes)) {
    SetError(error, "invalidTotalScenes");
    return false;
  }
  return true;
}

// On failure code holds a short fixed word for the caller, while the path and the detail go only
// to the log. On success code is not written.
bool ReadProjectDocument(const std::string& path, json& root, std::string& code) {
  std::string detail;
  JsonReadResult result = JsonReadResult::kOpenFailed;
  try {
    result = ReadBoundedJsonFile(path, kProjectJsonLimits, root, JsonTrailingText::kIgnored, &detail);
  } catch (const std::exception& e) {
    TW_LOG(1, 1) << "[DIAG] ProjectReadError code=readError path=" << path << " error=" << e.what() << '\n';
    code = "readError";
    return false;
  }
  // There is no default case: a result without a case here would return false with code as the
  // caller passed it.
  switch (result) {
    case JsonReadResult::kOk:
      return true;
    case JsonReadResult::kOpenFailed:
      code = "openFailed";
      break;
    case JsonReadResult::kTooLarge:
      code = "fileTooLarge";
      break;
    case JsonReadResult::kTooDeep:
      code = "nestingTooDeep";
      break;
    case JsonReadResult::kSyntaxError:
      code = "parseError";
      break;
  }
  TW_LOG(1, 1) << "[DIAG] ProjectReadError code=" << code << " path=" << path << " detail=" << detail << '\n';
  return false;
}

bool LoadProjectJsonForValidation(const std::string& path, std::string* error, json* document) {
  json root;
  std::string code;
  if (!ReadProjectDocument(path, root, code)) {
    SetError(error, code);
    return false;
  }
  if (!root.is_object()) {
    SetError(error, "rootNotObject");
    return false;
  }
  // The first failing check writes the error and the rest are skipped. The member checks must stay
  // first, because the other two pass over malformed members in silence.
  if (!ValidateProjectJsonSemantics(root, error) || !ValidateProjectAssetPaths(root, path, error) ||
      !ValidateProjectSceneMemory(root, SessionMemoryBudgetBytes(), error)) {
    return false;
  }
  // The caller's document is replaced only after every check has passed, so on failure it keeps
  // its former content. A null pointer asks for the verdict alone.
  if (document) *document = std::move(root);
  return true;
}

}  // namespace tw
