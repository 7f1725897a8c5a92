// The engine block render over a real session of a hundred tracks allocates nothing in a block
// that crosses no bar line, nor in one where a take reaches its length limit; a real VST2
// instrument on a MIDI track sounds through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <new>
#include <vector>

#include "engine/audio_server.h"
#include "engine/metro.h"
#include "plugin_api/vst2_build_switch.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_library_service.h"
#include "records/session_modes.h"
#include "session/engine_session_rig.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/allocation_counter.h"
#include "support/vst2_test_paths.h"


namespace tw {
namespace {

TEST(EngineRenderTest, BlocksThatCrossNoBarLineAllocateNothing) {
  test::EngineSessionRig rig;
  auto block = [&](bool count) {
    rig.betweenBlocks();
    tCountAllocations = count;
    rig.server.updateBuffers();
    tCountAllocations = false;
  };
  // The first blocks settle what each track prepares once (plug-in start, take buffers).
  for (int i = 0; i < 8; ++i) block(false);
  const uint64_t before = rig.server.outputWriteIndex.load();
  const int barsBefore = rig.song->metro->barCounter.load();
  gCountedAllocations.store(0);
  tCountAllocations = true;
  delete new int(1);  // the counter itself sees allocations
  tCountAllocations = false;
  ASSERT_EQ(gCountedAllocations.exchange(0), 1);
  for (int i = 0; i < 64; ++i) block(true);
  EXPECT_EQ(gCountedAllocations.load(), 0);
  EXPECT_EQ(rig.server.outputWriteIndex.load(), before + 64);
  EXPECT_EQ(rig.song->metro->barCounter.load(), barsBefore);  // no bar line crossed
  EXPECT_EQ(rig.server.renderListOverflowCount.load(), 0u);
  // The blocks carried the session: the tracks rendered and the return buses got the sends.
  EXPECT_GT(rig.tracks[0]->processCount.load(), 64);
  EXPECT_TRUE(rig.tracks[12]->isRecording.load());
  const std::vector<float>& bus = rig.server.sendBusLeft[0];
  EXPECT_NE(bus[test::kEngineRigFrames / 2], 0.0f);
  // The tracks routed to device channels {1, 0} reached the published slot directly.
  float** out = rig.server.getCurrentOutputBlock();
  EXPECT_NE(out[0][test::kEngineRigFrames / 2], 0.0f);
  EXPECT_NE(out[1][test::kEngineRigFrames / 2], 0.0f);
}

// One audio track of quantize mode 3 in a one-cell song on an engine of 256-frame blocks, whose
// takes are written straight into their clips (so they can be read while they record), fed
// input blocks in which every channel carries frame f's own value.
struct CountedTakeRig {
  static constexpr uint64_t kFrames = 256;

  CountedTakeRig() {
    ResetPreferencesForTesting();
    server.init(44100, kFrames, 2, 2);
    song->set_scene_count(1);
    song->audioCfg_ = &server;
    song->metro->sampleRate = 44100.0;
    song->metro->set_bpm(120.0f, 1.0f);
    song->transportRunning.store(true);
    track = song->add_track(0, 0, QuantizeMode::kRandomLength, true);
    server.setSong(song);
  }
  ~CountedTakeRig() { server.setSong(nullptr); }

  static float Value(uint64_t frame) { return 0.001f * static_cast<float>(1 + frame % 997); }
  // The callback's part: one captured block of the next frames.
  void capture() {
    float** slot = server.inputSlots[server.inputWriteIndex.load() % AudioServer::kRingSize];
    for (int c = 0; c < 2; ++c) {
      for (uint64_t i = 0; i < kFrames; ++i) slot[c][i] = Value(fed + i);
    }
    fed += kFrames;
    server.inputWriteIndex.fetch_add(1);
  }
  Layer* recordingLayer() {
    for (Layer* l : track->scenes.at(0)->layers) {
      if (l && !l->slotFree && l->recording) return l;
    }
    return nullptr;
  }
  // Frames of the take that do not hold the value of their own frame (counted from `from`).
  static size_t WrongFrames(const Layer& take, uint64_t from = 0) {
    const size_t channels = static_cast<size_t>(std::max(1, take.clip->channels));
    const ClipSamples& kept = take.clip->samples;
    size_t wrong = 0;
    for (size_t i = 0; i < kept.size(); ++i) wrong += kept[i] != Value(from + i / channels) ? 1 : 0;
    return wrong;
  }

  test::ScopedUiThread ui;
  AudioServer server;
  std::shared_ptr<Song> song = std::make_shared<Song>();
  Track* track = nullptr;
  uint64_t fed = 0;
};

// A take of quantize mode 3 that reaches its length limit inside a block is ended, and with
// continuous overdub the next one started, on the core thread between that block and the next:
// no block allocates for it, ending it copies nothing and allocates little beyond the next take's
// own storage, the ended take holds every frame up to its limit, and the next take starts with
// the next block's first frame.
TEST(EngineRenderTest, ATakeEndedAtItsLengthLimitRestartsBetweenBlocksWithoutAllocating) {
  constexpr int kLimit = 2024;  // inside the eighth block
  CountedTakeRig rig;
  AudioServer& server = rig.server;
  rig.track->continuousOverdub = true;
  // What the core's part allocated, apart from the blocks' own count.
  uint64_t restartBytes = 0;
  auto block = [&](bool count) {
    rig.capture();
    server.outputReadIndex.store(server.outputWriteIndex.load());
    tCountAllocations = count;
    server.updateBuffers();
    tCountAllocations = false;
    const int allocations = gCountedAllocations.load();
    const uint64_t bytes = gCountedAllocationBytes.load();
    tCountAllocations = count;
    rig.song->restart_takes_at_limit();  // the core's part, between blocks
    tCountAllocations = false;
    gCountedAllocations.store(allocations);
    restartBytes += gCountedAllocationBytes.load() - bytes;
  };

  rig.track->record();
  Layer* take = rig.recordingLayer();
  ASSERT_NE(take, nullptr);
  ASSERT_NE(take->clip, nullptr);
  ASSERT_GE(take->qRandomTargetFrames, kLimit);
  take->qRandomTargetFrames = kLimit;
  for (int i = 0; i < 4; ++i) block(false);
  const float* written = take->clip->samples.data();
  gCountedAllocations.store(0);
  for (int i = 0; i < 4; ++i) block(true);
  EXPECT_EQ(gCountedAllocations.load(), 0);
  // Ending the take copied nothing: the clip keeps the samples where the blocks wrote them.
  EXPECT_EQ(take->clip->samples.data(), written);

  EXPECT_FALSE(take->recording);
  const size_t channels = static_cast<size_t>(std::max(1, take->clip->channels));
  ASSERT_EQ(take->clip->samples.size(), kLimit * channels);
  EXPECT_EQ(CountedTakeRig::WrongFrames(*take), 0u);

  Layer* next = rig.recordingLayer();
  ASSERT_NE(next, nullptr);
  ASSERT_NE(next, take);
  // Starting the next take reserved its own storage up to its limit; nothing else is large.
  const uint64_t nextStorage = next->clip->samples.capacity() * sizeof(float);
  EXPECT_LT(restartBytes, nextStorage + 64u * 1024u) << "the restart allocated " << restartBytes << " bytes";
  const uint64_t nextStart = rig.fed;
  block(false);
  ASSERT_NE(next->clip, nullptr);
  ASSERT_EQ(next->clip->samples.size(), CountedTakeRig::kFrames * channels);
  EXPECT_EQ(CountedTakeRig::WrongFrames(*next, nextStart), 0u);
}

// A catch-up block is a whole block but for the publish: it takes its input block into the take,
// advances the song and gets a place of its own on the block counter, and leaves the output ring
// as it was, so the block rendered after it writes the same slot.
TEST(EngineRenderTest, ACatchUpBlockRecordsItsInputAndAdvancesTheSongWithoutReachingTheRing) {
  CountedTakeRig rig;
  AudioServer& server = rig.server;
  rig.track->record();
  Layer* take = rig.recordingLayer();
  ASSERT_NE(take, nullptr);
  ASSERT_NE(take->clip, nullptr);

  const float barPosition = rig.song->metro->get_bar_position();
  std::vector<uint64_t> sequences;
  for (int block = 0; block < 4; ++block) {
    rig.capture();
    const bool catchUp = block % 2 == 1;
    const uint64_t written = server.outputWriteIndex.load();
    if (catchUp) {
      server.renderCatchUpBlock();
    } else {
      server.updateBuffers();
    }
    sequences.push_back(server.blockSequence);
    EXPECT_EQ(server.outputWriteIndex.load(), written + (catchUp ? 0 : 1)) << "block " << block;
    EXPECT_EQ(server.inputRingDepth(), 0u) << "block " << block;
  }
  EXPECT_EQ(server.catchUpBlockCount.load(), 2u);
  for (size_t i = 1; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], sequences[i - 1] + 1);
  EXPECT_EQ(rig.song->metro->get_bar_position(), barPosition + 4 * CountedTakeRig::kFrames);
  // The take holds all four blocks' input in order.
  const size_t channels = static_cast<size_t>(std::max(1, take->clip->channels));
  ASSERT_EQ(take->clip->samples.size(), 4 * CountedTakeRig::kFrames * channels);
  EXPECT_EQ(CountedTakeRig::WrongFrames(*take), 0u);
}

// A VST2 instrument (a real one from the system's plug-in folder) on a MIDI track: the note a
// MIDI layer plays reaches it through the engine block, and the block it renders is not silent.
TEST(EngineRenderTest, AVst2InstrumentOnAMidiTrackSoundsTheNoteItIsFed) {
  const std::string synth = std::string(test::kSystemVst2Folder) + "/amsynth_vst.so";
  if (!kVst2Enabled) GTEST_SKIP() << "a build without the VST2 host";
  if (!std::filesystem::exists(synth)) GTEST_SKIP() << synth << " is missing; scripts/setup installs amsynth";
  test::KeepPluginModuleLoaded(synth);
  constexpr double kRate = 44100.0;
  constexpr uint64_t kFrames = 256;
  ResetPreferencesForTesting();
  test::ScopedUiThread ui;
  PluginLibraryService::instance().setPluginDirectories({test::kSystemVst2Folder});
  AudioServer server;
  server.init(static_cast<uint64_t>(kRate), kFrames, 2, 2);
  auto song = std::make_shared<Song>();
  song->set_scene_count(1);
  song->audioCfg_ = &server;
  song->metro->sampleRate = kRate;
  song->metro->set_bpm(120.0f, 1.0f);
  song->transportRunning.store(true);
  Track* track = song->add_track(0, 0, 0, true);
  track->set_type(TrackType::kMidi);
  track->set_midi_output_mode(1);
  PluginFactory* holder = track->plugin_slot_holder(0);
  holder->createPlugin(PluginType::VST2, synth, static_cast<int>(kRate), static_cast<int>(kFrames), 0);
  ASSERT_EQ(holder->loadState(), PluginFactory::kTokenDone);
  ASSERT_TRUE(holder->getPlugin()->isInstrument());
  ASSERT_EQ(holder->getPlugin()->getNumInputs(), 0) << "an instrument without audio inputs";
  Layer* layer = track->scenes.at(0)->add_layer();
  ASSERT_TRUE(layer->set_midi_clip(new MidiClip()));
  std::vector<MidiEvent> note = {{0x90, 60, 110, 0}, {0x80, 60, 0, 60000}};
  MidiClip::set_events(layer->midi, note, 88200);
  layer->set_playback_bars(1.0);
  layer->playing = true;
  track->set_playing(true);
  song->metro->playing.store(true);
  server.setSong(song);

  float peak = 0.0f;
  for (int block = 0; block < 40; ++block) {
    server.outputReadIndex.store(server.outputWriteIndex.load());
    server.inputWriteIndex.fetch_add(1);
    server.updateBuffers();
    float** out = server.getCurrentOutputBlock();
    for (size_t ch = 0; ch < 2; ++ch) {
      for (uint64_t i = 0; i < kFrames; ++i) peak = std::max(peak, std::fabs(out[ch][i]));
    }
  }
  EXPECT_GT(peak, 1e-3f);
  server.setSong(nullptr);
  holder->removePlugin();
  PluginLibraryService::instance().setPluginDirectories({});
}

}  // namespace
}  // namespace tw
