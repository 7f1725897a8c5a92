// The mapping record's execute and tick, and the gesture recogniser over timed presses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midimap_model/midi_gesture_recognizer.h"
#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_rules.h"
#include "runtime/preferences.h"
#include "runtime/song_settings.h"
#include "support/time_units.h"

namespace tw {
namespace {

using test::kMs;

// Each case runs one execute on a fresh mapping. VOLUME divides by 128, so 127 gives 0.9921875 and
// 64 gives 0.5, while SEND_B reaches a full 1.0 at 127. A name without a scale, or an empty
// control type, calls nothing.
TEST(MidiMappingExecuteTest, ControlTypesPressReleaseAndScaleValues) {
  struct Case {
    const char* ctrl;
    const char* name;
    // 1 is a press and 0 a release whatever the value; with -1 the value decides.
    int state;
    uint64_t value;
    int triggers;
    double passed;  // -1: no value callback
  } cases[] = {
      {"momentary", "PLAY_SONG", 1, 100, 1, -1},   // note-on
      {"momentary", "PLAY_SONG", 0, 0, 0, -1},     // note-off
      {"toggle", "MUTE", -1, 0, 0, -1},            // controller 0 releases
      {"toggle", "MUTE", -1, 1, 1, -1},            // any value above 0 presses
      {"momentary", "MUTE", -1, 127, 1, -1},
      {"expression", "VOLUME", -1, 0, 0, 0.0},
      {"expression", "VOLUME", -1, 127, 0, 0.9921875},
      {"expression", "SEND_B", -1, 127, 0, 1.0},
      {"expression", "SONG_BPM", -1, 0, 0, 1.0},
      {"expression", "METRO_SPEED", -1, 127, 0, 999.0},
      {"expression", "VOLUME", 0, 64, 0, 0.5},      // a note-off velocity reaches it as well
      {"expression", "UNKNOWN", -1, 127, 0, -1},
      {"", "PLAY_SONG", 1, 100, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ctrl) + " " + c.name);
    MidiMapping m;
    m.setCtrlType(c.ctrl);
    m.setName(c.name);
    int triggers = 0;
    double passed = -1;
    m.setTriggerCallback([&triggers] { ++triggers; });
    m.setValueCallback([&passed](double v) { passed = v; });
    m.eventState = c.state;
    m.eventValue = c.value;
    m.execute();
    EXPECT_EQ(triggers, c.triggers);
    EXPECT_DOUBLE_EQ(passed, c.passed);
  }
}

TEST(MidiMappingExecuteTest, ATimerRepeatsEvery250MsWhileHeldAndStopsAtTheRelease) {
  MidiMapping m;
  m.setCtrlType("momentary_timer");
  m.setName("INC_BPM");
  std::vector<int64_t> at;
  int64_t now = 0;
  m.setTriggerCallback([&] { at.push_back(now); });
  // Holds the clock that execute reads at 0, so the press fires at time 0 and the repeats count
  // from there; tick gets its time as an argument.
  ScopedMidiMappingClock clock(0);
  m.eventState = 1;
  m.execute();
  // Blocks of 10 ms for one second, then the release.
  for (now = 10 * kMs; now <= 1000 * kMs; now += 10 * kMs) m.tick(now);
  m.eventState = 0;
  m.execute();
  // Goes on from 1010 ms, past the 1250 ms at which a further repeat would be due, to show that
  // the release stopped the timer.
  for (; now <= 1500 * kMs; now += 10 * kMs) m.tick(now);
  EXPECT_EQ(at, (std::vector<int64_t>{0, 250 * kMs, 500 * kMs, 750 * kMs, 1000 * kMs}));
}

// With acceleration the fires come at 600, 750 and so on to 1500, then every 100 ms to 3000, then
// every 75 ms; without it the gap stays 150 ms.
TEST(MidiMappingExecuteTest, PressAndHoldSpeedsUpInTwoStepsWithAcceleration) {
  for (bool acceleration : {true, false}) {
    SCOPED_TRACE(acceleration);
    SongSettings settings;
    settings.midiPressHoldAccelerationEnabled = acceleration;
    settings.midiPressHoldRepeatIntervalMs = 150;
    settings.midiPressHoldAccelerationStartMs = 1500;
    settings.midiPressHoldFastestRepeatMs = 75;
    PublishPreferences(settings);
    MidiMapping m;
    m.setCtrlType("momentary_timer");
    m.setName("INC_BPM");
    m.setGesture("press_hold");
    std::vector<int64_t> at;
    int64_t now = 0;
    m.setTriggerCallback([&] { at.push_back(now); });
    // The hold is set up by hand instead of through execute: pressed at 0, with the first fire due
    // at 600 ms.
    m.held = true;
    m.timerActive = true;
    m.pendingFire = true;
    m.pressStartTime = 0;
    m.nextFireTime = 600 * kMs;
    // Steps of 1 ms let every fire land on its exact time; steps of 10 ms would see the one due at
    // 3075 only at 3080.
    for (now = 0; now <= 3400 * kMs; now += kMs) m.tick(now);
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < at.size(); ++i) gaps.push_back((at[i] - at[i - 1]) / kMs);
    ASSERT_FALSE(gaps.empty());
    EXPECT_EQ(at.front(), 600 * kMs);
    for (size_t i = 0; i < gaps.size(); ++i) {
      // The hold time at the start of a gap picks its length, so the gap that opens at exactly
      // 1500 ms is already a 100 ms one.
      const int64_t heldMs = at[i] / kMs;
      int64_t want = 150;
      if (acceleration && heldMs >= 3000) {
        want = 75;
      } else if (acceleration && heldMs >= 1500) {
        want = 100;
      }
      EXPECT_EQ(gaps[i], want) << "after " << heldMs << " ms";
    }
  }
  // Puts the default settings back, so the short intervals do not carry over into later tests.
  PublishPreferences(SongSettings{});
}

TEST(MidiMappingModelTest, GestureNamesAndStatusKinds) {
  MidiMapping m;
  for (const char* g : {"single", "double", "long", "triple", "press_hold"}) {
    m.setGesture(g);
    EXPECT_EQ(m.Gesture, g);
  }
  // Names match exactly, case included. The mapping still holds "press_hold" when "Double" is set,
  // so an unknown name replaces the old gesture instead of leaving it.
  for (const char* g : {"Double", "", "legacy", "hold"}) {
    m.setGesture(g);
    EXPECT_EQ(m.Gesture, "legacy") << g;
  }
  EXPECT_EQ(MidiGestureBitFromName(nullptr), 0u);
  EXPECT_EQ(MidiGestureBitFromName("press_hold"), 16u);
  // Only the upper four bits pick the kind: 0x85, a note-off on channel 5, is a "note" just as a
  // note-on is.
  EXPECT_STREQ(MidiStatusKindName(0x85), "note");
  EXPECT_STREQ(MidiStatusKindName(0xBF), "cc");
  EXPECT_STREQ(MidiStatusKindName(0xE0), "pitchbend");
  EXPECT_STREQ(MidiStatusKindName(0xC0), "");
  // The channel is clamped to 0..15: -1 gives 0x90 and 40 gives 0xBF. A kind that is not known
  // gives 0.
  EXPECT_EQ(MidiStatusForMessageKind("note", -1), 0x90);
  EXPECT_EQ(MidiStatusForMessageKind("cc", 40), 0xBF);
  EXPECT_EQ(MidiStatusForMessageKind("", 3), 0);
}

// ---- Recogniser ----

struct Sink final : MidiGestureSink {
  void onMidiGesture(const MidiGestureEvent& e) override { events.push_back({e.kind, e.message.time / 1000}); }
  std::vector<std::pair<int, uint64_t>> events;  // kind, ms
};

// One edge of the button. Recognise walks the list once in its given order, so an entry with an
// earlier time than the one before it is delivered late, right after that one.
struct Press {
  uint64_t ms;
  bool release;
};

// Feeds the presses of one button with `mask`, running the timeout pass every 10 ms, and returns
// the gestures with the time (ms) they were seen at.
std::vector<std::pair<int, uint64_t>> Recognise(uint8_t mask, const std::vector<Press>& presses, uint64_t untilMs = 2000) {
  MidiGestureRecognizer r(280000, 600000);
  Sink sink;
  std::vector<std::pair<int, uint64_t>> seen;
  size_t next = 0;
  for (uint64_t ms = 0; ms <= untilMs; ms += 10) {
    // Messages due by now go in before the timeout pass of the same moment, so the recogniser
    // itself must close a count whose gap has just run out.
    while (next < presses.size() && presses[next].ms <= ms) {
      MidiControlMessage m;
      m.time = presses[next].ms * 1000;
      m.generation = 1;
      m.port = 0;
      m.status = 0x90;
      m.data1 = 60;
      m.release = presses[next].release ? 1 : 0;
      r.matchIncomingMessage(m, mask, sink);
      ++next;
    }
    r.timeoutPass(ms * 1000, sink);
    // Keeps the time of the pass and not the event's own, so the wanted times show when a decision
    // was made: a lone release at 150 is seen as a single at 430.
    for (const auto& e : sink.events) seen.push_back({e.first, ms});
    sink.events.clear();
  }
  return seen;
}

TEST(MidiGestureRecognizerTest, TheGestureTableOfOneButton) {
  using G = std::vector<std::pair<int, uint64_t>>;
  struct Case {
    const char* what;
    // The sum of 1 << kind for the gestures the button listens for. A gesture is held back only
    // while a longer one in the mask is still possible, which is why mask 1 fires at the press and
    // 1 | 2 waits 280 ms after the release.
    uint8_t mask;
    std::vector<Press> presses;
    G want;  // kind (0 single, 1 double, 2 long, 3 triple, 4 press-and-hold), ms seen
  } cases[] = {
      {"single only fires at the press", 1, {{100, false}, {150, true}}, {{0, 100}}},
      {"single and long: single at the release", 1 | 4, {{100, false}, {200, true}}, {{0, 200}}},
      {"single and long: long 600 ms after the press, nothing at the release", 1 | 4, {{100, false}, {800, true}},
       {{2, 700}}},
      {"single and double: single 280 ms after a lone release", 1 | 2, {{100, false}, {150, true}}, {{0, 430}}},
      {"single and double: double at the second release", 1 | 2,
       {{100, false}, {150, true}, {250, false}, {300, true}}, {{1, 300}}},
      {"single, double, triple: triple at the third release", 1 | 2 | 8,
       {{100, false}, {120, true}, {200, false}, {220, true}, {300, false}, {320, true}}, {{3, 320}}},
      {"four quick presses: the fourth opens a new count", 1 | 2 | 8,
       {{100, false}, {120, true}, {200, false}, {220, true}, {300, false}, {320, true}, {400, false}, {420, true}},
       {{3, 320}, {0, 700}}},
      {"double and triple: two presses give double after the gap", 2 | 8,
       {{100, false}, {120, true}, {200, false}, {220, true}}, {{1, 500}}},
      {"press and hold starts at the press", 16, {{100, false}, {900, true}}, {{4, 100}}},
      {"a new press after the gap starts a new count", 1 | 2, {{100, false}, {150, true}, {500, false}, {550, true}},
       {{0, 430}, {0, 830}}},
      {"a release without a press does nothing", 1, {{100, true}}, {}},
      {"an out-of-order message is ignored", 1 | 2, {{300, false}, {310, true}, {200, false}}, {{0, 590}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Recognise(c.mask, c.presses), c.want);
  }
}

TEST(MidiGestureRecognizerTest, A33rdButtonIsCountedAndIgnoredUntilASlotFrees) {
  MidiGestureRecognizer r(280000, 600000);
  Sink sink;
  MidiControlMessage m;
  m.generation = 1;
  m.status = 0x90;
  // Each note is a button of its own, and with double in the mask an unreleased press keeps its
  // slot, so notes 0 to 31 fill the 32 slots and note 32 is refused.
  for (int note = 0; note < 33; ++note) {
    m.data1 = static_cast<uint8_t>(note);
    const bool taken = r.matchIncomingMessage(m, 1 | 2, sink);
    EXPECT_EQ(taken, note < 32) << note;
  }
  EXPECT_EQ(r.droppedMessages, 1u);
  m.data1 = 0;
  m.release = 1;
  m.time = 1000;
  r.matchIncomingMessage(m, 1 | 2, sink);
  // Note 0 was released at 1000 us, so its gap ended at 281000 us and this pass settles it. The
  // other 31 are still pressed and keep their slots.
  r.timeoutPass(1000000, sink);  // the first button's single frees its slot
  m.data1 = 40;
  m.release = 0;
  m.time = 1000000;
  EXPECT_TRUE(r.matchIncomingMessage(m, 1 | 2, sink));
}

TEST(MidiGestureRecognizerTest, RefusesKindsAndMasksItCannotServe) {
  MidiGestureRecognizer r(280000, 600000);
  Sink sink;
  MidiControlMessage m;
  m.status = 0xE0;
  EXPECT_FALSE(r.matchIncomingMessage(m, 1, sink));
  m.status = 0xB0;
  // An empty mask is refused, and press-and-hold cannot share a button with another gesture; the
  // last line shows that it is accepted alone and on a controller.
  EXPECT_FALSE(r.matchIncomingMessage(m, 0, sink));
  EXPECT_FALSE(r.matchIncomingMessage(m, 16 | 1, sink));
  EXPECT_TRUE(r.matchIncomingMessage(m, 16, sink));
}

// A seeded random walk over presses and releases of one button, checked against a small model of
// the gesture table.
TEST(MidiGestureRecognizerTest, RandomPressesAgreeWithTheTableModel) {
  const uint8_t masks[] = {1, 1 | 4, 1 | 2, 1 | 2 | 8, 2, 8, 1 | 8, 16, 4};
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    uint32_t state = seed;
    auto rnd = [&state](uint32_t n) {
      state = state * 1664525u + 1013904223u;
      // The low bits of such a generator repeat after short periods, so they are shifted out
      // before the remainder is taken.
      return (state >> 8) % n;
    };
    const uint8_t mask = masks[rnd(std::size(masks))];
    std::vector<Press> presses;
    uint64_t t = 20;
    for (int i = 0; i < 8; ++i) {
      // Gaps run from 10 to 500 ms and holds from 10 to 800 ms, which covers both sides of the 280
      // and 600 ms limits. All times are multiples of 10, in step with the passes of Recognise.
      t += 10 + 10 * rnd(50);
      presses.push_back({t, false});
      t += 10 + 10 * rnd(80);
      presses.push_back({t, true});
    }
    // The model: count presses whose gaps stay under 280 ms; decide at the gap or at once.
    std::vector<std::pair<int, uint64_t>> want;
    int count = 0;
    uint64_t lastRelease = 0;
    bool longFired = false;
    for (const Press& p : presses) {
      if (!p.release) {
        // A press exactly 280 ms after the release already opens a new count. The old one is
        // settled first, and dropped silently when its gesture is not in the mask, as two presses
        // are with mask 8.
        if (count > 0 && p.ms >= lastRelease + 280) {
          const int kind = count == 1 ? 0 : count == 2 ? 1 : 3;
          if (mask & (1u << kind)) want.push_back({kind, ((lastRelease + 280 + 9) / 10) * 10});
          count = 0;
        }
        count = std::min(count + 1, 3);
        longFired = false;
        if (mask == 16) want.push_back({4, p.ms});
        if (mask == 1) {
          want.push_back({0, p.ms});
          count = 0;
        }
        continue;
      }
      // Finds the press this release belongs to: the latest one before it, since presses and
      // releases alternate.
      const uint64_t pressMs = [&] {
        for (auto it = presses.rbegin(); it != presses.rend(); ++it) {
          if (!it->release && it->ms < p.ms) return it->ms;
        }
        return uint64_t{0};
      }();
      // A hold of exactly 600 ms is already long. It is reported at the 600 ms mark and not at the
      // release, which then only clears the count.
      if ((mask & 4u) && mask != 16 && mask != 1 && p.ms >= pressMs + 600) {
        want.push_back({2, ((pressMs + 600 + 9) / 10) * 10});
        longFired = true;
      }
      lastRelease = p.ms;
      if (longFired || mask == 1 || mask == 16) {
        count = 0;
        continue;
      }
      // Without double or triple in the mask nothing can follow one press, so its release decides
      // at once; the next branch does the same for two presses without triple.
      if (count == 1 && !(mask & (2u | 8u))) {
        if (mask & 1u) want.push_back({0, p.ms});
        count = 0;
      } else if (count == 2 && !(mask & 8u)) {
        if (mask & 2u) want.push_back({1, p.ms});
        count = 0;
      } else if (count == 3) {
        if (mask & 8u) want.push_back({3, p.ms});
        count = 0;
      }
    }
    if (count > 0) {
      const int kind = count == 1 ? 0 : count == 2 ? 1 : 3;
      if (mask & (1u << kind)) want.push_back({kind, ((lastRelease + 280 + 9) / 10) * 10});
    }
    // The extra second after the last release lets a final 280 ms gap run out, so the count left
    // open above is reported as well.
    EXPECT_EQ(Recognise(mask, presses, t + 1000), want) << "seed " << seed << " mask " << int(mask);
  }
}

}  // namespace
}  // namespace tw
