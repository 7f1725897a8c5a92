// A track's mixer controls, EQ, device reconfiguration, layer spreading and plug-in transport
// requests.
#include "session/tracks/track_mixer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "engine/audio_config.h"
#include "engine/sampler.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// A value from a project or a request: refused when not finite (so no infinity or NaN ever
// reaches the output), else clamped so that nothing can invert a channel or exceed the range.
bool AcceptMixValue(const Track& track, const char* what, float value, float lo, float hi, float& out) {
  if (!std::isfinite(value)) {
    TW_LOG(1, 1) << "[DIAG] TrackMixValueRefused trackId=" << track.id << " param=" << what
                 << " reason=not_finite\n";
    return false;
  }
  out = std::clamp(value, lo, hi);
  return true;
}

}  // namespace

bool Track::set_volume(float value) {
  float v = 0.0f;
  if (!AcceptMixValue(*this, "volume", value, 0.0f, kMaxTrackVolume, v)) return false;
  volume.store(v);
  return true;
}

bool Track::set_gain(float value) {
  float v = 0.0f;
  if (!AcceptMixValue(*this, "gain", value, 0.0f, kMaxTrackGain, v)) return false;
  gain.store(v);
  return true;
}

bool Track::set_feedback(float value) {
  float v = 0.0f;
  if (!AcceptMixValue(*this, "feedback", value, 0.0f, 1.0f, v)) return false;
  feedback = v;
  return true;
}

bool Track::set_monitor_level(float value) {
  if (is_return_track()) return false;
  float v = 0.0f;
  if (!AcceptMixValue(*this, "mon", value, 0.0f, 1.0f, v)) return false;
  mon.store(v);
  return true;
}

void Track::set_play_lock(bool on) { playLock = on; }

bool Track::set_pan(float p) {
  float v = 0.0f;
  if (!AcceptMixValue(*this, "pan", p, 0.0f, 1.0f, v)) return false;
  pan = v;
  if (v > 0.5f) {
    panGainLeft = 2.0f * (1.0f - v);
    panGainRight = 1.0f;
  } else if (v < 0.5f) {
    panGainLeft = 1.0f;
    panGainRight = 2.0f * v;
  } else {
    panGainLeft = panGainRight = 1.0f;
  }
  return true;
}

void Track::set_fx_send(int index, float value) {
  if (index < 0 || index > 3) return;
  fx[static_cast<size_t>(index)] = std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f;
}

bool Track::set_eq_band(int index, float value) {
  if (index < 0 || index > 2) return false;
  float v = 0.0f;
  if (!AcceptMixValue(*this, "eq", value, 0.0f, 1.0f, v)) return false;
  const float db = -18.0f + 36.0f * v;
  eq[static_cast<size_t>(index)] = db;
  if (eqLeft) eqLeft->set_band_gain(index, db);
  if (eqRight) eqRight->set_band_gain(index, db);
  return true;
}

void Track::set_fade_in(int frames) {
  fadeIn = frames;
  layersTakeFadeIn = true;
  for (Scene* cell : scenes) {
    if (!cell) continue;
    for (Layer* l : cell->layers) {
      if (l) l->FadeIn = frames;
    }
  }
}

void Track::set_fade_out(int frames) {
  fadeOut = frames;
  layersTakeFadeOut = true;
  for (Scene* cell : scenes) {
    if (!cell) continue;
    for (Layer* l : cell->layers) {
      if (l) l->FadeOut = frames;
    }
  }
}

void Track::set_quantize_mode(int mode) {
  if (is_return_track()) return;
  if (IsDiagnosticLoggingEnabled() && GetDiagnosticLogLevel() > 2) {
    LogLine(3, "set_quantize_mode", static_cast<uint32_t>(__LINE__)).stream()
        << "Track " << id << " set quantize mode to " << mode << '\n';
  }
  quantizeMode = mode;
}

void Track::set_rm_capture_issue(int dropped, int mask) {
  rmCaptureDroppedFrames.store(static_cast<uint32_t>(dropped));
  rmCaptureIssueMask.store(static_cast<uint32_t>(mask));
}

void Track::mark_stopped() {
  isStopped = true;
  isPlaying.store(false);
  isRecording.store(false);
}

void Track::note_discontinuity() { discontinuityCounter.fetch_add(1); }

void Track::request_effect_tail() { effectTailRequest.store(true); }

void Track::onAudioReady() {
  const bool verbose = IsDiagnosticLoggingEnabled() && GetDiagnosticLogLevel() > 2;
  if (!audioCfg_) {
    if (verbose) {
      TW_LOG(1, 1) << "[TRACK] onAudioReady: audioCfg_ == nullptr\n";
    }
    return;
  }
  const int fpb = audioCfg_->getFramesPerBuffer();
  if (fpb <= 0) {
    if (verbose) {
      TW_LOG(1, 1) << "[TRACK] onAudioReady: deferred (FPB=" << fpb << ")\n";
    }
    return;
  }
  const int in = audioCfg_->getInputChannelCount();
  const int out = std::max(1, audioCfg_->getOutputChannelCount());
  {
    std::lock_guard lock(channelsMutex);
    if (inChannels.empty()) inChannels = {0};
    if (in > 0) {
      std::erase_if(inChannels, [in](int32_t c) { return c < 0 || c >= in; });
      if (inChannels.empty()) inChannels = {0};
    }
    // Linux has no host with per-input selector lists, so the remap to enabled inputs never
    // applies here.
    if (outChannels.empty()) outChannels = out == 1 ? std::vector<int32_t>{0} : std::vector<int32_t>{0, 1};
    std::erase_if(outChannels, [out](int32_t c) { return c < 0 || c >= out; });
    if (outChannels.empty()) outChannels = {0};
    publish_in_channels_();
    publish_out_channels_();
  }
  const double rate = audioCfg_->getSampleRate();
  if (rate > 0.0) {
    if (eqLeft) eqLeft->set_sample_rate(rate);
    if (eqRight) eqRight->set_sample_rate(rate);
  }
  resetInputBuffer();
  resetProcessBuffer();
  resetOutputBuffer();
  int outCount = 0;
  {
    std::lock_guard lock(channelsMutex);
    outCount = static_cast<int>(outChannels.size());
  }
  for (Sampler* s : samplers) {
    if (s) s->setNumChannels(outCount, fpb);
  }
}

void Track::set_autospread(bool on) {
  autoSpread = on;
  if (on) spread_current_cell();
}

void Track::spread_current_cell(std::vector<SpreadLayerNote>* added) {
  Scene* cell = get_current_scene();
  if (!cell) {
    if (IsDiagnosticLoggingEnabled() && GetDiagnosticLogLevel() >= 3) {
      TW_LOG(1, 1) << "[AUTOSPREAD] current scene unavailable; abort\n";
    }
    return;
  }
  // Walked in place, without a copy (this runs on the core thread): spreading adds layers to
  // the other cells only, so this cell's list stays as it is.
  for (size_t i = 0; i < cell->layers.size(); ++i) spread_layer(cell->layers[i], added);
}

bool Track::spreads_layer(const Layer* src) {
  if (!src || !src->scene) return false;
  const bool hasAudio = src->clip && !src->clip->samples.empty();
  const bool hasMidi = src->midi && (src->midi->lengthSamples != 0 || !src->midi->events.empty());
  return hasAudio || hasMidi;
}

size_t Track::autospread_layer_count() const {
  const Scene* cell = get_current_scene();
  if (!cell) return 0;
  const size_t spreading = static_cast<size_t>(std::count_if(cell->layers.begin(), cell->layers.end(), spreads_layer));
  const size_t others = static_cast<size_t>(std::count_if(scenes.begin(), scenes.end(), [&](const Scene* other) {
    return other && other != cell && other->id != cell->id;
  }));
  return spreading * others;
}

size_t Track::spread_layer(Layer* src, std::vector<SpreadLayerNote>* added) {
  if (!spreads_layer(src)) return 0;
  size_t count = 0;
  for (size_t at = 0; at < scenes.size(); ++at) {
    Scene* cell = scenes[at];
    if (!cell || cell == src->scene || cell->id == src->scene->id) continue;
    if (added && added->size() >= added->capacity()) break;
    Layer* l = cell->add_layer();
    if (!l) continue;
    l->OriginalBars = src->OriginalBars;
    l->PlaybackBars.store(src->PlaybackBars.load());
    l->feedbackGain = src->feedbackGain;
    l->bump_phase_revision();
    l->clip = src->clip;
    l->seek(src->playhead, 0.0f);
    l->set_start_point(src->StartPoint);
    l->set_end_point(src->EndPoint);
    l->AllowMidiNoteTailsAcrossLoop = src->AllowMidiNoteTailsAcrossLoop;
    l->MidiTailOverlapMode = src->MidiTailOverlapMode > 1 ? 1 : src->MidiTailOverlapMode;
    l->slotFree = src->slotFree;
    l->Mute = src->Mute;
    l->recording = src->recording;
    l->Reverse = src->Reverse;
    l->ReverseSyncMode.store(src->ReverseSyncMode.load() == 1 ? 1 : 0);
    l->Solo = src->Solo;
    l->OriginalBpm = src->OriginalBpm;
    l->PlaybackBpm = src->PlaybackBpm;
    l->bump_phase_revision();
    l->set_pan(src->Pan);
    l->PlayMode = src->PlayMode;
    l->Volume = src->Volume;
    l->Gain = src->Gain;
    MidiClip::copy_from_layer(src, l);
    l->bump_phase_revision();
    l->playing = true;
    ++count;
    if (added) added->push_back({l, static_cast<int32_t>(at), l->Id.load(), 1});
  }
  return count;
}

void Track::service_layer_record_pools() {
  // Only layers capturing MIDI have pools to service; the scan over the slots of the track's
  // cells runs between engine blocks, and only on a track that has one.
  if (midiCaptures.load(std::memory_order_relaxed) == 0) return;
  for (Scene* cell : scenes) {
    if (!cell) continue;
    for (Layer* l : cell->layers) {
      if (l) l->service_record_pools();
    }
  }
}

std::shared_ptr<IPlugin> GetTrackSlotPlugin(int trackId, int slot) {
  if (slot < 0 || slot >= Track::kPluginSlotCount) return {};
  Song* song = GetRuntimeSong();
  if (!song) return {};
  Track* track = song->get_track_by_id(trackId);
  if (!track) return {};
  PluginFactory* factory = nullptr;
  {
    std::lock_guard lock(track->trackMutex);
    factory = track->pluginSlots[static_cast<size_t>(slot)];
    if (!factory) return {};
    return factory->getPlugin();
  }
}

// Both run on the core thread, also inside the block's launch path: the slot holders are only
// created and removed there, so the slot is read without waiting for trackMutex, and every
// plug-in call below only leaves a flag or a request that the plug-in takes at its next block.
void requestPluginStart(Track& track, int slot) {
  if (slot < 0 || slot >= Track::kPluginSlotCount) return;
  PluginFactory* holder = track.pluginSlots[static_cast<size_t>(slot)];
  std::shared_ptr<IPlugin> plugin = holder ? holder->getPlugin() : nullptr;
  if (!plugin) return;
  double bpm = 120.0;
  if (Song* song = track.song ? track.song : GetRuntimeSong()) {
    const double b = song->get_bpm();
    if (std::isfinite(b) && b > 0.0) bpm = b;
  }
  plugin->setTempo(bpm);
  plugin->startProcessing();
  plugin->transportPlay();
}

void requestPluginStop(Track& track, int slot) {
  if (slot < 0 || slot >= Track::kPluginSlotCount) return;
  PluginFactory* holder = track.pluginSlots[static_cast<size_t>(slot)];
  std::shared_ptr<IPlugin> plugin = holder ? holder->getPlugin() : nullptr;
  if (!plugin) return;
  if (track.isStopped && plugin->isInstrument()) {
    // No hosted instrument adapter keeps its own held-note list here, so its all-notes-off is
    // the controller on every channel.
    for (int ch = 0; ch < 16; ++ch) plugin->sendControlChange(ch, 123, 0, 0);
  }
  plugin->transportStop();
}

}  // namespace tw
