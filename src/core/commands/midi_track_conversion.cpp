#include "core/commands/midi_track_conversion.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <utility>

#include "runtime/log.h"
#include "core/history/session_history_operations.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

std::unique_ptr<AudioClip> DefaultClipFactory(std::vector<float>&& samples, int frames, int sampleRate) {
  return std::make_unique<AudioClip>(std::move(samples), 2, frames, sampleRate);
}

ConvertedClipFactory gClipFactory = &DefaultClipFactory;

// One layer's render, waiting for every other render to succeed before it replaces the MIDI.
struct RenderedLayer {
  int32_t scene = -1;
  Layer* layer = nullptr;
  std::unique_ptr<AudioClip> clip;
  int frames = 0;
};

void StartInstruments(Track& track) {
  for (PluginFactory* slot : track.pluginSlots) {
    std::shared_ptr<IPlugin> plugin = slot ? slot->getPlugin() : nullptr;
    if (!plugin) continue;
    if (!plugin->isTransportPlaying()) plugin->transportPlay();
    plugin->startProcessing();
  }
}

// Renders `frames` frames of the track block by block into interleaved stereo.
void RenderTrack(Track& track, uint64_t frames, uint64_t block, std::vector<float>& out) {
  out.assign(frames * 2, 0.0f);
  for (uint64_t done = 0; done < frames; done += block) {
    const uint64_t n = std::min(block, frames - done);
    track.process(block, nullptr, 0);
    const EngineBufferSet& buffers = track.engine_post_fader_buffers();
    for (size_t ch = 0; ch < 2 && ch < buffers.size(); ++ch) {
      const std::vector<float>& src = buffers[ch];
      const uint64_t copy = std::min<uint64_t>(n, src.size());
      for (uint64_t i = 0; i < copy; ++i) out[(done + i) * 2 + ch] = src[i];
    }
  }
}

// Renders one MIDI layer: the cell plays only it, its notes are released on its last frame, and
// a second of tail follows. The layer's events and length are put back whatever happens.
std::vector<float> RenderMidiLayer(Track& track, Scene& cell, Layer& layer, uint64_t length, double sampleRate,
                                   uint64_t block) {
  for (Layer* l : cell.layers) {
    if (l) l->playing = false;
  }
  layer.reset_midi_playback_state();
  layer.seek(0.0f, 0.0f);
  layer.playing = true;
  layer.rewind_midi_playback(false);

  std::vector<MidiEvent> kept;
  uint32_t keptLength = 0;
  MidiClip::get_events(layer.midi, kept, keptLength);
  const auto tail = static_cast<uint64_t>(sampleRate);
  const uint64_t total = length + tail;
  std::vector<MidiEvent> withRelease = kept;
  for (uint8_t channel = 0; channel < 16; ++channel) {
    for (uint8_t controller : {uint8_t{123}, uint8_t{120}}) {
      MidiEvent off{};
      off.sampleOffset = static_cast<uint32_t>(length - 1);
      off.status = static_cast<uint8_t>(0xB0 | channel);
      off.data1 = controller;
      off.data2 = 0;
      withRelease.push_back(off);
    }
  }
  std::vector<float> rendered;
  struct Restore {
    Layer& layer;
    std::vector<MidiEvent>& events;
    uint32_t length;
    // A swap under the clip's mutex: putting the events back never allocates, so it cannot
    // fail on the way out of a failed render.
    ~Restore() {
      {
        std::lock_guard lock(layer.midi->mutex);
        layer.midi->events.swap(events);
        layer.midi->lengthSamples = length;
        layer.midi->pendingValid = false;
      }
      layer.reset_midi_playback_state();
      layer.playing = false;
    }
  } restore{layer, kept, keptLength};
  MidiClip::set_events(layer.midi, withRelease, static_cast<uint32_t>(total));
  RenderTrack(track, total, block, rendered);
  return rendered;
}

}  // namespace

void SetConvertedClipFactoryForTesting(ConvertedClipFactory factory) {
  gClipFactory = factory ? factory : &DefaultClipFactory;
}

bool ConvertMidiTrackLayersToAudio(Song& song, Track& track, double sampleRate, int blockFrames,
                                   std::vector<int32_t>& renderedCells) {
  const auto block = static_cast<uint64_t>(std::max(blockFrames, 1));
  StartInstruments(track);
  const int32_t currentScene = track.currentSceneIndex;
  std::vector<RenderedLayer> rendered;
  bool built = true;
  try {
    for (size_t s = 0; s < track.scenes.size() && built; ++s) {
      Scene* cell = track.scenes[s];
      if (!cell) continue;
      track.currentSceneIndex = static_cast<int32_t>(s);
      for (Layer* layer : cell->layers) {
        if (!layer || layer->slotFree || !layer->midi) continue;
        std::vector<MidiEvent> events;
        uint32_t length = 0;
        MidiClip::get_events(layer->midi, events, length);
        if (length < 1) continue;
        std::vector<float> samples = RenderMidiLayer(track, *cell, *layer, length, sampleRate, block);
        const int frames = static_cast<int>(samples.size() / 2);
        std::unique_ptr<AudioClip> clip = gClipFactory(std::move(samples), frames, static_cast<int>(sampleRate));
        if (!clip) {
          built = false;
          break;
        }
        rendered.push_back({static_cast<int32_t>(s), layer, std::move(clip), frames});
      }
    }
    // Room in the pool for every clip, so that adding them below cannot fail half way.
    if (built) song.clipPool.reserve(song.clipPool.size() + rendered.size());
  } catch (const std::bad_alloc&) {
    built = false;
  }
  track.currentSceneIndex = currentScene;
  if (!built) {
    TW_LOG(1, 1) << "[DIAG] ConvertMidiTrackToAudio failed trackId=" << track.id
                 << " reason=clip_allocation; the track stays a MIDI track\n";
    return false;
  }
  for (RenderedLayer& r : rendered) {
    AudioClip* clip = r.clip.release();
    clip->set_id(song.suggest_new_audioclip_id());
    song.add_to_clip_pool(clip);
    Layer& layer = *r.layer;
    layer.clip = clip;
    layer.set_midi_clip(nullptr);
    layer.StartPoint = 0.0f;
    layer.EndPoint = static_cast<float>(r.frames - 1);
    layer.seek(0.0f, 0.0f);
    layer.playing = false;
    // A MIDI layer keeps its playback bars as set, an audio layer's follow from its original
    // bars and its region (every later region edit and undo derives them so): the rendered clip
    // spans the bars the MIDI layer played over.
    const double played = layer.PlaybackBars.load();
    const bool playedKnown = std::isfinite(played) && played > 0.0;
    const bool originalKnown = std::isfinite(layer.OriginalBars) && layer.OriginalBars > 0.0;
    layer.set_original_bars(playedKnown ? played : originalKnown ? layer.OriginalBars : 1.0);
    recomputeLayerPlaybackBars(&track, &layer);
    if (renderedCells.empty() || renderedCells.back() != r.scene) renderedCells.push_back(r.scene);
  }
  track.set_type(TrackType::kAudio);
  return true;
}

}  // namespace tw
