// The master clip: the first material of an empty session sets the song tempo and bar length.
#include <algorithm>
#include <cmath>

#include "runtime/log.h"
#include "runtime/log_as.h"
#include "runtime/preferences.h"
#include "engine/metro.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/layers/layer_engine_figures.h"
#include "session/media/midi_clip.h"
#include "records/session_modes.h"
#include "session/song/session_services.h"
#include "session/song/song.h"
#include "session/media/tempo_estimate.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "session/tracks/used_slot_walk.h"

namespace tw {
namespace {

// Lines logged by the steps below keep the name their function has always logged under.
constexpr const char* kMasterLog = "check_if_is_master";

// Later material keeps the session's tempo: only the layer's own figures are set.
void FitLayerToMaster(Layer* layer, bool external, bool audio, int frames, int q, double metroTempo) {
  if (external) {
    if (q != QuantizeMode::kImmediate) {
      if (audio) {
        layer->calculate_bpm_and_bars_length();
      } else {
        double bars = 1.0, bpm = 120.0;
        EstimateBarsAndBpm(frames, &bars, &bpm, EngineSampleRateOr44100());
        layer->OriginalBars = bars;
        layer->bump_phase_revision();
        layer->OriginalBpm = bpm;
        layer->bump_phase_revision();
      }
    } else {
      layer->OriginalBpm = metroTempo;
      layer->bump_phase_revision();
      layer->OriginalBars = 1.0;
      layer->bump_phase_revision();
    }
    layer->PlaybackBpm = layer->OriginalBpm;
    layer->bump_phase_revision();
    layer->set_playback_bars(layer->OriginalBars);
  } else {
    TW_LOG_AS(kMasterLog, 3, 1) << "IS A NEW CLIP THAT HAS BEEN RECORDED RIGHT NOW\n";
    layer->OriginalBpm = metroTempo;
    layer->bump_phase_revision();
    const double bars = q == QuantizeMode::kImmediate ? 1.0 : std::max(static_cast<double>(static_cast<float>(layer->PlaybackBars.load())), 1.0);
    layer->set_original_bars(bars);
    layer->set_loop_index(0);
    layer->PlaybackBpm = layer->OriginalBpm;
    layer->bump_phase_revision();
    layer->set_playback_bars(bars);
  }
  if (layer->OriginalBpm <= 0.0) {
    layer->OriginalBpm = metroTempo;
    layer->bump_phase_revision();
  }
  TW_LOG_AS(kMasterLog, 3, 1) << "Song::check_if_is_master END\n";
}

// A first take recorded into a running bar-quantized transport keeps the tempo it was played at.
void KeepLiveTempo(Layer* layer, double metroTempo) {
  const double c = Positive(layer->OriginalBars) ? layer->OriginalBars
                   : Positive(layer->PlaybackBars.load()) ? layer->PlaybackBars.load()
                                                          : 1.0;
  const double d = std::clamp(metroTempo, 1.0, 999.0);
  layer->OriginalBars = c;
  layer->OriginalBpm = d;
  layer->set_playback_bars(c);
  layer->PlaybackBpm = d;
  layer->bump_phase_revision();
}

// Any other first clip gives its own tempo and bar count: measured for audio, from its bars or
// estimated for MIDI.
void MeasureFirstClip(Layer* layer, bool audio, int frames, int q) {
  if (audio) {
    layer->calculate_bpm_and_bars_length();
    return;
  }
  const double rate = EngineSampleRateOr44100();
  double d = 0.0, e = 0.0;
  if (q == QuantizeMode::kOneBar || q == QuantizeMode::kBars) {
    d = Positive(layer->OriginalBars) ? layer->OriginalBars : layer->PlaybackBars.load();
    if (Positive(d)) e = BpmFromLengthAndBars(frames, d, rate);
  }
  if (!(q == QuantizeMode::kOneBar || q == QuantizeMode::kBars) || !Positive(d) || !Positive(e)) EstimateBarsAndBpm(frames, &d, &e, rate);
  layer->OriginalBars = d;
  layer->bump_phase_revision();
  layer->OriginalBpm = e;
  layer->bump_phase_revision();
}

// The material id of a used layer (see MaterialCensus); false when it holds none.
bool MaterialIdOf(const Layer& layer, int32_t& id) {
  if (layer.clip && layer.clip->frames > 0) {
    id = layer.clip->id;
    return true;
  }
  if (layer.midi && (!layer.midi->events.empty() || (layer.midi->pendingValid && !layer.midi->pendingEvents.empty()))) {
    id = std::max(layer.Id.load(), 0);
    return true;
  }
  return false;
}

// The index of `item` in `list`, trying `guess` first; -1 when absent. Compares pointers only,
// so a stale item is never read.
template <typename T>
int32_t IndexOf(const std::vector<T*>& list, const T* item, int32_t guess) {
  if (!item) return -1;
  if (guess >= 0 && static_cast<size_t>(guess) < list.size() && list[static_cast<size_t>(guess)] == item) return guess;
  const auto it = std::find(list.begin(), list.end(), item);
  return it == list.end() ? -1 : static_cast<int32_t>(it - list.begin());
}

}  // namespace

MaterialCensus Song::take_material_census(int32_t soughtId) {
  MaterialCensus census;
  int32_t id = -1;
  if (soughtId >= 0) {
    // The noted place is looked up among the linked tracks, cells and slots before the layer
    // there is read: a track, cell or layer that has left the session is never touched.
    SlotLocation& at = masterMaterialSeenAt;
    at.trackIndex = IndexOf(tracks, at.track, at.trackIndex);
    at.cellIndex = at.trackIndex >= 0 ? IndexOf(at.track->scenes, at.cell, at.cellIndex) : -1;
    at.slotIndex = at.cellIndex >= 0 ? IndexOf(at.cell->layers, at.layer, at.slotIndex) : -1;
    if (at.slotIndex >= 0 && !at.layer->slotFree && MaterialIdOf(*at.layer, id) && id == soughtId) {
      census.anyMaterial = true;
      census.soughtFound = true;
      return census;
    }
  }
  ForEachUsedSlot(tracks, [&](const SlotLocation& here) {
    if (!MaterialIdOf(*here.layer, id)) return true;
    if (!census.anyMaterial) {
      census.anyMaterial = true;
      census.firstMaterial = id;
      census.firstAt = here;
    }
    if (soughtId >= 0 && id != soughtId) return true;
    if (soughtId >= 0) {
      census = MaterialCensus{};
      census.anyMaterial = true;
      census.soughtFound = true;
      masterMaterialSeenAt = here;
    }
    return false;
  });
  if (census.anyMaterial) return census;
  for (Track* track : tracks) {
    if (!track || track->type.load() == TrackType::kRecordMonitor || track->is_record_monitor()) continue;
    census.anyRecording = census.anyRecording || track->isRecording.load() || track->isTriggeredForRecording;
    census.anyPlaying = census.anyPlaying || track->isPlaying.load() || track->isTriggeredForPlaying;
  }
  return census;
}

bool Song::check_if_is_master(Layer* layer, bool external, int policy) {
  TW_LOG(3, 1) << "Song::check_if_is_master\n";
  if (!layer) return false;
  bool audio = false;
  int frames = 0;
  if (layer->clip && layer->clip->frames > 0) {
    audio = true;
    frames = layer->clip->frames;
  } else if (layer->midi && layer->midi->lengthSamples >= 1) {
    frames = static_cast<int>(std::min<uint32_t>(layer->midi->lengthSamples, 2147483647u));
  } else {
    return false;
  }
  const int q = layer->track ? layer->track->quantizeMode.load() : 0;
  const double metroTempo = metro ? static_cast<double>(metro->tempo.load()) : 120.0;

  if (masterClipId >= 0) {
    FitLayerToMaster(layer, external, audio, frames, q, metroTempo);
    return true;
  }

  TW_LOG(3, 1) << "Song::check_if_is_master: FIRST CLIP, " << (external ? "EXTERNAL" : "RECORDED") << '\n';
  int p = 1;
  if (external) {
    p = policy < 0 ? GetPreferencesSnapshot().importClipTempoOnEmpty : policy;
    if (p == 0) p = 1;
  }
  double w = 1.0, v = 1.0;
  const bool keepLiveTempo = !external && (q == QuantizeMode::kOneBar || q == QuantizeMode::kBars) && layer->track && layer->track->song &&
                             layer->track->song->transportRunning.load();
  if (keepLiveTempo) {
    KeepLiveTempo(layer, metroTempo);
    w = std::max(layer->OriginalBpm, 1.0);
    v = std::max(layer->OriginalBars, 1.0);
    TW_LOG(3, 1) << "[MASTER] preserving live quantized transport tempo for first recorded clip. bpm=" << w
                 << " bars=" << v << '\n';
    songTempo = w;
  } else {
    MeasureFirstClip(layer, audio, frames, q);
    w = std::max(layer->OriginalBpm, 1.0);
    v = std::max(layer->OriginalBars, 1.0);
    if (external && p != 1) {
      songTempo = metroTempo;
    } else {
      songTempo = w;
      if (metro) {
        metro->set_bpm(static_cast<float>(w), 999.0f);
        metro->speedRatio.store(1.0f);
        // The session's bar is exactly the master clip's length over its bar count, in whole
        // samples, rather than what the tempo formula would give.
        metro->samplesPerBar.store(static_cast<float>(std::floor(std::max(frames / v, 1.0))));
      }
    }
  }
  layer->OriginalBpm = static_cast<float>(w);
  layer->OriginalBars = static_cast<float>(v);
  layer->PlaybackBpm = layer->OriginalBpm;
  layer->set_playback_bars(layer->OriginalBars);
  masterClipId = audio ? layer->clip->id : std::max(layer->Id.load(), 0);
  masterMaterialSeenAt = SlotLocation{layer->track, layer->scene, layer};
  TW_LOG(3, 1) << "[MASTER] clipBpm=" << w << " clipBars=" << v << " durationSamples=" << frames
               << " samplesPerBar=" << (metro ? metro->samplesPerBar.load() : 0.0f) << " policy=" << p << '\n';
  if (layer->OriginalBpm <= 0.0) layer->OriginalBpm = metroTempo;
  TW_LOG(3, 1) << "Song::check_if_is_master END (FIRST CLIP MASTER)\n";
  return true;
}

}  // namespace tw
