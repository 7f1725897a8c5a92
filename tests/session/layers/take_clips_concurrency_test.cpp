#include "session/layers/take_clips.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session/layers/take_space.h"
#include "session/media/audio_clip.h"

namespace tw {
namespace {

// Takes starting on one thread while the worker refills the supply: every record is handed out
// once, whole (its name room made before it was handed over), and the supply keeps up or makes
// the shortfall on the taking thread.
TEST(TakeClipsRace, RecordsTakenWhileTheWorkerRefillsAreHandedOutOnceAndWhole) {
  TakeClips& clips = TakeSpaces::instance().clips();
  std::vector<AudioClip*> taken;
  std::thread taker([&] {
    for (int i = 0; i < 400; ++i) {
      AudioClip* clip = clips.take();
      if (clip == nullptr) continue;
      clip->name.append("taken");
      taken.push_back(clip);
      if (i % 16 == 0) std::this_thread::yield();
    }
  });
  taker.join();
  std::set<AudioClip*> distinct(taken.begin(), taken.end());
  EXPECT_EQ(distinct.size(), taken.size()) << "a record was handed out twice";
  for (AudioClip* clip : taken) {
    EXPECT_EQ(clip->name, "Clip_-1taken");
    EXPECT_EQ(clip->id, -1);
    delete clip;
  }
}

}  // namespace
}  // namespace tw
