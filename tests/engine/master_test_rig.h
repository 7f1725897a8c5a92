#pragma once
// The session as the master bus sees it, on the shared engine fakes: a song with a fake audio
// configuration (48000 Hz, 256 frames) and its transport running, tracks added to its list, and
// one engine block run through the master the way the block render runs it.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/engine_session.h"
#include "engine/master.h"
#include "support/fake_audio_config.h"
#include "support/fake_engine_session.h"

namespace tw::test {

// Sets the post-fader buffers (and the PFL tap, which the fake keeps in its pre-fader set) to
// `frames` frames of a constant stereo level.
inline void Fill(FakeEngineTrack& t, size_t frames, float left, float right) {
  t.post = {std::vector<float>(frames, left), std::vector<float>(frames, right)};
  t.pre = t.post;
}

struct MasterRig {
  MasterRig() {
    song.audioConfig = &config;
    song.playing = true;
  }
  // A stereo track of the block length, silent, routed to the master.
  FakeEngineTrack& add(int id, int type = 0) {
    tracks.push_back(std::make_unique<FakeEngineTrack>(id, 2, static_cast<uint64_t>(config.framesPerBuffer)));
    tracks.back()->type = type;
    publish();
    return *tracks.back();
  }
  void clear() {
    tracks.clear();
    publish();
  }
  void publish() {
    std::vector<FakeEngineTrack*> list;
    for (const auto& t : tracks) list.push_back(t.get());
    song.setTracks(list);
  }
  EngineTrackList list() const { return *song.engine_track_snapshot(); }
  size_t frames() const { return static_cast<size_t>(config.framesPerBuffer); }

  FakeAudioConfig config;
  FakeEngineSong song;
  std::vector<std::unique_ptr<FakeEngineTrack>> tracks;
};

struct RenderedBlock {
  std::vector<float> left;
  std::vector<float> right;
  std::vector<float> pflLeft;
  std::vector<float> pflRight;
};

// Routed lists and delay planning for a block, as the block render does before the buses;
// returns the block's frame count.
inline uint64_t PrepareMasterBlock(Master& master, const MasterRig& rig, uint64_t sequence) {
  const EngineTrackList tracks = rig.list();
  const auto frames = static_cast<uint64_t>(rig.config.framesPerBuffer);
  master.reset_block_counters();
  master.rebuild_routed_tracks(tracks);
  master.prepare_pdc_block(tracks, frames, sequence, false);
  master.rebuild_pfl_routed_tracks(tracks);
  master.plan_pdc_master_bank(tracks, frames, sequence);
  return frames;
}

// The prepared block, then every frame of both buses.
inline RenderedBlock RenderMasterBlock(Master& master, const MasterRig& rig, uint64_t sequence = 0) {
  const uint64_t frames = PrepareMasterBlock(master, rig, sequence);
  RenderedBlock block;
  for (uint64_t f = 0; f < frames; ++f) {
    float out[2];
    float pfl[2];
    master.process(out, static_cast<int>(f));
    master.processPfl(pfl, static_cast<int>(f));
    block.left.push_back(out[0]);
    block.right.push_back(out[1]);
    block.pflLeft.push_back(pfl[0]);
    block.pflRight.push_back(pfl[1]);
  }
  return block;
}

// The same block with both buses taken a block at a time, as the engine block render takes them.
inline RenderedBlock RenderMasterBlockAtOnce(Master& master, const MasterRig& rig, uint64_t sequence = 0) {
  const uint64_t frames = PrepareMasterBlock(master, rig, sequence);
  RenderedBlock block;
  block.left.resize(frames);
  block.right.resize(frames);
  block.pflLeft.assign(frames, 0.0f);
  block.pflRight.assign(frames, 0.0f);
  master.process_block(block.left.data(), block.right.data(), frames);
  master.add_pfl_block(block.pflLeft.data(), block.pflRight.data(), frames);
  return block;
}

}  // namespace tw::test
