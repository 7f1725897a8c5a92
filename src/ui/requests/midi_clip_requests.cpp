/*
 * Sends a MIDI clip to the page as notes in beats, replaces a clip's events from such notes, and
 * sounds single preview notes on a track. The clip handlers parse the ids with ReadClipIds, then
 * TakeClipSong refuses a recording song and copies the layer into a MidiLayerTarget; the
 * conversion works on that copy, outside the song's lock. Both directions use SamplesPerBeat, so
 * they share one scale while the tempo and the engine's rate stay the same. Edits and previews go
 * to the core as commands, and a good reply means that the command was queued, not that it has
 * been carried out.
 */
#include "ui/requests/midi_clip_requests.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "engine/audio_server.h"
#include "runtime/log.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/request_readers.h"
#include "ui/requests/track_request_frame.h"

namespace tw {
namespace {

using nlohmann::json;

// The last sample offset an event may take: one below the largest 32-bit value, so that the clip
// length that must follow it (its time + 1) is a 32-bit value too.
constexpr double kLastEventTime = static_cast<double>(std::numeric_limits<uint32_t>::max() - 1u);

// The test for "this number is set and usable": zero, negative, infinite and NaN values all fail
// it, and the callers then fall back to a default.
bool PositiveFinite(double x) { return std::isfinite(x) && x > 0.0; }

// The engine's sample rate as it reports it (0 before a device is configured).
double EngineSampleRate() { return AudioServer::instance()->getSampleRate(); }

// The tempo the layer's events were written at: its playback tempo, else its original tempo,
// else the session's, else 120.
double SourceTempo(const MidiLayerTarget& target, const Song& song) {
  if (PositiveFinite(target.playbackBpm)) return target.playbackBpm;
  if (PositiveFinite(target.originalBpm)) return target.originalBpm;
  const double bpm = song.get_bpm();
  return PositiveFinite(bpm) ? bpm : 120.0;
}

// Positive for any input, because both the rate and the tempo have fallbacks. At 44100 Hz and 120
// beats a minute a beat is 44100 x 60 / 120 = 22050 samples.
double SamplesPerBeat(const MidiLayerTarget& target, const Song& song) {
  const double rate = EngineSampleRate();
  return (PositiveFinite(rate) ? rate : 44100.0) * 60.0 / SourceTempo(target, song);
}

// A time in beats as a sample offset, when it fits an event time: the integer part of
// beats x samples per beat + 0.5.
bool BeatsToSamples(double beats, double samplesPerBeat, double& samples) {
  // With 22050 samples per beat, 0.25 beats is 5512.5 samples and becomes 5513.
  samples = std::floor(beats * samplesPerBeat + 0.5);
  return samples <= kLastEventTime;  // false for infinity too
}

// For refusals before anything is posted; these replies carry no ids, unlike the ones for a failed
// post.
void Refuse(platform::WebView* webView, const char* op, const char* error) {
  PostWebAckReply(webView, op, {{"ok", false}, {"error", error}});
}

// The ids of a clip request, read as strings (the page's form for them).
struct ClipIds {
  std::string trackText, sceneText, layerText;
  int trackId = -1, sceneIndex = -1, layerValue = -1;
};

// The texts are kept beside the numbers because the replies echo what the page sent. `ids` is
// filled as far as possible even when the result is false, which the log line of the set request
// relies on.
bool ReadClipIds(const json& request, ClipIds& ids) {
  RequestMembers members(request);
  ids.trackText = members.string("trackId");
  ids.sceneText = members.string("sceneId");
  ids.layerText = members.string("layerId");
  ids.trackId = ParseTrackIdField(request, "trackId");
  ids.sceneIndex = ParseSceneIdString(ids.sceneText);
  ids.layerValue = ParseLayerIdString(ids.layerText);
  return !members.malformed() && ids.trackId >= 0 && ids.sceneIndex >= 0 && ids.layerValue >= 0;
}

// The Song of a clip request that may work on it now: "song nullptr", "recording" or the
// resolver's reason otherwise.
std::shared_ptr<Song> TakeClipSong(const ClipIds& ids, MidiLayerTarget& target, const char*& error) {
  // The shared pointer is handed on to the caller, so the Song stays alive for the rest of the
  // request.
  std::shared_ptr<Song> song = GetEngineSong();
  if (!song) {
    error = "song nullptr";
    return nullptr;
  }
  if (song->is_any_track_recording()) {
    error = "recording";
    return nullptr;
  }
  // `target` and `error` are both set by the resolver. On each path that returns null here `error`
  // holds a text, which the handlers pass straight to Refuse.
  if (!ResolveMidiLayerTarget(song.get(), ids.trackId, ids.sceneIndex, ids.layerValue, target, error)) return nullptr;
  return song;
}

// A note-on that still waits for its note-off; `start` is its sample offset.
struct OpenNote {
  uint8_t channel;
  uint8_t pitch;
  uint8_t velocity;
  uint32_t start;
};

// Built member by member: a clip of many notes is read in one request, and the initializer
// list form copies each value once more.
json NoteJson(const OpenNote& note, uint64_t end, double samplesPerBeat) {
  json out(json::value_t::object);
  json::object_t& members = out.get_ref<json::object_t&>();
  members.emplace("channel", note.channel);
  members.emplace("lengthBeat", static_cast<double>(end - note.start) / samplesPerBeat);
  members.emplace("pitch", note.pitch);
  members.emplace("startBeat", note.start / samplesPerBeat);
  members.emplace("velocity", note.velocity);
  return out;
}

// Notes paired in the order of their note-offs (the most recent matching note-on closes first),
// then the notes left open, closed at the clip's end in the order of their note-ons.
void PairNotes(const MidiLayerTarget& target, double samplesPerBeat, json& notes, json& points) {
  // Kept in the order of the note-ons. The backward search for the newest match and the order of
  // the leftover notes both depend on it.
  std::vector<OpenNote> open;
  open.reserve(64);
  // A closed note takes two events, an on and an off, so half the event count is a fair first
  // size.
  notes.get_ref<json::array_t&>().reserve(target.events.size() / 2);
  for (const MidiEvent& e : target.events) {
    // The high half of a status byte is the message kind and the low half the channel: 0x93 is a
    // note-on for channel 3, counted from 0.
    const uint8_t kind = e.status & 0xF0u;
    const uint8_t channel = e.status & 0x0Fu;
    // Control changes for controller 1 become points; other controllers match none of the branches
    // and are left out.
    if (kind == 0xB0 && e.data1 == 1) {
      points.push_back({{"channel", channel}, {"beat", e.sampleOffset / samplesPerBeat}, {"value", e.data2}});
    } else if (kind == 0x90 && e.data2 > 0) {
      // A note-on with velocity 0 means note-off in MIDI, so it falls through to the next branch.
      open.push_back({channel, e.data1, e.data2, e.sampleOffset});
    } else if (kind == 0x80 || kind == 0x90) {
      // Two note-ons of one pitch at 0 and 100 with note-offs at 200 and 300 give the note 100 to
      // 200 first, then 0 to 300. A note-off without an open match is dropped.
      for (auto it = open.rbegin(); it != open.rend(); ++it) {
        if (it->channel == channel && it->pitch == e.data1) {
          // The maximum turns a note-off that lies before its note-on into length 0 instead of an
          // unsigned wrap.
          notes.get_ref<json::array_t&>().push_back(NoteJson(*it, std::max(it->start, e.sampleOffset), samplesPerBeat));
          // Turns the reverse iterator into a forward one for the same element, as erase needs.
          // The erase invalidates the loop's iterators, so the break must follow.
          open.erase(std::next(it).base());
          break;
        }
      }
    }
  }
  if (open.empty()) return;
  // A clip without a length ends one sample after the note-on that was opened last.
  const uint64_t endPoint = target.lengthSamples != 0 ? target.lengthSamples : uint64_t{open.back().start} + 1;
  for (const OpenNote& note : open) {
    // A note that starts at or past the clip's end still gets one sample: start 1000 in a clip of
    // 1000 samples ends at 1001.
    notes.push_back(NoteJson(note, endPoint > note.start ? endPoint : uint64_t{note.start} + 1, samplesPerBeat));
  }
}

// The events of one "notes" element: false (nothing added) for an element the page must not
// get, a member of the wrong type or out of range, or a note whose end does not fit.
bool AppendNote(const json& note, double samplesPerBeat, std::vector<MidiEvent>& events, uint32_t& latest) {
  if (!note.is_object()) return false;
  // These stand for absent members. Pitch -1 fails the range check below, which makes the pitch
  // the one member a note must have.
  int32_t pitch = -1, channel = 0, velocity = 100;
  double startBeat = 0.0, lengthBeat = 0.25;
  if (ReadInt32Member(note, "pitch", IntegerForm::kNumber, pitch) == MemberRead::kWrongType ||
      ReadInt32Member(note, "channel", IntegerForm::kNumber, channel) == MemberRead::kWrongType ||
      ReadInt32Member(note, "velocity", IntegerForm::kNumber, velocity) == MemberRead::kWrongType ||
      ReadDoubleMember(note, "startBeat", false, startBeat) == MemberRead::kWrongType ||
      ReadDoubleMember(note, "lengthBeat", false, lengthBeat) == MemberRead::kWrongType) {
    return false;
  }
  // The negated comparison refuses a NaN length too, which `lengthBeat <= 0.0` would let through.
  if (pitch < 0 || pitch > 127 || channel < 0 || channel > 15 || velocity < 1 || velocity > 127 || !(lengthBeat > 0.0)) {
    return false;
  }
  // A note that begins before the clip is moved to its start with its length kept: start -0.5 with
  // length 1 becomes 0 to 1.
  const double start = std::max(startBeat, 0.0);
  double on = 0.0;
  double off = 0.0;
  // The end is rounded from its own position, not from a rounded length, so adjoining notes meet
  // exactly. At 22050 samples per beat a quarter-beat note at 0.25 runs from 5513 to 11025, and
  // the next one at 0.5 starts at 11025.
  if (!BeatsToSamples(start, samplesPerBeat, on) || !BeatsToSamples(start + lengthBeat, samplesPerBeat, off)) return false;
  // Rounding can put both ends of a very short note on one sample; the off then moves one sample
  // later. That step can pass the limit, hence the second test.
  if (off <= on) off = on + 1.0;
  if (off > kLastEventTime) return false;
  const auto onTime = static_cast<uint32_t>(on);
  const auto offTime = static_cast<uint32_t>(off);
  // Nothing is stored before the last refusal is past, so a rejected note leaves `events` and
  // `latest` untouched and no note-on is added without its note-off.
  events.push_back({static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(pitch), static_cast<uint8_t>(velocity), onTime});
  events.push_back({static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(pitch), 0, offTime});
  latest = std::max(latest, offTime);
  return true;
}

// The counterpart of AppendNote for an element of "cc1", with the same promise that a refusal adds
// nothing. Here an absent member is no reason to refuse: an empty object is value 0 on channel 0
// at beat 0.
bool AppendPoint(const json& point, double samplesPerBeat, std::vector<MidiEvent>& events, uint32_t& latest) {
  if (!point.is_object()) return false;
  int32_t channel = 0, value = 0;
  double beat = 0.0;
  if (ReadInt32Member(point, "channel", IntegerForm::kNumber, channel) == MemberRead::kWrongType ||
      ReadInt32Member(point, "value", IntegerForm::kNumber, value) == MemberRead::kWrongType ||
      ReadDoubleMember(point, "beat", false, beat) == MemberRead::kWrongType) {
    return false;
  }
  if (channel < 0 || channel > 15 || value < 0 || value > 127) return false;
  double time = 0.0;
  if (!BeatsToSamples(std::max(beat, 0.0), samplesPerBeat, time)) return false;
  const auto t = static_cast<uint32_t>(time);
  // The fixed 1 is the controller number that PairNotes looks for when the clip is read back.
  events.push_back({static_cast<uint8_t>(0xB0 | channel), 1, static_cast<uint8_t>(value), t});
  latest = std::max(latest, t);
  return true;
}

// The clip's new length: the layer's original bars (1 when unset) of 4 beats, when that is a
// positive 32-bit number of samples, else the clip's current length; never before the last event.
uint32_t NewClipLength(const MidiLayerTarget& target, double samplesPerBeat, bool anyEvent, uint32_t latest) {
  // Two bars at 22050 samples per beat give 2 x 4 x 22050 = 176400 samples.
  const double bars = PositiveFinite(target.originalBars) ? target.originalBars : 1.0;
  const double samplesPerBar = 4.0 * samplesPerBeat;
  uint32_t length = 0;
  if (PositiveFinite(samplesPerBar)) {
    const double rounded = std::round(samplesPerBar * bars);
    // The range is checked while the number is still a double, because converting one that does
    // not fit into uint32_t is undefined.
    if (PositiveFinite(rounded) && rounded <= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
      length = static_cast<uint32_t>(rounded);
    }
  }
  // Zero here means that no usable length came out of the bars, including a product that rounded
  // to 0.
  if (length == 0) length = target.lengthSamples;
  // An event at sample 176400 stretches a clip of 176400 samples to 176401. kLastEventTime keeps
  // the + 1 from wrapping. `anyEvent` tells an event at sample 0, which needs a length of at least
  // 1, from no event at all.
  if (anyEvent && length < latest + 1u) length = latest + 1u;
  return length;
}

}  // namespace

// The same search as ResolveLayerTargetInfo, but with a reason for each failure and with the
// clip's events copied out. The reasons are string literals, so the pointer stays valid after the
// return; it is null on success.
bool ResolveMidiLayerTarget(Song* song, int32_t trackId, int32_t sceneIndex, int32_t layerValue, MidiLayerTarget& out,
                            const char*& reason) {
  out = MidiLayerTarget{};
  reason = nullptr;
  if (song == nullptr) {
    reason = "song nullptr";
    return false;
  }
  if (trackId < 0 || sceneIndex < 0 || layerValue < 0) {
    reason = "invalid ids";
    return false;
  }
  // Held until the return, so that the layer's fields and its events are copied while the track
  // and scene lists are locked.
  std::lock_guard lock(song->structureMutex);
  Track* track = nullptr;
  for (Track* candidate : song->tracks) {
    if (candidate != nullptr && candidate->id == trackId) {
      track = candidate;
      break;
    }
  }
  if (track == nullptr) {
    reason = "track not found";
    return false;
  }
  if (static_cast<size_t>(sceneIndex) >= track->scenes.size()) {
    reason = "scene out of range";
    return false;
  }
  const Scene* cell = track->scenes[static_cast<size_t>(sceneIndex)];
  if (cell == nullptr) {
    reason = "scene nullptr";
    return false;
  }
  // The pool's size stands for "no slot has this id", and the value is then tried as a position.
  // An id match in any slot comes before that.
  size_t position = cell->layers.size();
  for (size_t i = 0; i < cell->layers.size(); ++i) {
    if (cell->layers[i] != nullptr && cell->layers[i]->Id == layerValue) {
      position = i;
      break;
    }
  }
  if (position == cell->layers.size()) {
    if (static_cast<size_t>(layerValue) >= cell->layers.size()) {
      reason = "layer out of range";
      return false;
    }
    position = static_cast<size_t>(layerValue);
  }
  Layer* layer = cell->layers[position];
  out.trackId = trackId;
  out.sceneIndex = sceneIndex;
  out.quantizeMode = track->quantizeMode;
  if (layer == nullptr) {
    // A slot that never held a layer: a free one with id -1 and no MIDI.
    out.layerId = static_cast<int32_t>(position);
    out.slotFree = true;
    return true;
  }
  // A negative id is replaced by the slot's position. The set request posts this number to the
  // core and returns it as "layerResolvedId".
  out.layerId = layer->Id.load() >= 0 ? layer->Id.load() : static_cast<int32_t>(position);
  // A free slot is still a successful result. The get request refuses it afterwards, while the set
  // request goes on and posts the notes for it.
  out.slotFree = layer->slotFree;
  out.hasMidi = layer->midi != nullptr;
  out.playbackBars = layer->PlaybackBars.load();
  out.originalBars = layer->OriginalBars;
  out.playbackBpm = layer->PlaybackBpm;
  out.originalBpm = layer->OriginalBpm;
  if (layer->midi != nullptr) MidiClip::get_events(layer->midi, out.events, out.lengthSamples);
  return true;
}

// Moves events at or past the end onto the last sample: with length 1000, offset 1200 becomes 999.
// Length 0 means no limit. The sort comes second because clamping can give events equal offsets,
// whose order MidiEventLess then decides. In the set request NewClipLength has already made room
// for the last event, so no event moves there.
void ClampAndSortMidiEvents(std::vector<MidiEvent>& events, uint32_t lengthSamples) {
  if (lengthSamples != 0) {
    for (MidiEvent& e : events) {
      if (e.sampleOffset >= lengthSamples) e.sampleOffset = lengthSamples - 1;
    }
  }
  std::sort(events.begin(), events.end(), MidiEventLess);
}

void ExecuteMidiClipGetRequest(platform::WebView* webView, const json& request) {
  const char* op = "midiClip:get";
  ClipIds ids;
  if (!ReadClipIds(request, ids)) return Refuse(webView, op, "invalid ids");
  MidiLayerTarget target;
  const char* error = nullptr;
  const std::shared_ptr<Song> song = TakeClipSong(ids, target, error);
  if (!song) return Refuse(webView, op, error);
  // Tested after the lookup, since the resolver reports free slots and layers without MIDI as
  // found.
  if (target.slotFree || !target.hasMidi) return Refuse(webView, op, "layer inactive");
  const double samplesPerBeat = SamplesPerBeat(target, *song);
  json notes = json::array();
  json points = json::array();
  PairNotes(target, samplesPerBeat, notes, points);
  // A clip without a length is shown as 4 beats, and a shorter one than a beat as 1 beat.
  const double lengthBeats = target.lengthSamples == 0 || !PositiveFinite(samplesPerBeat)
                                 ? 4.0
                                 : std::max(1.0, target.lengthSamples / samplesPerBeat);
  // The clip goes out as a message of its own, ahead of the acknowledgement, which repeats just
  // the ids.
  PostJsonToWebView(webView, json{{"type", "midiClipData"},
                                  {"trackId", EchoText(ids.trackText)},
                                  {"sceneId", EchoText(ids.sceneText)},
                                  {"layerId", EchoText(ids.layerText)},
                                  {"bpm", song->get_bpm()},
                                  {"sourceBpm", SourceTempo(target, *song)},
                                  {"sampleRate", EngineSampleRate()},
                                  {"notes", std::move(notes)},
                                  {"cc1", std::move(points)},
                                  {"lengthSamples", target.lengthSamples},
                                  {"playbackBars", target.playbackBars},
                                  {"originalBars", target.originalBars},
                                  {"clipLengthBeats", lengthBeats}});
  PostWebAckReply(webView, op,
                  {{"ok", true},
                   {"trackId", EchoText(ids.trackText)},
                   {"sceneId", EchoText(ids.sceneText)},
                   {"layerId", EchoText(ids.layerText)}});
}

void ExecuteMidiClipSetNotesRequest(platform::WebView* webView, const json& request) {
  const char* op = "midiClip:setNotes";
  ClipIds ids;
  // The result is kept and tested after the log line, so that refused requests are logged too.
  const bool idsRead = ReadClipIds(request, ids);
  if (IsVerboseLogEnabled(1)) {
    TW_LOG(3, 3) << "[MIDI] setNotes RX trackId=" << ids.trackId << " sceneIndex=" << ids.sceneIndex << " layerIdStr='"
                 << ids.layerText << "'\n";
  }
  if (!idsRead) return Refuse(webView, op, "invalid ids");
  MidiLayerTarget target;
  const char* error = nullptr;
  const std::shared_ptr<Song> song = TakeClipSong(ids, target, error);
  if (!song) return Refuse(webView, op, error);
  const double samplesPerBeat = SamplesPerBeat(target, *song);
  // Static, because `notes` and `points` may point at it. An absent list counts as empty, so a
  // request with neither list posts an empty set of events.
  static const json kNone = json::array();
  const json* notes = FindMember(request, "notes");
  const json* points = FindMember(request, "cc1");
  if (notes == nullptr) notes = &kNone;
  if (points == nullptr) points = &kNone;
  if (!notes->is_array()) return Refuse(webView, op, "notes not array");
  if (!points->is_array()) return Refuse(webView, op, "cc1 not array");

  std::vector<MidiEvent> events;
  // Room for two events per note and one per point, the most the loops below can add.
  events.reserve(2 * notes->size() + points->size());
  uint32_t latest = 0;
  bool anyEvent = false;
  // The call must stand left of the ||: on the right it would be skipped once `anyEvent` is true,
  // and the notes after the first good one would be lost. A refused element is passed over and the
  // others are still taken.
  for (const json& note : *notes) anyEvent = AppendNote(note, samplesPerBeat, events, latest) || anyEvent;
  for (const json& point : *points) anyEvent = AppendPoint(point, samplesPerBeat, events, latest) || anyEvent;
  const uint32_t length = NewClipLength(target, samplesPerBeat, anyEvent, latest);
  ClampAndSortMidiEvents(events, length);
  // Counted now because the vector is moved into the command below, and both the log and the reply
  // need the number.
  const size_t eventCount = events.size();

  cmd::MidiClipSetNotes set;
  set.trackId = target.trackId;
  set.sceneIndex = target.sceneIndex;
  set.layerId = target.layerId;
  set.events = HeapBox<std::vector<MidiEvent>>::make(std::move(events));
  set.lengthSamples = length;
  // Playback is reset when the transport is stopped at the time of the request.
  set.resetPlayback = !song->transportRunning.load();
  const std::string resolved = std::to_string(target.layerId);
  if (!PostToCore(CoreCommand(set))) {
    json payload{{"ok", false},
                 {"error", "queueUnavailableOrFull"},
                 {"trackId", EchoText(ids.trackText)},
                 {"sceneId", EchoText(ids.sceneText)},
                 {"layerId", EchoText(ids.layerText)},
                 {"layerResolvedId", resolved}};
    AttachUiBusStats(payload);
    return PostWebAckReply(webView, op, std::move(payload));
  }
  if (IsVerboseLogEnabled(1)) {
    TW_LOG(3, 3) << "[MIDI] setNotes QUEUED trackId=" << target.trackId << " sceneIndex=" << target.sceneIndex
                 << " layerResolvedId=" << target.layerId << " events=" << eventCount << " lenSamples=" << length
                 << " bpm=" << song->get_bpm() << " sourceBpm=" << SourceTempo(target, *song)
                 << " sr=" << EngineSampleRate() << '\n';
  }
  // "applied" is false because the core still has to carry out the command. "events" counts MIDI
  // events rather than notes: three notes and two points give 8.
  PostWebAckReply(webView, op,
                  {{"ok", true},
                   {"accepted", true},
                   {"applied", false},
                   {"publishPending", true},
                   {"trackId", EchoText(ids.trackText)},
                   {"sceneId", EchoText(ids.sceneText)},
                   {"layerId", EchoText(ids.layerText)},
                   {"layerResolvedId", resolved},
                   {"events", eventCount},
                   {"lenSamples", length}});
}

void ExecuteMidiPreviewNoteRequest(platform::WebView* webView, const json& request) {
  const char* op = "midiPreviewNote";
  RequestMembers members(request);
  const std::string trackText = members.string("trackId");
  const int trackId = ParseTrackIdField(request, "trackId");
  // The default of -1 makes a request without a pitch fail the check below, while the other
  // members have usable defaults.
  const int32_t pitch = members.int32("pitch", -1, IntegerForm::kNumber);
  const int32_t channel = members.int32("channel", 0, IntegerForm::kNumber);
  const int32_t velocity = members.int32("velocity", 100, IntegerForm::kNumber);
  const bool noteOn = members.boolean("noteOn", true);
  if (members.malformed() || trackId < 0 || pitch < 0 || pitch > 127) return Refuse(webView, op, "invalid payload");
  const std::shared_ptr<Song> song = GetEngineSong();
  if (!song) return Refuse(webView, op, "song nullptr");
  // Checked here so that the page learns of a missing track in the reply. The command then carries
  // the track's id and not the pointer found.
  if (song->get_track_by_id(trackId) == nullptr) return Refuse(webView, op, "track not found");
  cmd::MidiPreviewNote preview;
  preview.trackId = trackId;
  preview.channel = channel;
  preview.pitch = pitch;
  preview.velocity = velocity;
  preview.noteOn = noteOn ? 1 : 0;
  if (!PostToCore(CoreCommand(preview))) {
    json payload{{"ok", false}, {"error", "queueUnavailableOrFull"}, {"trackId", EchoText(trackText)}};
    AttachUiBusStats(payload);
    return PostWebAckReply(webView, op, std::move(payload));
  }
  // Answered as soon as the command is queued, for a note-off as for a note-on.
  PostWebAckReply(webView, op, {{"ok", true}, {"trackId", EchoText(trackText)}, {"accepted", true}, {"applied", false}});
}

}  // namespace tw
