#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/metro.h"
#include "engine/sampler.h"
#include "support/fake_metro_host.h"

namespace tw {
namespace {

bool ShortClick(std::vector<float>* samples, int32_t* rate) {
  samples->assign(64, 0.25f);
  *rate = 44100;
  return true;
}

// The UI thread reloads the click while the core thread renders blocks that swap it in and play
// it out, and a publisher reads the transport figures: the hand-over never frees a player the
// core still uses, and every figure read is whole.
TEST(MetroConcurrencyTest, ClickReloadsRaceTheBlockRender) {
  test::FakeMetroHost host;
  Metro metro(&host, 120.0f, false, &ShortClick);
  metro.start();
  std::atomic<bool> done{false};
  std::atomic<int> reloads{0};

  std::thread ui([&] {
    std::string error;
    for (int i = 0; i < 2000; ++i) {
      if (metro.reload_sound(error)) reloads.fetch_add(1);
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      const int bar = metro.barNumber.load();
      const double phase = metro.barPhase.load();
      const float position = metro.get_bar_position();
      ASSERT_GE(bar, 1);
      ASSERT_GE(phase, 0.0);
      ASSERT_LT(phase, 1.0);
      ASSERT_GE(position, 0.0f);
    }
  });
  float sum = 0.0f;
  for (int block = 0; block < 20000; ++block) {
    metro.apply_pending_sampler();
    Sampler* click = metro.click_sampler();
    for (int f = 0; f < 64; ++f) sum += click->nextSample();
    metro.process(512);
  }
  ui.join();
  done.store(true);
  reader.join();
  metro.apply_pending_sampler();
  EXPECT_EQ(reloads.load(), 2000);
  EXPECT_EQ(metro.click_sampler()->sampleCount(), 64);
  EXPECT_GT(sum, 0.0f);
}

}  // namespace
}  // namespace tw
