/*
 * Carries a cell's layers as plain values: one message names the requested cell and holds a record
 * per layer. Each record joins clip identity, mix settings, timing and playback snapshots, and its
 * defaults describe a layer with no valid snapshot.
 */
#pragma once
// The live layers of one cell, as the page's layer panel shows them.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

struct SceneLayerInfo {
  // Repeats the message's own trackId; nothing here keeps the two in step, so whoever fills the
  // records must set both.
  int32_t trackId = -1;  // the requested track id (not rendered)
  int32_t sceneId = -1;  // the requested scene index (not rendered)
  int32_t id = 0;
  int32_t clipId = -1;
  std::string name;
  std::string clipName;
  int32_t clipChannels = 0;
  bool isPlaying = false;
  bool isRecording = false;
  float gain = 1.0f;
  float volume = 1.0f;
  float pan = 0.0f;
  bool mute = false;
  bool solo = false;
  bool reverse = false;
  int32_t reverseSyncMode = 0;
  bool timeStretchEnabled = false;
  double tuneSemitones = 0.0;
  int32_t playMode = 1;
  double originalBpm = 120.0;
  double originalBars = 1.0;
  double playbackBpm = 0.0;
  double playbackBars = 0.0;
  int32_t fadeIn = 0;
  int32_t fadeOut = 0;
  int32_t durationSec = 0;
  float startPoint = 0.0f;
  float endPoint = 0.0f;
  bool useSelection = true;
  bool allowMidiNoteTailsAcrossLoop = false;
  int32_t midiTailOverlapMode = 0;
  float playStartPoint = 0.0f;
  int32_t startMode = 0;
  // The -1 defaults keep an unset head or phase distinct from a real position of 0. The range
  // defaults differ, spanning 0 to 1.
  double midiPlaybackHeadBeats = -1.0;
  double midiPlaybackLoopBeats = -1.0;
  double midiPlaybackPhase01 = -1.0;
  double midiPlaybackRangeStart01 = 0.0;
  double midiPlaybackRangeEnd01 = 1.0;
  double midiPlaybackAnchorBeat = -1.0;
  uint64_t midiPlaybackTransportEpoch = 0;
  uint64_t midiPlaybackPhaseRevision = 0;
  // Starts false, so a default record does not pass its placeholder positions off as a snapshot.
  bool midiPlaybackSnapshotValid = false;
  bool midiPlaybackLoopEnabled = true;
  double audioPlaybackHeadFrame = -1.0;
  double audioPlaybackHeadNormalized = -1.0;
  double audioPlaybackHeadBeats = -1.0;
  double audioPlaybackLoopBeats = -1.0;
  double audioPlaybackPhase01 = -1.0;
  double audioPlaybackRangeStart01 = 0.0;
  double audioPlaybackRangeEnd01 = 1.0;
  // The warp target has its own valid flag, separate from audioPlaybackSnapshotValid, so one can
  // be set without the other.
  double audioPlaybackWarpTargetPhase01 = -1.0;
  double audioPlaybackWarpTargetLoopBeats = -1.0;
  bool audioPlaybackWarpTargetValid = false;
  double audioPlaybackAnchorBeat = -1.0;
  uint64_t audioPlaybackTransportEpoch = 0;
  uint64_t audioPlaybackPhaseRevision = 0;
  bool audioPlaybackSnapshotValid = false;
  double waveformZoomX = 1.0;
  double waveformViewCenter = 0.5;
  bool warpEnabled = false;
  int32_t warpMarkerCount = 0;
};

struct SceneLayersChanged {
  int32_t trackId = -1;
  int32_t sceneId = -1;  // the scene index that was asked for
  // Empty by default; the ids above still tell which cell was asked for when there are no layers.
  std::vector<SceneLayerInfo> layers;
};

}  // namespace tw
