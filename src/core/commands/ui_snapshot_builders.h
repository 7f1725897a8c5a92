#pragma once
// The records built from the live session for the page: one track's state and the live layers
// of one cell (built on the UI thread from the notices that stand for them), the track list and
// the clip pool; the session snapshot published when the loop starts; the bodies of the two
// refresh commands; and the display name of a plug-in taken from its path. Builders only read
// the session: none of them changes it.
#include <cstdint>
#include <functional>
#include <string>

#include "bus/clips_pool_state.h"
#include "bus/core_command.h"
#include "bus/scene_layers_changed.h"
#include "bus/track_list.h"
#include "bus/ui_event.h"
#include "records/track_state.h"

namespace tw {

class AudioServer;
class Song;

// The state of one track, built under the Song's structure mutex (the track's name, channel and
// output-target locks are taken one at a time inside it). A null song or an unknown id gives
// the record's defaults with trackId -1. UI thread (rendering a TrackStateNotice, or building
// the page's full refresh): the core writes what it reads as atomics or under the same locks.
TrackState makeTrackState(Song* song, int32_t trackId);

// The live layers of one cell: every used slot that has a clip, has MIDI, or is playing or
// recording, in pool order. Built under the Song's structure mutex; the playback snapshots are
// read through their sequence counters. A null song, an unknown track or a missing cell gives
// {trackId, sceneId, empty}. UI thread (rendering a SceneLayersNotice, or building the page's
// full refresh): the core changes a layer's values under the same mutex.
SceneLayersChanged makeSceneLayersChanged(Song* song, int32_t trackId, int32_t sceneId);

// Puts the record a notice stands for in the notice's place, built now from `song`: a
// TrackStateNotice becomes makeTrackState's record, a SceneLayersNotice makeSceneLayersChanged's.
// A cell notice that waits for its playback, while the cell's snapshots are not current
// (CellLayersReadyToPublish under the Song's mutex; `audio` as the core's), becomes an empty
// event and asks the core for the cell again (RequestCellLayers; a refused request asks for the
// page's full refresh). A TrackClearNotice becomes an empty event, and the clear of its track,
// with the track's empty cells made here, is posted to the core (a track gone by now, a build
// that failed or a refused post is logged and clears nothing). A TrackAutoSpreadNotice becomes an
// empty event, and the flip of its track's auto-spread switch is posted to the core with the
// layers that turning it on fills made ready here. A ClipsPoolNotice becomes the pool's
// ClipsPoolState as it is now. Any other event is left as it is.
// UI thread: the event pump, before it renders the event.
void ResolveUiEventNotice(Song* song, const AudioServer* audio, UiEvent& event);

// Every non-null track in song order: id and name (read under the track's name lock), and the
// ids again in a second list. Walks the track list without the Song's mutex: only the core
// thread changes it. A null song gives an empty list. Core thread.
TrackList makeTrackList(Song* song);

// The clip pool: one item per non-null clip with its uses and keep-in-pool flag, the item
// count and the project session generation. A null song gives an empty record with
// generation 0. Takes the Song's structure mutex. Core thread.
ClipsPoolState makeClipsPoolState(Song* song);

// Tells the page the clip pool's state: a ClipsPoolNotice, which the event pump renders as the
// state it builds (makeClipsPoolState); a full or absent bus drops it. Core thread: builds and
// allocates nothing.
void PublishClipsPool();

// Publishes, each as a try that a full bus drops and counts: TransportChanged, TempoChanged,
// SceneChanged, the TrackList and one TrackStateNotice per non-null track in song order. The
// stream position comes from `audioServer` (0 when it is null or has no sample rate). Does
// nothing when the event bus is absent or the song is null. Core thread.
void publishSessionSnapshot(Song* song, AudioServer* audioServer);

// The display name of a plug-in from its file path: the stem of the last path component
// ("Reverb" for ".../Reverb.vst3"); else the whole last component; else the path itself. An
// empty path gives "Plugin not found". Any thread.
std::string PluginDisplayNameFromPath(const std::string& path);

// What the loop offers the cell refresh: marks one cell's layers dirty, to be published once by
// the flush after the batch however many requests came.
using MarkSceneLayersDirty = std::function<void(int32_t trackId, int32_t sceneId)>;

// Command 57: publishes the track's TrackStateNotice at once (outside the dirty-track list); an
// unknown track renders as the default record with trackId -1, which the page drops. Core
// thread.
void HandleRequestTrackStateCommandCore(const cmd::RequestTrackState& payload);

// Command 186: marks the cell's layers dirty through the loop's marker. Core thread.
void HandleRequestCellLayersCommandCore(const cmd::RequestCellLayers& payload,
                                        const MarkSceneLayersDirty& markSceneLayersDirty);

}  // namespace tw
