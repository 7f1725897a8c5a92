/*
 * Fills a song with tracks, scenes, pooled clips, layers, a MIDI note and gain effects, with one
 * flag choosing between two variants. Clips enter the pool first, because the audio layers are
 * then made from them by id. Samples and values come from constants, so a variant has the same
 * content each time it is built.
 */
#include "support/crash_session.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dsp/effects/native_effect_catalog.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw::test {
namespace {

void AddClip(Song& song, int id, int frames, int channels, float step) {
  std::vector<float> samples(static_cast<size_t>(frames * channels));
  // A ramp that restarts every 101 samples: with step 0.009 it climbs from -0.5 to 0.4.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 101) * step - 0.5f;
  auto* clip = new AudioClip(std::move(samples), channels, frames, 48000);
  clip->id = id;
  clip->name = "Clip_" + std::to_string(id);
  song.clipPool.push_back(clip);
}

void AddGain(Track& track, int slot, double value) {
  std::shared_ptr<IPlugin> gain(
      CreateNativeEffect("native:gain", track.plugin_slot_holder(slot), 48000, 256).release());
  gain->setNativeParameter(0, value);
  track.plugin_slot_holder(slot)->adoptPlugin(std::move(gain));
}

}  // namespace

void BuildCrashSession(Song& song, bool b) {
  // B places a layer in scenes[2], so it needs three scenes; A goes no further than scenes[1].
  song.set_scene_count(b ? 3 : 2);
  song.refresh_scene_names();
  song.set_bpm(b ? 96.0 : 120.0);
  Track* audio = song.add_track(0, 0, 0, false);
  audio->set_name(b ? "Bass" : "Drums");
  Track* midi = song.add_track(1, 0, 0, false);
  midi->set_name(b ? "Keys B" : "Keys A");
  midi->set_type(1);
  AddClip(song, 7, b ? 3000 : 4000, 2, b ? 0.007f : 0.009f);
  Layer* l = audio->scenes[0]->add_layer_from_pool(7);
  l->Id = 1;
  if (b) {
    AddClip(song, 8, 2500, 1, 0.011f);
    Layer* second = audio->scenes[2]->add_layer_from_pool(8);
    second->Id = 2;
  }
  Layer* m = midi->scenes[1]->add_layer();
  m->Id = 3;
  m->midi = new MidiClip();
  const uint8_t note = b ? 64 : 60;
  // Note-on at 0 and note-off at 480; the pitch, 64 or 60, differs between the variants.
  std::vector<MidiEvent> events{{0x90, note, 100, 0}, {0x80, note, 0, 480}};
  MidiClip::set_events(m->midi, events, 960);
  AddGain(*audio, 0, b ? 0.25 : 0.75);
  if (b) AddGain(*midi, 0, 0.5);
}

}  // namespace tw::test
