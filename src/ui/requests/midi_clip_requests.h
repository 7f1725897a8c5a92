#pragma once
// The page's MIDI editor requests: read a MIDI layer's notes and modulation-wheel points in
// beats, replace them, and sound or release one note on a track's instrument plug-ins. The
// layer's events are raw MIDI timed in samples; these handlers translate between the two forms
// with samples per beat = sample rate x 60 / the layer's source tempo. Failures are short
// lower-case texts ("invalid ids", "song nullptr", "recording", ...). UI thread.
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"
#include "records/midi_event.h"

namespace tw {

class Song;

// What ResolveMidiLayerTarget found of one layer.
struct MidiLayerTarget {
  int32_t trackId = -1;
  int32_t sceneIndex = -1;
  int32_t layerId = -1;  // the layer's id, or its position in the pool when the id is negative
  bool slotFree = false;
  bool hasMidi = false;
  int32_t quantizeMode = 0;
  double playbackBars = 0.0;
  double originalBars = 0.0;
  double playbackBpm = 0.0;
  double originalBpm = 0.0;
  uint32_t lengthSamples = 0;       // only with MIDI data
  std::vector<MidiEvent> events;    // only with MIDI data: a copy of the newest list
};

// Finds the layer as the layer requests do (by id, free slots included, then by position) under
// the Song's lock and copies what the MIDI requests need; false with `reason` ("song nullptr",
// "invalid ids", "track not found", "scene out of range", "scene nullptr", "layer out of range")
// otherwise. A slot that never held a layer is found as a free one.
bool ResolveMidiLayerTarget(Song* song, int32_t trackId, int32_t sceneIndex, int32_t layerValue, MidiLayerTarget& out,
                            const char*& reason);

// Moves every event at or past a non-zero `lengthSamples` to length - 1, then sorts the list by
// time, status kind, status and data bytes (at one time note-offs before note-ons before
// controllers).
void ClampAndSortMidiEvents(std::vector<MidiEvent>& events, uint32_t lengthSamples);

// "midiClip:get": posts "midiClipData" (notes paired from note-ons and note-offs, controller 1
// points) and then the "ack"; "layer inactive" for a free slot or a layer without MIDI data.
void ExecuteMidiClipGetRequest(platform::WebView* webView, const nlohmann::json& request);
// "midiClip:setNotes": replaces the whole clip with "notes" and "cc1". A note or point with a
// member out of range, or whose time does not fit a 32-bit event time, is left out; "events"
// in the reply counts what was kept.
void ExecuteMidiClipSetNotesRequest(platform::WebView* webView, const nlohmann::json& request);
// "midiPreviewNote": "noteOn" true sounds "pitch" on the track's instrument plug-ins, false
// releases it.
void ExecuteMidiPreviewNoteRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
