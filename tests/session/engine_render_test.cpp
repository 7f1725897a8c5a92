// The engine block render over a real session: a hundred tracks with layers, sends, return
// tracks, insert plug-ins, recording and internal input routing. A block that crosses no bar
// line allocates nothing, and blocks render while another thread holds every track's locks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "app/runtime/preferences.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "session/audio_clip.h"
#include "session/layer.h"
#include "session/scene.h"
#include "session/song.h"
#include "session/track.h"
#include "track_block_rig.h"

// Counts the allocations of the thread that set tCountAllocations; every other allocation
// passes through untouched.
namespace {
thread_local bool tCountAllocations = false;
std::atomic<int> gCountedAllocations{0};

void* Allocate(std::size_t size) {
  if (tCountAllocations) gCountedAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  if (tCountAllocations) gCountedAllocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace tw {
namespace {

constexpr double kRate = 44100.0;
constexpr uint64_t kFrames = 256;

// A session of 96 main tracks and the four return tracks, rendered by a real AudioServer
// without a stream; the test plays the callback's part by draining the output ring and
// queuing input blocks.
class EngineSessionRig {
 public:
  EngineSessionRig() {
    ResetPreferencesForTesting();
    server.init(static_cast<uint64_t>(kRate), kFrames, 2, 2);
    song = std::make_shared<Song>();
    song->set_scene_count(1);
    song->audioCfg_ = &server;
    song->metro->sampleRate = kRate;
    song->metro->set_bpm(120.0f, 1.0f);
    song->transportRunning.store(true);
    const int clipFrames = static_cast<int>(kRate) * 2;  // one bar at 120 BPM
    AudioClip* clip = song->create_AudioClip(std::vector<float>(static_cast<size_t>(clipFrames) * 2, 0.25f), 2,
                                             clipFrames, static_cast<int>(kRate), -1);
    for (int id = 0; id < 96; ++id) {
      Track* t = song->add_track(id, 0, 0, true);
      Layer* layer = t->scenes.at(0)->add_layer_from_pool(clip->id);
      layer->set_original_bars(1.0);
      t->set_playing(true);
      for (int bus = 0; bus < 4; ++bus) t->set_fx_send(bus, 0.5f);
      t->fxPreMask = id % 2 == 0 ? 0b0101 : 0;
      if (id % 8 == 1) {
        auto plugin = std::make_shared<test::ScriptedPlugin>(kRate, static_cast<int>(kFrames));
        plugin->factor = 0.5f;
        t->plugin_slot_holder(0)->adoptPlugin(plugin);
      }
      if (id % 16 == 2) t->set_outChs({1, 0});
      if (id >= 3 && id < 6) {
        t->set_internal_input_source_kind(1);
        t->set_internal_input_source_track_id(id + 1);  // a source later in the list
      }
      if (id == 7) t->set_internal_input_source_kind(2);
      tracks.push_back(t);
    }
    for (int bus = 0; bus < 4; ++bus) {
      Track* r = song->add_track(1000 + bus, 0, 0, true);
      r->set_type(3);
      tracks.push_back(r);
    }
    for (int id = 10; id < 14; ++id) {
      tracks[static_cast<size_t>(id)]->set_monitor_style(1);
      Layer* take = tracks[static_cast<size_t>(id)]->scenes.at(0)->start_recording_new_layer();
      EXPECT_NE(take, nullptr);
    }
    song->metro->playing.store(true);
    server.setSong(song);
  }
  ~EngineSessionRig() { server.setSong(nullptr); }

  // The callback's part and the core's between-block services, then one block.
  void block(bool countAllocations) {
    server.outputReadIndex.store(server.outputWriteIndex.load());
    server.inputWriteIndex.fetch_add(1);
    for (Track* t : tracks) t->service_layer_record_pools();
    tCountAllocations = countAllocations;
    server.updateBuffers();
    tCountAllocations = false;
  }

  test::ScopedUiThread ui;
  AudioServer server;
  std::shared_ptr<Song> song;
  std::vector<Track*> tracks;
};

TEST(EngineRenderTest, BlocksThatCrossNoBarLineAllocateNothing) {
  EngineSessionRig rig;
  // The first blocks settle what each track prepares once (plug-in start, take buffers).
  for (int i = 0; i < 8; ++i) rig.block(false);
  const uint64_t before = rig.server.outputWriteIndex.load();
  const int barsBefore = rig.song->metro->barCounter.load();
  gCountedAllocations.store(0);
  tCountAllocations = true;
  delete new int(1);  // the counter itself sees allocations
  tCountAllocations = false;
  ASSERT_EQ(gCountedAllocations.exchange(0), 1);
  for (int i = 0; i < 64; ++i) rig.block(true);
  EXPECT_EQ(gCountedAllocations.load(), 0);
  EXPECT_EQ(rig.server.outputWriteIndex.load(), before + 64);
  EXPECT_EQ(rig.song->metro->barCounter.load(), barsBefore);  // no bar line crossed
  EXPECT_EQ(rig.server.renderListOverflowCount.load(), 0u);
  // The blocks carried the session: the tracks rendered and the return buses got the sends.
  EXPECT_GT(rig.tracks[0]->processCount.load(), 64);
  EXPECT_TRUE(rig.tracks[12]->isRecording.load());
  const std::vector<float>& bus = rig.server.sendBusLeft[0];
  EXPECT_NE(bus[kFrames / 2], 0.0f);
}

TEST(EngineRenderTest, BlocksRenderWhileAnotherThreadHoldsEveryTracksLocks) {
  EngineSessionRig rig;
  rig.block(false);
  std::promise<void> locked;
  std::promise<void> rendered;
  std::thread holder([&] {
    std::vector<std::unique_lock<std::mutex>> locks;
    for (Track* t : rig.tracks) {
      locks.emplace_back(t->trackMutex);
      locks.emplace_back(t->channelsMutex);
      locks.emplace_back(t->routingMutex);
      locks.emplace_back(t->nameMutex);
    }
    locked.set_value();
    // Released only once the blocks below are done: a render that waited for any of these
    // locks would never get here.
    rendered.get_future().wait();
  });
  locked.get_future().wait();
  const uint64_t before = rig.server.outputWriteIndex.load();
  for (int i = 0; i < 4; ++i) rig.server.updateBuffers();
  const uint64_t after = rig.server.outputWriteIndex.load();
  rendered.set_value();
  holder.join();
  EXPECT_EQ(after, before + 4);
}

}  // namespace
}  // namespace tw
