// Layer tempo and bars, time-stretch switches and the warp render hand-off.
#include <algorithm>
#include <cmath>

#include "runtime/log.h"
#include "dsp/warp/layer_warp_render_publication.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/song/session_services.h"
#include "session/media/tempo_estimate.h"

namespace tw {

void Layer::calculate_bpm_and_bars_length() {
  if (!clip) return;
  double rate = clip->sampleRate;
  // A rate that is NaN, infinite, zero or negative is replaced before it reaches the estimate.
  if (!std::isfinite(rate) || rate <= 0.0) rate = EngineSampleRateOr44100();
  double bars = 1.0;
  double bpm = 120.0;
  EstimateBarsAndBpm(clip->frames, &bars, &bpm, rate);
  OriginalBars = bars;
  bump_phase_revision();
  OriginalBpm = bpm;
  bump_phase_revision();
  TW_LOG(3, 1) << "CLIP ID: " << clip->id << " DURATION: " << clip->frames
               << " N.CHANNELS: " << clip->channels << " RESULT BARS : " << bars
               << " RESULT BPM : " << bpm << '\n';
}

void Layer::set_time_stretch_enabled(bool on) {
  // Stretching is on when either switch is, and a render is requested only when that combined
  // state flips. With globalTimeStretch on, turning the layer's own switch from off to on gives
  // before = after = true, so none is requested.
  const bool before = TimeStretchEnabled || globalTimeStretch;
  const bool changed = TimeStretchEnabled != on;
  TimeStretchEnabled = on;
  bump_phase_revision();
  const bool after = TimeStretchEnabled || globalTimeStretch;
  if (changed && after != before) request_warp_render();
  // The first start allocates the stretcher's buffers; later ones only restart it at the head.
  if (after) {
    stretcher.start(playhead);
  } else {
    stretcher.clearOutput();
  }
}

void Layer::set_global_time_stretch(bool on) {
  if (on == globalTimeStretch) return;
  const bool before = TimeStretchEnabled || globalTimeStretch;
  globalTimeStretch = on;
  const bool after = TimeStretchEnabled || on;
  if (after == before && WarpEnabled) return;
  bump_phase_revision();
  request_warp_render();
  if (!TimeStretchEnabled && !globalTimeStretch) stretcher.clearOutput();
}

bool Layer::set_warp_state(bool enabled, std::vector<WarpMarker> markers) {
  if (markers.size() > kMaxWarpMarkers) return false;
  if (!markers.empty() && (!clip || clip->frames <= 0)) return false;
  // Sorted by source frame, then by beat, so that the loop below need compare each marker only
  // with the one before it.
  std::sort(markers.begin(), markers.end(), [](const WarpMarker& a, const WarpMarker& b) {
    if (a.SourceFrame != b.SourceFrame) return a.SourceFrame < b.SourceFrame;
    return a.TargetBeat < b.TargetBeat;
  });
  for (size_t i = 0; i < markers.size(); ++i) {
    const WarpMarker& m = markers[i];
    if (!std::isfinite(m.TargetBeat) || m.TargetBeat <= 0.0) return false;
    // A clip of 48000 frames accepts 1 to 47999. The check above the sort ensures that clip is set
    // whenever this loop runs.
    if (m.SourceFrame < 1 || m.SourceFrame >= clip->frames) return false;
    // Both coordinates must rise strictly: beats 1.0 and 2.0 both placed at frame 100 are refused,
    // since 100 <= 100.
    if (i > 0 && (m.SourceFrame <= markers[i - 1].SourceFrame || m.TargetBeat <= markers[i - 1].TargetBeat))
      return false;
  }
  // Differing sizes set `changed` at once, which keeps the loop from indexing WarpMarkers past its
  // end.
  bool changed = enabled != WarpEnabled || markers.size() != WarpMarkers.size();
  for (size_t i = 0; !changed && i < markers.size(); ++i) {
    changed = markers[i].SourceFrame != WarpMarkers[i].SourceFrame ||
              markers[i].TargetBeat != WarpMarkers[i].TargetBeat;
  }
  // Nothing is stored until every marker has passed, so a refused call leaves the layer as it was.
  WarpEnabled = enabled;
  WarpMarkers = std::move(markers);
  if (changed) request_warp_render();
  return true;
}

void Layer::clear_warp_markers() {
  const bool changed = WarpEnabled || !WarpMarkers.empty();
  WarpEnabled = false;
  WarpMarkers.clear();
  if (changed) request_warp_render();
}

// Returns 0, and requests nothing, when the layer has no publication.
uint64_t Layer::request_warp_render() {
  return warpPublication ? warpPublication->requestGeneration() : 0;
}

void Layer::reset_warp_publication() {
  warpSourceGeneration.fetch_add(1);
  if (warpPublication) warpPublication->invalidate();
}

void Layer::refresh_warp_source() {
  // The source generation moves on before the request, so that work the request sets off can
  // already see the new number.
  warpSourceGeneration.fetch_add(1);
  request_warp_render();
}

std::shared_ptr<warp::LayerWarpRenderPublication> Layer::get_warp_publication() const {
  return warpPublication;
}

}  // namespace tw
