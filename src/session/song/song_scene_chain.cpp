// The scene chain: an ordered list of scene identifiers the song can walk through by itself.
// Every chain member is guarded by structureMutex (recursive); the public getters and setters
// take it, so a reader on another thread never sees a half-written chain.
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/log.h"
#include "runtime/preferences.h"
#include "runtime/shared_preferences.h"
#include "bus/ui_event.h"
#include "bus/ui_event_publishers.h"
#include "engine/metro.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/scene_chain.h"
#include "session/song/scene_launch_hooks.h"
#include "session/song/scene_track_checks.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// A copy of one chain member taken under the structure mutex.
template <typename T>
T ReadLocked(RecursivePiMutex& structureMutex, const T& member) {
  // The return value is copied before the guard is destroyed, so a string such as the auto mode is
  // copied whole under the lock.
  std::lock_guard lock(structureMutex);
  return member;
}

// Parses "sc" + digits without a range check; -1 when not of that form or too large.
int RawSceneNumber(const std::string& id) {
  // At least one digit must follow the prefix, so "sc" alone gives -1. The number is returned as
  // written, counting from one; callers subtract one for the scene index.
  if (id.size() <= 2 || id[0] != 's' || id[1] != 'c') return -1;
  long long value = 0;
  for (size_t i = 2; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return -1;
    value = value * 10 + (id[i] - '0');
    // Tested after every digit, so a long run of digits stops here before the accumulator can
    // overflow. 1000000 still passes, 1000001 gives -1.
    if (value > 1000000) return -1;
  }
  return static_cast<int>(value);
}

// Forgets the armed step: its scene, index, countdowns and same-scene flag. Caller holds
// structureMutex.
void DisarmChainStep(Song& song) {
  // The pending launch fields are left alone: TakeDueChainStep records a launch in them and
  // disarms right afterwards.
  song.armedStepScene = -1;
  song.armedStepIndex = -1;
  song.armedStepBarsLeft = -1;
  song.armedStepBeatsLeft = -1;
  song.armedStepSameScene = false;
}

// The armed step's countdown has run out: its scene, step and same-scene flag are handed out, a
// launch of another scene is left pending, and the step is disarmed. Caller holds structureMutex.
void TakeDueChainStep(Song& song, int& scene, int& step, bool& sameScene) {
  scene = song.armedStepScene;
  step = song.armedStepIndex;
  sameScene = song.armedStepSameScene;
  // The step armed at the end of a chain that does not loop has index -1 and its same-scene flag
  // set, so it leaves no launch pending. The upper bound rejects an index the present chain no
  // longer has.
  if (!sameScene && step >= 0 && step < static_cast<int>(song.sceneChainIds.size())) {
    song.pendingChainLaunchStep = step;
    song.pendingChainLaunchScene = scene;
    song.pendingChainLaunch = true;
  }
  DisarmChainStep(song);
}

// Whether a countdown of the armed step, with `left` bars or beats of it to go, changes anything:
// with no step armed it only clears the step's fields (nothing when they are clear), and with one
// armed it counts only while some are left. The core thread runs the countdowns (every bar and
// every beat) and is the only thread that changes the armed step while it runs, so it asks this
// without the lock: steady play without an armed step never waits for a request handler's lookup.
bool ArmedStepCountdownActs(const Song& song, int left) {
  if (song.armedStepScene < 0) return song.armedStepIndex != -1 || left != -1 || song.armedStepSameScene;
  return left > 0;
}

}  // namespace

// ---- Getters ----

std::vector<std::string> Song::get_scene_chain_ids() {
  // An entry that does not normalize is skipped, so the result can be shorter than the stored
  // chain and its positions need not match step indices.
  std::lock_guard lock(structureMutex);
  std::vector<std::string> out;
  for (const std::string& id : sceneChainIds) {
    std::string normal;
    if (TryNormalizeSceneId(id, sceneCount, normal)) out.push_back(normal);
  }
  return out;
}

bool Song::get_scene_chain_enabled() { return ReadLocked(structureMutex, sceneChainEnabled); }

bool Song::get_scene_chain_auto_enabled() { return ReadLocked(structureMutex, sceneChainAutoEnabled); }

bool Song::get_scene_chain_paused() { return ReadLocked(structureMutex, sceneChainPaused); }

bool Song::get_scene_chain_loop_enabled() { return ReadLocked(structureMutex, sceneChainLoopEnabled); }

bool Song::get_scene_chain_record_loop_enabled() { return ReadLocked(structureMutex, sceneChainRecordLoopEnabled); }

std::string Song::get_scene_chain_auto_mode() { return ReadLocked(structureMutex, sceneChainAutoMode); }

int Song::get_scene_chain_auto_mode_index() {
  std::lock_guard lock(structureMutex);
  return SceneChainAutoModeIndex(sceneChainAutoMode);
}

int Song::get_scene_chain_cursor() {
  std::lock_guard lock(structureMutex);
  // The clamped value is only returned, not stored; validate_scene_chain_cursor is what corrects
  // the member. An empty chain reports 0, so 0 alone does not prove there is a first step.
  if (sceneChainIds.empty()) return 0;
  return std::clamp(sceneChainCursor, 0, static_cast<int>(sceneChainIds.size()) - 1);
}

int Song::get_scene_chain_active_step() {
  std::lock_guard lock(structureMutex);
  if (sceneChainActiveStep < 0 || static_cast<size_t>(sceneChainActiveStep) >= sceneChainIds.size()) return -1;
  return sceneChainActiveStep;
}

int Song::get_scene_chain_entry_scene(int step) {
  std::lock_guard lock(structureMutex);
  if (step < 0 || static_cast<size_t>(step) >= sceneChainIds.size()) return -1;
  return SceneIndexFromSceneId(sceneChainIds[static_cast<size_t>(step)], sceneCount);
}

int Song::get_scene_chain_next_scene() {
  std::lock_guard lock(structureMutex);
  if (!sceneChainEnabled || !sceneChainAutoEnabled || sceneChainPaused) return -1;
  const int n = static_cast<int>(sceneChainIds.size());
  // A step still counting down comes before a launch that is already due but unconfirmed. The
  // same-scene step at the chain's end has index -1 and so is not reported as a next scene.
  if (armedStepIndex >= 0 && armedStepIndex < n) return armedStepScene;
  if (pendingChainLaunch && pendingChainLaunchStep >= 0 && pendingChainLaunchStep < n) return pendingChainLaunchScene;
  return -1;
}

// Measures one cycle of a scene by its longest layer, as whole bars and as whole beats at four to
// the bar. A longest layer of 1.5 bars gives 2 bars and 6 beats. The result is cached per scene,
// and a missing scene or one with no content gives 1 and 1. The recursive mutex lets the arming
// code call this while already holding it.
void Song::get_scene_cycle_reference(int scene, int& bars, int& beats) {
  std::lock_guard lock(structureMutex);
  bars = 1;
  beats = 1;
  if (scene < 0 || scene >= sceneCount) return;
  const size_t s = static_cast<size_t>(scene);
  const bool cached = s < sceneChainCycleBarsReference.size() && s < sceneChainCycleBeatsReference.size();
  // Zero or less in either cache marks the scene as not measured yet.
  if (cached && sceneChainCycleBarsReference[s] > 0 && sceneChainCycleBeatsReference[s] > 0) {
    bars = sceneChainCycleBarsReference[s];
    beats = sceneChainCycleBeatsReference[s];
    return;
  }
  // The floor of 1.0 keeps the division of a MIDI length below from dividing by zero.
  const double samplesPerBar = metro ? std::max(1.0, static_cast<double>(metro->get_samples_per_bar())) : 1.0;
  double longest = 0.0;
  for (Track* t : tracks) {
    if (!IsRegularTrack(t) || s >= t->scenes.size() || !t->scenes[s]) continue;
    for (const Layer* l : t->scenes[s]->layers) {
      if (!l || l->slotFree || l->recording) continue;
      bool hasMidi = false;
      uint32_t midiLength = 0;
      if (l->midi) {
        // The clip's own mutex is taken inside structureMutex. Code that needs both must keep this
        // order, or two threads can block each other.
        std::lock_guard midiLock(l->midi->mutex);
        hasMidi = !l->midi->events.empty() || l->midi->lengthSamples > 0;
        midiLength = l->midi->lengthSamples;
      }
      if (!l->clip && !hasMidi) continue;
      // A layer with content but no known length counts as a quarter of a bar, which comes out as
      // 1 bar and 1 beat. Otherwise the playback length goes first, then the original length, then
      // the MIDI length.
      double length = 0.25;
      const double playbackBars = l->PlaybackBars.load();
      if (playbackBars > 0.0) {
        length = playbackBars;
      } else if (l->OriginalBars > 0.0) {
        length = l->OriginalBars;
      } else if (hasMidi && midiLength > 0) {
        length = static_cast<double>(midiLength) / samplesPerBar;
      }
      longest = std::max(longest, length);
    }
  }
  if (longest > 0.0) {
    // The small subtraction keeps rounding noise from adding a bar: 2.0000000001 gives 2 rather
    // than 3, while 2.25 still gives 3 bars and 9 beats.
    bars = std::max(1, static_cast<int>(std::ceil(longest - 1e-9)));
    beats = std::max(1, static_cast<int>(std::ceil(4.0 * longest - 1e-9)));
  }
  // The fallback of 1 and 1 is stored as well, so a scene measured while empty keeps it until the
  // references are reset.
  if (cached) {
    sceneChainCycleBarsReference[s] = bars;
    sceneChainCycleBeatsReference[s] = beats;
  }
}

// ---- Internal operations (caller holds structureMutex unless stated) ----

void Song::clear_scene_chain_step() {
  // Drops the countdown and the due flag but keeps the pending step and scene numbers.
  // confirm_scene_chain_launch depends on that: it calls this first and then reads those numbers
  // to learn which step was launched. Callers that want the launch forgotten reset the two numbers
  // themselves.
  DisarmChainStep(*this);
  pendingChainLaunch = false;
  SceneDeleteChainActions(*this);
}

void Song::clear_pending_chain_launch() {
  // Takes the lock itself, unlike its neighbours, and clears the numbers as well as the flag.
  std::lock_guard lock(structureMutex);
  pendingChainLaunchStep = -1;
  pendingChainLaunchScene = -1;
  pendingChainLaunch = false;
}

void Song::validate_scene_chain_cursor() {
  const int n = static_cast<int>(sceneChainIds.size());
  sceneChainCursor = n == 0 ? 0 : std::clamp(sceneChainCursor, 0, n - 1);
  // A pending launch survives only while its step still names the same scene. One for step 2 and
  // scene index 4 needs "sc5" as the third entry; after an edit that puts another scene there, it
  // is dropped.
  const bool survives = pendingChainLaunchStep >= 0 && pendingChainLaunchScene >= 0 && pendingChainLaunchStep < n &&
                        pendingChainLaunchScene < sceneCount &&
                        SceneIndexFromSceneId(sceneChainIds[static_cast<size_t>(pendingChainLaunchStep)],
                                              sceneCount) == pendingChainLaunchScene;
  if (!survives) {
    pendingChainLaunchStep = -1;
    pendingChainLaunchScene = -1;
    pendingChainLaunch = false;
  }
}

void Song::sanitize_scene_chain_ids() {
  // In place: a row edit runs this on the core thread.
  SanitizeSceneChainIds(sceneChainIds, sceneCount);
  validate_scene_chain_cursor();
}

int Song::find_scene_chain_step(int scene, int start) {
  const int n = static_cast<int>(sceneChainIds.size());
  if (n == 0) return -1;
  // Looks from the start to the end first, then backwards from just before the start, so a
  // repeated scene resolves to the next occurrence or else the nearest earlier one. With sc1 sc2
  // sc1 sc3 and start 3, scene 0 is found at step 2, not at step 0.
  start = std::clamp(start, 0, n - 1);
  for (int i = start; i < n; ++i) {
    if (SceneIndexFromSceneId(sceneChainIds[static_cast<size_t>(i)], sceneCount) == scene) return i;
  }
  for (int i = start - 1; i >= 0; --i) {
    if (SceneIndexFromSceneId(sceneChainIds[static_cast<size_t>(i)], sceneCount) == scene) return i;
  }
  return -1;
}

int Song::sync_scene_chain_cursor_to_scene(int scene, bool reset) {
  sanitize_scene_chain_ids();
  validate_scene_chain_cursor();
  // A reset also forgets the running step and any pending launch; without it only the cursor can
  // move, apart from what the validation drops.
  if (reset) {
    sceneChainActiveStep = -1;
    pendingChainLaunchStep = -1;
    pendingChainLaunchScene = -1;
    pendingChainLaunch = false;
  }
  if (sceneChainIds.empty()) {
    sceneChainCursor = 0;
    return 0;
  }
  // Searching from the cursor leaves it in place when it already stands on the scene, which
  // matters where the scene occurs more than once. A scene outside the chain leaves the cursor
  // unchanged.
  const int found = find_scene_chain_step(scene, sceneChainCursor);
  if (found >= 0) sceneChainCursor = found;
  return sceneChainCursor;
}

int Song::sync_scene_chain_cursor_to_scene_locked(int scene, bool reset) {
  std::lock_guard lock(structureMutex);
  return sync_scene_chain_cursor_to_scene(scene, reset);
}

bool Song::arm_next_scene_chain_step(int s, int c) {
  const int n = static_cast<int>(sceneChainIds.size());
  // Arms the step that follows step s, with c as the scene playing meanwhile. The caller holds
  // structureMutex and has cleared any earlier step, since a refusal here leaves the armed fields
  // as they were.
  if (n == 0 || s < 0 || s >= n || !sceneChainEnabled || !sceneChainAutoEnabled || sceneChainPaused) return false;
  int next = s + 1;
  if (next >= n) {
    if (sceneChainLoopEnabled) {
      next = 0;
    } else {
      // The last step of a chain that does not loop has no successor. The current scene is armed
      // with index -1 instead, so the countdown still runs and its end can finish the overdub
      // recordings.
      if (c < 0 || c >= sceneCount) return false;
      armedStepScene = c;
      armedStepIndex = -1;
      armedStepSameScene = true;
      next = -1;
    }
  }
  if (next >= 0) {
    const int scene = SceneIndexFromSceneId(sceneChainIds[static_cast<size_t>(next)], sceneCount);
    if (scene < 0) return false;
    armedStepScene = scene;
    armedStepIndex = next;
    armedStepSameScene = false;
  }
  const int mode = SceneChainAutoModeIndex(sceneChainAutoMode);
  armedStepBeatsLeft = -1;
  // The scene and index were set above, so an unknown mode has to clear them again; otherwise a
  // step would stay armed without a countdown.
  if (mode < 0) {
    clear_scene_chain_step();
    return false;
  }
  if (mode == 1 || mode == 2) {
    int bars = 1, beats = 1;
    // The length comes from the scene that is playing, not from the one to come, because the
    // countdown measures how long the present scene lasts.
    get_scene_cycle_reference(c, bars, beats);
    if (mode == 1) {
      // Only one of the two counters is set and the other stays -1, so either the bar or the beat
      // countdown acts. For a scene of 1.5 bars, mode 1 waits 2 bars and mode 2 waits 6 beats.
      armedStepBarsLeft = bars;
    } else {
      armedStepBarsLeft = -1;
      armedStepBeatsLeft = beats;
    }
  } else {
    armedStepBarsLeft = SceneChainFixedBarsForModeIndex(mode);
  }
  return true;
}

void Song::remap_scene_chain_cursor(const std::vector<std::string>& oldIds, int oldCursor) {
  // An unchanged chain keeps its active step and its countdown, so storing the same list again
  // does not disturb playback.
  if (oldIds == sceneChainIds) {
    validate_scene_chain_cursor();
    return;
  }
  sceneChainActiveStep = -1;
  pendingChainLaunchStep = -1;
  pendingChainLaunchScene = -1;
  clear_scene_chain_step();
  if (sceneChainIds.empty()) {
    sceneChainCursor = 0;
    validate_scene_chain_cursor();
    return;
  }
  int target = -1;
  if (!oldIds.empty()) {
    const int at = std::clamp(oldCursor, 0, static_cast<int>(oldIds.size()) - 1);
    const std::string& id = oldIds[static_cast<size_t>(at)];
    // The cursor follows its entry by occurrence, because a scene may appear several times. With
    // sc1 sc2 sc1 and cursor 2, one sc1 precedes it; in the new list sc1 sc3 sc2 sc1 the second
    // sc1 puts the cursor at 3.
    const int occurrence = static_cast<int>(std::count(oldIds.begin(), oldIds.begin() + at, id));
    int seen = 0;
    for (size_t i = 0; i < sceneChainIds.size(); ++i) {
      if (sceneChainIds[i] != id) continue;
      if (seen++ == occurrence) {
        target = static_cast<int>(i);
        break;
      }
    }
  }
  // If that occurrence is gone, the cursor keeps its old position, limited to the new length.
  sceneChainCursor = target >= 0 ? target : std::clamp(oldCursor, 0, static_cast<int>(sceneChainIds.size()) - 1);
  validate_scene_chain_cursor();
}

void Song::remap_scene_chain_ids_after_delete(int index, int oldCount) {
  // In place, as the sanitising: the list only shrinks.
  size_t kept = 0;
  for (size_t i = 0; i < sceneChainIds.size(); ++i) {
    // Entries that are malformed, out of the old range or name the deleted scene are dropped, and
    // higher scenes move down by one. Deleting index 1 of four scenes turns sc1 sc2 sc4 into sc1
    // sc3. The range test is needed because RawSceneNumber makes none.
    const int e = RawSceneNumber(sceneChainIds[i]) - 1;
    if (e < 0 || e >= oldCount || e == index) continue;
    sceneChainIds[kept++] = "sc" + std::to_string((e > index ? e - 1 : e) + 1);
  }
  sceneChainIds.erase(sceneChainIds.begin() + static_cast<std::ptrdiff_t>(kept), sceneChainIds.end());
  // The armed step holds a scene index and a chain position, both of which the renumbering can
  // make stale.
  clear_scene_chain_step();
  sanitize_scene_chain_ids();
}

void Song::remap_scene_chain_ids_after_move(int a, int b) {
  size_t kept = 0;
  for (size_t i = 0; i < sceneChainIds.size(); ++i) {
    const int raw = RawSceneNumber(sceneChainIds[i]);
    if (raw < 0) continue;
    // The entries follow their scenes to the new numbers while the chain keeps its order. Moving
    // index 0 to 2 turns sc1 into sc3, sc2 into sc1 and sc3 into sc2; moving 2 to 0 shifts the
    // scenes between the other way.
    int e = raw - 1;
    if (e == a) {
      e = b;
    } else if (a < b && e > a && e <= b) {
      e -= 1;
    } else if (a > b && e >= b && e < a) {
      e += 1;
    }
    sceneChainIds[kept++] = "sc" + std::to_string(e + 1);
  }
  sceneChainIds.erase(sceneChainIds.begin() + static_cast<std::ptrdiff_t>(kept), sceneChainIds.end());
  clear_scene_chain_step();
  sanitize_scene_chain_ids();
}

// ---- Setters ----

namespace {
// Outside playback, or with no active step, there is no running scene whose length could be
// counted, so a change of settings arms nothing.
bool ArmableWithActiveStep(Song& song) {
  return song.sceneChainEnabled && song.sceneChainAutoEnabled && !song.sceneChainPaused &&
         song.sceneChainActiveStep >= 0 && song.playState.load() == PlayState::kPlaying;
}

// A setting the armed step depends on has changed: the step is dropped and, while the chain runs
// from an active step, the next one is armed again. Caller holds structureMutex.
void RearmChainStep(Song& song) {
  song.clear_scene_chain_step();
  if (ArmableWithActiveStep(song)) song.arm_next_scene_chain_step(song.sceneChainActiveStep, song.currentScene);
}
}  // namespace

void Song::set_scene_chain_enabled(bool on) {
  {
    std::lock_guard lock(structureMutex);
    sceneChainEnabled = on;
    // Switching off ends the run, including recordings prepared on tracks for a coming scene.
    // Switching on arms nothing by itself.
    if (!on) {
      sceneChainPaused = false;
      sceneChainActiveStep = -1;
      pendingChainLaunchStep = -1;
      pendingChainLaunchScene = -1;
      clear_scene_chain_step();
      for (Track* t : tracks) {
        if (t && t->pendingRecordScene >= 0) ClearPendingRecordScene(t);
      }
    }
  }
  // Emitted after the guard's scope has ended, as in the other setters, so the setter's own lock
  // is not held while the state is published.
  emit_scene_state_();
}

void Song::set_scene_chain_auto_enabled(bool on) {
  {
    std::lock_guard lock(structureMutex);
    sceneChainAutoEnabled = on;
    if (!on) clear_scene_chain_step();
  }
  emit_scene_state_();
}

void Song::set_scene_chain_paused(bool on) {
  {
    std::lock_guard lock(structureMutex);
    // A repeated value returns before the step is cleared, so it neither restarts the countdown
    // nor emits an event.
    if (sceneChainPaused == on) return;
    sceneChainPaused = on;
    clear_scene_chain_step();
    // Resuming arms the next step with its full length; the bars or beats left at the pause are
    // not restored.
    if (!on && ArmableWithActiveStep(*this)) arm_next_scene_chain_step(sceneChainActiveStep, currentScene);
  }
  emit_scene_state_();
}

void Song::set_scene_chain_loop_enabled(bool on) {
  {
    std::lock_guard lock(structureMutex);
    if (sceneChainLoopEnabled == on) return;
    sceneChainLoopEnabled = on;
    RearmChainStep(*this);
  }
  emit_scene_state_();
}

void Song::set_scene_chain_record_loop_enabled(bool on) {
  // Taken under the lock like every chain member: the core reads it during launches.
  {
    std::lock_guard lock(structureMutex);
    sceneChainRecordLoopEnabled = on;
  }
  emit_scene_state_();
}

void Song::set_scene_chain_auto_mode(const std::string& mode) {
  {
    std::lock_guard lock(structureMutex);
    sceneChainAutoMode = NormalizeSceneChainAutoMode(mode);
    // There is no test for an unchanged mode, so setting the same one again also restarts the
    // countdown.
    RearmChainStep(*this);
  }
  emit_scene_state_();
}

void Song::set_scene_chain_cursor(int cursor) {
  {
    std::lock_guard lock(structureMutex);
    // Stored as given and brought into range by the validation below. The armed step is dropped
    // and not armed again here.
    sceneChainCursor = cursor;
    clear_scene_chain_step();
    validate_scene_chain_cursor();
  }
  emit_scene_state_();
}

void Song::set_scene_chain_active_step(int step, int scene) {
  std::lock_guard lock(structureMutex);
  // Step and scene are stored together or both become -1. Only the armed step is dropped
  // afterwards, so a pending launch stays in place.
  const bool valid = step >= 0 && static_cast<size_t>(step) < sceneChainIds.size() && scene >= 0;
  sceneChainActiveStep = valid ? step : -1;
  sceneChainActiveScene = valid ? scene : -1;
  DisarmChainStep(*this);
}

void Song::set_scene_chain_ids(const std::vector<std::string>& ids) {
  // The exchange swaps storage with its argument, so it is given a copy and the caller's list
  // stays intact.
  std::vector<std::string> incoming = ids;
  exchange_scene_chain_ids(incoming);
}

bool Song::exchange_scene_chain_ids(std::vector<std::string>& ids) {
  bool changed = false;
  {
    std::lock_guard lock(structureMutex);
    // Both lists are sanitized before they are compared, so differences that sanitizing removes do
    // not count as a change and cost the active step.
    sanitize_scene_chain_ids();
    SanitizeSceneChainIds(ids, sceneCount);
    const int oldCursor = sceneChainCursor;
    // The lists trade storage: the chain before is handed back rather than copied.
    sceneChainIds.swap(ids);
    // After the swap, ids holds the former chain, which the remapping needs as its old list and
    // the caller receives back.
    remap_scene_chain_cursor(ids, oldCursor);
    changed = ids != sceneChainIds;
    if (changed) reset_scene_cycle_references();
  }
  emit_scene_state_();
  return changed;
}

void Song::set_scene_chain_state(bool enabled, bool autoEnabled, bool loop, bool recordLoop, const std::string& mode,
                                 int cursor) {
  {
    std::lock_guard lock(structureMutex);
    const std::string stored = NormalizeSceneChainAutoMode(mode);
    // The record loop setting is left out because arming does not read it. When none of the others
    // differ, a running countdown goes on undisturbed.
    const bool changed = enabled != sceneChainEnabled || autoEnabled != sceneChainAutoEnabled ||
                         loop != sceneChainLoopEnabled || stored != sceneChainAutoMode;
    sceneChainEnabled = enabled;
    sceneChainAutoEnabled = autoEnabled;
    sceneChainLoopEnabled = loop;
    sceneChainRecordLoopEnabled = recordLoop;
    sceneChainAutoMode = stored;
    sceneChainCursor = cursor;
    if (enabled && changed) {
      RearmChainStep(*this);
    } else if (!enabled) {
      sceneChainPaused = false;
      sceneChainActiveStep = -1;
      pendingChainLaunchStep = -1;
      pendingChainLaunchScene = -1;
      pendingChainLaunch = false;
      clear_scene_chain_step();
    }
    validate_scene_chain_cursor();
  }
  emit_scene_state_();
}

void Song::clear_scene_chain_ids() {
  {
    std::lock_guard lock(structureMutex);
    // The chain's settings stay as they are; only its entries, pause and run state go.
    sceneChainIds.clear();
    reset_scene_cycle_references();
    sceneChainPaused = false;
    sceneChainActiveStep = -1;
    pendingChainLaunchStep = -1;
    pendingChainLaunchScene = -1;
    clear_scene_chain_step();
    validate_scene_chain_cursor();
  }
  emit_scene_state_();
}

void Song::rewind_scene_chain(bool publish) {
  {
    std::lock_guard lock(structureMutex);
    sanitize_scene_chain_ids();
    validate_scene_chain_cursor();
    sceneChainCursor = 0;
    if (sceneChainIds.empty()) {
      clear_scene_chain_step();
    } else {
      const int scene0 = SceneIndexFromSceneId(sceneChainIds[0], sceneCount);
      // During a chain run, the next change is redirected to step 0 instead of being cancelled.
      // What is altered depends on whether a step is counting down, a launch is already due, or
      // neither.
      if (scene0 >= 0 && ArmableWithActiveStep(*this)) {
        if (armedStepScene < 0) {
          if (pendingChainLaunch) {
            pendingChainLaunchStep = 0;
            pendingChainLaunchScene = scene0;
          } else {
            // Arms step 0 with the auto mode's length for the current scene: arming from the last
            // step with loop on targets step 0 exactly so.
            const int mode = SceneChainAutoModeIndex(sceneChainAutoMode);
            if (mode < 0) {
              clear_scene_chain_step();
            } else {
              armedStepScene = scene0;
              armedStepIndex = 0;
              armedStepSameScene = false;
              armedStepBeatsLeft = -1;
              if (mode == 1 || mode == 2) {
                int bars = 1, beats = 1;
                get_scene_cycle_reference(currentScene, bars, beats);
                armedStepBarsLeft = mode == 1 ? bars : -1;
                if (mode == 2) armedStepBeatsLeft = beats;
              } else {
                armedStepBarsLeft = SceneChainFixedBarsForModeIndex(mode);
              }
            }
          }
        } else {
          // Only the target changes and the counters stay: with 3 bars left, step 0 comes in after
          // those 3 bars.
          armedStepScene = scene0;
          armedStepIndex = 0;
          armedStepSameScene = false;
        }
      } else if (playState.load() != PlayState::kPlaying) {
        clear_scene_chain_step();
      }
    }
  }
  if (publish) emit_scene_state_();
}

// ---- Launches ----

void Song::arm_scene_chain_launch(int step, int scene) {
  // Announces a launch that confirm_scene_chain_launch will later match by scene. The flag stays
  // false because it marks launches that come from a finished countdown.
  std::lock_guard lock(structureMutex);
  sanitize_scene_chain_ids();
  validate_scene_chain_cursor();
  const int n = static_cast<int>(sceneChainIds.size());
  if (n > 0 && step >= 0 && step < n && scene >= 0) {
    pendingChainLaunchStep = step;
    pendingChainLaunchScene = scene;
  } else {
    pendingChainLaunchStep = -1;
    pendingChainLaunchScene = -1;
  }
  pendingChainLaunch = false;
}

int Song::confirm_scene_chain_launch(int scene) {
  std::lock_guard lock(structureMutex);
  // Validation comes before the pending numbers are read, so a launch whose step now names another
  // scene is treated as no chain launch at all.
  sanitize_scene_chain_ids();
  validate_scene_chain_cursor();
  clear_scene_chain_step();
  const int n = static_cast<int>(sceneChainIds.size());
  const bool armable = sceneChainEnabled && sceneChainAutoEnabled && !sceneChainPaused;
  int b = -1;
  if (pendingChainLaunchStep >= 0 && pendingChainLaunchScene >= 0) {
    const int f = pendingChainLaunchStep;
    const int h = pendingChainLaunchScene;
    pendingChainLaunchStep = -1;
    pendingChainLaunchScene = -1;
    pendingChainLaunch = false;
    // A different scene was launched, or the chain is off: the chain loses its active step, the
    // cursor moves to the scene if it is listed, and nothing is armed.
    if (!sceneChainEnabled || scene != h) {
      sceneChainActiveStep = -1;
      return sync_scene_chain_cursor_to_scene(scene, false);
    }
    if (n == 0) {
      sceneChainActiveStep = -1;
      sceneChainCursor = 0;
      return 0;
    }
    b = std::clamp(f, 0, n - 1);
    sceneChainActiveStep = b;
    // The cursor points at the step to come. With three steps, launching step 1 gives 2; launching
    // step 2 gives 0 with loop on and stays at 2 without.
    sceneChainCursor = b + 1 < n ? b + 1 : (sceneChainLoopEnabled ? 0 : b);
  } else {
    pendingChainLaunch = false;
    sceneChainActiveStep = -1;
    const int c = sync_scene_chain_cursor_to_scene(scene, false);
    // A launch with nothing pending still joins the chain at a matching step, so the following one
    // can be armed. A scene that is not listed gives -1 and arms nothing.
    b = n > 0 ? find_scene_chain_step(scene, std::clamp(c, 0, n - 1)) : -1;
  }
  if (armable && b >= 0 && n > 0) arm_next_scene_chain_step(b, scene);
  return get_scene_chain_cursor();
}

bool Song::count_down_scene_chain_bar(int& scene, int& step, bool& sameScene) {
  if (!ArmedStepCountdownActs(*this, armedStepBarsLeft)) return false;
  std::lock_guard lock(structureMutex);
  // The unlocked test only decides whether locking is worthwhile; the fields are read again here
  // before any is changed.
  if (armedStepScene < 0) {
    armedStepIndex = -1;
    armedStepBarsLeft = -1;
    armedStepSameScene = false;
    return false;
  }
  if (armedStepBarsLeft <= 0) return false;
  // A count of 4 returns false three times and hands the step out on the fourth bar. The output
  // arguments are written only when the result is true.
  if (--armedStepBarsLeft > 0) return false;
  TakeDueChainStep(*this, scene, step, sameScene);
  return true;
}

void Song::advance_scene_chain() {
  // The beat counterpart of count_down_scene_chain_bar, which also carries out the due step
  // itself. The step is taken under the lock and acted on after this method has released it.
  if (!ArmedStepCountdownActs(*this, armedStepBeatsLeft)) return;
  int scene = -1;
  int step = -1;
  bool sameScene = false;
  bool due = false;
  {
    std::lock_guard lock(structureMutex);
    if (armedStepScene < 0) {
      armedStepIndex = -1;
      armedStepBeatsLeft = -1;
      armedStepSameScene = false;
      return;
    }
    if (armedStepBeatsLeft <= 0) return;
    if (--armedStepBeatsLeft > 0) return;
    due = true;
    TakeDueChainStep(*this, scene, step, sameScene);
  }
  if (!due) return;
  if (sameScene) {
    finish_scene_chain_overdub_recordings();
    return;
  }
  // A step that repeats the current scene handles recordings at the boundary instead of launching
  // the scene again.
  if (scene == currentScene && step >= 0) {
    process_scene_chain_same_scene_boundary_(scene, step);
    return;
  }
  SceneLaunchFromChainNow(*this, scene);
}

void Song::finish_scene_chain_overdub_recordings() {
  std::lock_guard lock(structureMutex);
  for (Track* t : tracks) {
    // Covers regular tracks that are recording in bars mode; recordings in other modes are left
    // running.
    if (!IsRegularTrack(t) || !t->isRecording.load() || t->quantizeMode != QuantizeMode::kBars) continue;
    t->isTriggeredForRecording = false;
    if (t->continuousOverdub) {
      SceneStopTrackRecording(*t);
    } else {
      SceneStopTrackKeepPlaying(*t);
    }
  }
}

void Song::process_scene_chain_same_scene_boundary_(int s, int d) {
  // The song's own lists, made with room for its tracks.
  std::vector<SceneTimedActionRequest>& stops = chainStepStops;
  std::vector<SceneTimedActionRequest>& starts = chainStepStarts;
  stops.clear();
  starts.clear();
  bool wrap = false;
  {
    std::lock_guard lock(structureMutex);
    // True when the chain goes from its last step back to step 0. It has to be worked out before
    // the confirmation below, which clears the flag and changes the active step.
    wrap = pendingChainLaunch && sceneChainLoopEnabled && !sceneChainIds.empty() &&
           sceneChainActiveStep == static_cast<int>(sceneChainIds.size()) - 1 && d == 0;
    const bool recordLoop = sceneChainRecordLoopEnabled;
    // The shared pointer keeps one snapshot alive for the whole loop, so every track is judged by
    // the same preferences.
    const std::shared_ptr<const SongSettings> shared = SharedPreferencesSnapshot();
    const SongSettings& prefs = *shared;
    for (Track* t : tracks) {
      if (!t) continue;
      const bool regular = IsRegularTrack(t);
      const bool recording = t->isRecording.load();
      SceneTimedActionRequest r;
      r.trackId = t->id;
      r.scene = s;
      r.fromSceneChain = true;
      // A recording in bars mode runs on across a repeated scene. At the wrap it is stopped,
      // unless the record loop is on and the track overdubs continuously.
      if (regular && recording && t->quantizeMode == QuantizeMode::kBars) {
        if (wrap && !(recordLoop && t->continuousOverdub)) {
          r.kind = SceneTimedActionKind::StopRecording;
          stops.push_back(r);
        }
      } else if (recording) {
        // A recording that does not run on is stopped here. With continuous overdub the request is
        // queued a second time as a start, so the take ends and a new one begins.
        r.kind = SceneTimedActionKind::StopRecording;
        stops.push_back(r);
        if (t->continuousOverdub) {
          r.kind = SceneTimedActionKind::StartRecording;
          r.overdubRestart = true;
          starts.push_back(r);
        }
      }
      const bool preparedHere = t->pendingRecordScene == s;
      if (regular && t->is_armed() && !recording && preparedHere) {
        r = SceneTimedActionRequest{};
        r.kind = SceneTimedActionKind::StartRecording;
        r.trackId = t->id;
        r.scene = s;
        r.fromSceneChain = true;
        r.prearmed = true;
        starts.push_back(r);
      } else if (t->pendingRecordScene >= 0) {
        // The preparation was for another scene, or the track can no longer start from it, so it
        // must not linger.
        ClearPendingRecordScene(t);
      }
      // A track prepared for this scene is excluded, so it does not get a second start request
      // besides the one above.
      if (regular && !recording && !preparedHere && prefs.startRecordingOnSceneLaunch &&
                 (t->is_armed() || !prefs.startRecordingOnSceneLaunchIfArmed)) {
        r = SceneTimedActionRequest{};
        r.kind = SceneTimedActionKind::FireTrack;
        r.trackId = t->id;
        r.scene = s;
        r.fromSceneChain = true;
        r.recordIfUnarmed = !prefs.startRecordingOnSceneLaunchIfArmed;
        r.recordIfCellNotEmpty = !prefs.startRecordingOnSceneLaunchOnlyIfNextCellEmpty;
        starts.push_back(r);
      }
    }
  }
  TW_LOG(2, 2) << "[SCENE_CHAIN][STEP] same-scene-continue scene=" << s << " dueStep=" << d
               << " wrap=" << (wrap ? 1 : 0) << " stopActions=" << stops.size() << " postActions=" << starts.size()
               << '\n';
  // The order matters: stops run first, the confirmation then moves the chain on and arms its next
  // step, the events report that state, and the starts come last. An overdub to be restarted has
  // therefore had its stop request run before its start.
  if (!stops.empty()) SceneRunActionsNow(*this, stops);
  const int cursor = confirm_scene_chain_launch(s);
  SceneChanged changed;
  changed.sceneIndex = s;
  changed.sceneChainCursor = cursor;
  changed.sceneRuntimeSerial = get_scene_runtime_serial();
  PublishSceneChanged(changed);
  emit_scene_state_();
  if (!starts.empty()) SceneRunActionsNow(*this, starts);
}

}  // namespace tw
