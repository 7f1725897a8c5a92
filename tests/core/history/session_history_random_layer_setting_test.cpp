// The random history test's edits of layer timing, range, warp, fades, stretch and MIDI tail settings.
#include "core/history/history_random_drivers.h"

namespace tw::test {
namespace {

// The frames a region edit of the payload's layer may name: the clip's, else the MIDI loop's
// length; 0 when the layer is gone.
template <class P>
int RegionFrames(Song& song, const P& p) {
  // Held for the whole lookup, since the layer and its clip are read through plain pointers; the
  // result is a number that stays usable after the lock is gone.
  std::lock_guard lock(song.structureMutex);
  const Layer* layer = song.get_layer(p.trackId, p.sceneIndex, p.layerId);
  if (!layer) return 0;
  // The clip is asked first, so the MIDI length counts only for a layer without one.
  if (layer->clip) return static_cast<int>(layer->clip->frames);
  return layer->midi ? static_cast<int>(layer->midi->lengthSamples) : 0;
}

// A frame inside the layer's region, now and then a little past its end (the handlers limit it).
template <class P>
float AnyFrame(Rng& rng, Song& song, const P& p) {
  // The floor of 1 keeps the draw valid for a missing or empty layer, which then yields 0 or 1. A
  // region of 1000 frames yields 0 to 1050, so roughly one draw in twenty lies past the end.
  const int frames = std::max(RegionFrames(song, p), 1);
  return static_cast<float>(Pick(rng, 0, frames + frames / 20));
}

template <class T, size_t N>
T OneOf(Rng& rng, const T (&values)[N]) {
  // Pick can return its upper bound, hence N - 1.
  return values[static_cast<size_t>(Pick(rng, 0, static_cast<int>(N) - 1))];
}

// Up to three markers rising in frame and beat inside the clip; now and then two share a frame,
// which the handler refuses.
std::vector<WarpMarker> Markers(Rng& rng, int frames) {
  std::vector<WarpMarker> markers;
  const int count = Pick(rng, 0, 3);
  int64_t frame = 0;
  double beat = 0.0;
  // The loop condition leaves room for another frame before the clip's end, so the range drawn
  // below is never empty. With 0 to 2 frames no marker is made at all.
  for (int i = 0; i < count && frame + 2 < frames; ++i) {
    // Starts one past the previous marker and reaches at most half a clip further: in 4410 frames
    // the first marker lies between 1 and 2205.
    frame = Pick(rng, static_cast<int>(frame) + 1, std::min(static_cast<int>(frame) + frames / 2, frames - 1));
    // A step of 0.25 to 2 beats; it is never zero, so the beats always rise.
    beat += Pick(rng, 1, 8) * 0.25;
    markers.push_back({frame, beat});
  }
  // Happens in one of ten lists that have at least two markers, so that the refusal is exercised
  // without crowding out valid edits.
  if (markers.size() >= 2 && Pick(rng, 0, 9) == 0) markers[1].SourceFrame = markers[0].SourceFrame;
  return markers;
}

}  // namespace

// Builds the drivers that pick values for one layer command each. The fills that name frames look
// the layer up through the ids in the payload, so those ids have to be set before a fill runs.
DriverGroup LayerSettingDrivers() {
  using namespace cmd;
  // The two bar drivers capture this array by value, because they outlive the function.
  constexpr double kBars[] = {0.25, 0.5, 1.0, 2.0, 4.0, 8.0};
  DriverGroup group;
  group.drivers = {
      OnLayer<LayerSetTimeStretch>("layer time stretch", [](Rng& r, Song&, auto& p) { p.enabled = Coin(r); }),
      OnLayer<LayerSetRegionEnabled>("layer selection switch", [](Rng& r, Song&, auto& p) { p.enabled = Coin(r); }),
      OnLayer<LayerSetMidiNoteTails>(
          "layer note tails", [](Rng& r, Song&, auto& p) { p.allow = Coin(r); }, true),
      OnLayer<LayerSetMidiTailOverlapMode>(
          "layer tail overlap mode", [](Rng& r, Song&, auto& p) { p.mode = Pick(r, 0, 2); }, true),
      OnLayer<LayerSetRange>("layer range",
                             [](Rng& r, Song& song, auto& p) {
                               // Start and end are drawn independently, so a range may be reversed
                               // or have no length.
                               p.start = AnyFrame(r, song, p);
                               p.end = AnyFrame(r, song, p);
                             }),
      OnLayer<LayerSetStartPoint>("layer start point", [](Rng& r, Song& song, auto& p) { p.frame = AnyFrame(r, song, p); }),
      OnLayer<LayerSetEndPoint>("layer end point", [](Rng& r, Song& song, auto& p) { p.frame = AnyFrame(r, song, p); }),
      OnLayer<LayerSetPlayStartPoint>("layer play start",
                                      [](Rng& r, Song& song, auto& p) { p.frame = AnyFrame(r, song, p); }),
      OnLayer<LayerSetWarpState>("layer warp",
                                 [](Rng& r, Song& song, auto& p) {
                                   // On in three of four draws. The marker list is drawn
                                   // separately, so warp may be switched on with no markers and
                                   // off with some.
                                   p.enabled = Pick(r, 0, 3) != 0;
                                   p.markers = HeapBox<std::vector<WarpMarker>>::make(Markers(r, RegionFrames(song, p)));
                                   p.preserveMusicalSelection = Coin(r);
                                 }),
      OnLayer<LayerToggleSolo>("layer solo", [](Rng& r, Song&, auto& p) { p.wanted = Coin(r); }),
      OnLayer<LayerSetPlaybackBpm>("layer playback bpm",
                                   [](Rng& r, Song&, auto& p) { p.bpm = static_cast<double>(Pick(r, 60, 180)); }),
      OnLayer<LayerSetPlaybackBars>("layer playback bars", [=](Rng& r, Song&, auto& p) { p.bars = OneOf(r, kBars); }),
      OnLayer<LayerSetOriginalBars>("layer original bars", [=](Rng& r, Song&, auto& p) { p.bars = OneOf(r, kBars); }),
      OnLayer<LayerSetFadeIn>("layer fade in",
                              [](Rng& r, Song&, auto& p) { p.fadeIn = static_cast<float>(Pick(r, 0, 3000)); }),
      OnLayer<LayerSetStartMode>("layer start mode", [](Rng& r, Song&, auto& p) { p.mode = Pick(r, 0, 2); }),
      OnLayer<LayerDoubleOriginalBpm>("layer double original bpm", [](Rng&, Song&, auto&) {}),
      OnLayer<LayerHalveOriginalBpm>("layer halve original bpm", [](Rng&, Song&, auto&) {}),
      OnLayer<LayerSetPan>("layer pan", [](Rng& r, Song&, auto& p) { p.pan01 = Level(r); }),
      OnLayer<LayerSetGain>("layer gain", [](Rng& r, Song&, auto& p) { p.gain = 2.0f * Level(r); }),
      OnLayer<LayerSetFadeOut>("layer fade out",
                               [](Rng& r, Song&, auto& p) { p.fadeOut = static_cast<float>(Pick(r, 0, 3000)); }),
  };
  return group;
}

}  // namespace tw::test
