/*
 * Turns a MIDI event into calls on a mapping's action callbacks. The caller stores eventState and
 * eventValue first; execute() then reads them and fires the trigger or passes on a scaled value.
 * For a repeating button it also leaves timerActive, nextFireTime and pendingFire set for later
 * tick() calls. Times given to tick() must come from the same clock as MidiMappingNowNs(), since
 * tick() compares them with the deadline execute() stored.
 */
#include "midimap_model/midi_mapping.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "runtime/preferences.h"

namespace tw {

namespace {

constexpr int64_t kTimerIntervalNs = 250'000'000;
constexpr int64_t kNsPerMs = 1'000'000;

thread_local bool t_clockSet = false;
thread_local int64_t t_clockNs = 0;

// The press-and-hold repeat interval after the button has been held `heldMs`.
int64_t PressHoldIntervalMs(int64_t heldMs) {
  // Speeds up in two stages. With a repeat of 120 ms, a fastest repeat of 30 and a start of 1000,
  // the interval is 120 below 1000 ms held, 80 (two thirds) up to 1999, and 30 from 2000 on.
  const MidiPressHoldSettings s = GetMidiPressHoldSettings();
  if (!s.accelerationEnabled || heldMs < s.accelerationStartMs) return s.repeatIntervalMs;
  int64_t interval = std::min(s.repeatIntervalMs, s.fastestRepeatMs);
  if (heldMs < 2 * static_cast<int64_t>(s.accelerationStartMs)) {
    interval = std::max<int64_t>(interval, 2 * s.repeatIntervalMs / 3);
  }
  return interval;
}

}  // namespace

void MidiMapping::setGesture(const std::string& gesture) {
  // strcmp stops at the first NUL, so the size test rejects a text that has a valid name followed
  // by a NUL and more bytes.
  if (MidiGestureBitFromName(gesture.c_str()) != 0 && gesture.size() == std::strlen(gesture.c_str())) {
    Gesture = gesture;
  } else {
    Gesture = "legacy";
  }
}

void MidiMapping::fireTrigger() {
  if (trigger) trigger();
}

void MidiMapping::execute() {
  if (CtrlType == "momentary_timer") {
    if (eventState == 1) {
      // A second press while the timer runs keeps the deadline already set. The press itself still
      // fires at once, at the end of execute().
      if (!timerActive) {
        timerActive = true;
        nextFireTime = MidiMappingNowNs() + kTimerIntervalNs;
      }
      pendingFire = true;
    } else if (eventState == 0) {
      pendingFire = false;
      timerActive = false;
    } else {
      pendingFire = true;
    }
  } else if (CtrlType == "momentary" || CtrlType == "toggle") {
    // An event that is neither press nor release (-1) counts as a press when its value is above 0.
    pendingFire = eventState == 1 || (eventState != 0 && eventValue > 0);
  } else if (CtrlType == "expression") {
    pendingFire = false;
    if (valueCallback) {
      const double v = static_cast<double>(eventValue);
      if (Name == "GAIN" || Name == "PAN" || Name == "VOLUME") {
        // Divides by 128, so 64 gives exactly 0.5 and 127 gives 0.9921875; the sends below reach
        // 1.0.
        valueCallback(v * 0.0078125);
      } else if (Name == "SEND_A" || Name == "SEND_B" || Name == "SEND_C" || Name == "SEND_D") {
        valueCallback(v / 127.0);
      } else if (Name == "SONG_BPM" || Name == "METRO_SPEED") {
        // Maps 0..127 onto 1..999.
        valueCallback(v / 127.0 * 998.0 + 1.0);
      }
    }
  }
  if (pendingFire && trigger) trigger();
}

void MidiMapping::tick(int64_t nowNs) {
  if (!timerActive || nowNs < nextFireTime) return;
  int64_t intervalMs = kTimerIntervalNs / kNsPerMs;
  if (held && Gesture == "press_hold") {
    const int64_t heldMs = std::clamp<int64_t>((nowNs - pressStartTime) / kNsPerMs, 0, 60'000);
    intervalMs = PressHoldIntervalMs(heldMs);
  }
  // Counted from now, not from the missed deadline, so a late call causes no burst of catch-up
  // fires.
  nextFireTime = nowNs + intervalMs * kNsPerMs;
  if (timerActive && pendingFire && trigger) trigger();
}

uint32_t MidiGestureBitFromName(const char* gesture) {
  if (gesture == nullptr) return 0;
  if (std::strcmp(gesture, "single") == 0) return 1;
  if (std::strcmp(gesture, "double") == 0) return 2;
  if (std::strcmp(gesture, "long") == 0) return 4;
  if (std::strcmp(gesture, "triple") == 0) return 8;
  if (std::strcmp(gesture, "press_hold") == 0) return 16;
  return 0;
}

bool IsTempoMomentaryTimerMapping(const MidiMapping* m) {
  return m != nullptr && m->CtrlType == "momentary_timer" && (m->Name == "INC_BPM" || m->Name == "DEC_BPM");
}

bool IsMomentaryOrToggleGesture(const MidiMapping* m) {
  return m != nullptr && (m->CtrlType == "momentary" || m->CtrlType == "toggle" || IsTempoMomentaryTimerMapping(m));
}

const char* MidiStatusKindName(uint64_t status) {
  if (status >= 0x80 && status <= 0x9F) return "note";
  if (status >= 0xB0 && status <= 0xBF) return "cc";
  if (status >= 0xE0 && status <= 0xEF) return "pitchbend";
  return "";
}

int64_t MidiMappingNowNs() {
  if (t_clockSet) return t_clockNs;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps the outer scope's state, so nested scopes on one thread restore correctly when they end in
// reverse order.
ScopedMidiMappingClock::ScopedMidiMappingClock(int64_t nowNs) : hadPrevious_(t_clockSet), previous_(t_clockNs) {
  t_clockSet = true;
  t_clockNs = nowNs;
}

ScopedMidiMappingClock::~ScopedMidiMappingClock() {
  t_clockSet = hadPrevious_;
  t_clockNs = previous_;
}

}  // namespace tw
