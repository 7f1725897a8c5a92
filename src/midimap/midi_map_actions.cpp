#include "midimap/midi_map_actions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "midimap_model/midi_mapping.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

bool StartsWith(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

template <class P>
void Post(const P& payload) {
  CoreCommand command(payload);
  PostCoreCommand(command);
}

// Reads the flags of the action's track under the structure lock and posts after releasing it.
template <class MakeCommand>
void WithTrack(Song* song, int parentTrack, MakeCommand&& make) {
  std::unique_lock lock(song->structureMutex);
  Track* track = ResolveMidiActionTrack(song, parentTrack);
  if (track == nullptr) return;
  auto payload = make(*track);
  lock.unlock();
  Post(payload);
}

float ToUnit(double v) { return std::clamp(static_cast<float>(v), 0.0f, 1.0f); }

// The command that flips a switch of the track when the core runs it.
template <class P>
P Flip(const Track& track) {
  P payload;
  payload.trackId = track.id;
  payload.flip = 1;
  return payload;
}

void BindTrigger(MidiMapping& m, std::function<void()> trigger) { m.setTriggerCallback(std::move(trigger)); }
void BindValue(MidiMapping& m, std::function<void(double)> value) { m.setValueCallback(std::move(value)); }

void MomentaryUnlessToggle(MidiMapping& m) {
  if (m.CtrlType != "toggle") m.setCtrlType("momentary");
}

void BindSceneAction(Song* song, MidiMapping& m) {
  MomentaryUnlessToggle(m);
  const std::string name = m.Name;
  BindTrigger(m, [song, name] {
    {
      std::lock_guard lock(song->structureMutex);
      if (song->tracks.empty()) return;
    }
    // A step from the cursor is taken when the core runs the fire, from what the fires before it
    // left, so that presses before it has run them all count.
    if (name == "SCENE_PREV" || name == "SCENE_NEXT") {
      Post(cmd::SceneFire{.sceneIndex = -1,
                          .stopSceneChain = 1,
                          .recordOnLaunch = 1,
                          .cursorStep = static_cast<int8_t>(name == "SCENE_PREV" ? -1 : 1)});
      return;
    }
    const int scene = ResolveMidiSceneActionIndex(song, name);
    if (scene < 0) return;
    if (StartsWith(name, "SCENE_FIRE")) {
      Post(cmd::SceneFire{.sceneIndex = scene, .stopSceneChain = 1, .recordOnLaunch = 1});
    } else if (StartsWith(name, "SCENE_STOP")) {
      Post(cmd::SceneStop{scene});
    } else if (StartsWith(name, "SCENE_RECORD")) {
      Post(cmd::SceneRecord{scene});
    }
  });
}

bool IsSceneAction(const std::string& name) {
  return name == "SCENE_PREV" || name == "SCENE_NEXT" || StartsWith(name, "SCENE_FIRE_") ||
         StartsWith(name, "SCENE_STOP_") || StartsWith(name, "SCENE_RECORD_");
}

// The actions on the whole song: track selection steps, scenes, transport and tempo. True when
// the name is one of them (a track step mapped to one track binds nothing).
bool BindSongAction(Song* song, MidiMapping& m) {
  const std::string& name = m.Name;
  if (name == "TRACK_PREV" || name == "PREVIOUS_TRACK" || name == "TRACK_NEXT" || name == "NEXT_TRACK") {
    if (m.ParentTrack != -1) return true;
    MomentaryUnlessToggle(m);
    const uint8_t next = (name == "TRACK_NEXT" || name == "NEXT_TRACK") ? 1 : 0;
    BindTrigger(m, [next] { Post(cmd::TrackSelectStep{.next = next}); });
  } else if (name == "SCENE_FIRE_CURRENT" || name == "SCENE_STOP_CURRENT" || name == "SCENE_RECORD_CURRENT" ||
             IsSceneAction(name)) {
    BindSceneAction(song, m);
  } else if (name == "PLAY_SONG") {
    MomentaryUnlessToggle(m);
    BindTrigger(m, [] { Post(cmd::TransportPlay{0}); });
  } else if (name == "STOP_SONG") {
    MomentaryUnlessToggle(m);
    BindTrigger(m, [] { Post(cmd::TransportStop{}); });
  } else if (name == "PAUSE_SONG") {
    MomentaryUnlessToggle(m);
    BindTrigger(m, [] { Post(cmd::TransportPause{}); });
  } else if (name == "INC_BPM" || name == "DEC_BPM") {
    m.setCtrlType("momentary_timer");
    // A step from the tempo the core holds when it runs it, so that every press counts.
    const double step = name == "INC_BPM" ? 1.0 : -1.0;
    BindTrigger(m, [step] { Post(cmd::TempoSet{.bpm = step, .relative = 1}); });
  } else if (name == "SONG_BPM" || name == "METRO_SPEED") {
    m.setCtrlType("expression");
    BindValue(m, [](double v) { Post(cmd::TempoSet{.bpm = std::clamp(v, 1.0, 999.0), .continuous = 1}); });
  } else {
    return false;
  }
  return true;
}

// A button that acts on the mapping's track (or the selected one).
template <class MakeCommand>
void BindTrackButton(Song* song, MidiMapping& m, MakeCommand make) {
  MomentaryUnlessToggle(m);
  const int parent = m.ParentTrack;
  BindTrigger(m, [song, parent, make] { WithTrack(song, parent, make); });
}

// A button on the mapping's track (or the selected one) whose action the UI thread carries out:
// a press publishes the notice that asks it to.
void BindTrackNotice(Song* song, MidiMapping& m, bool (*publish)(int32_t trackId) noexcept) {
  MomentaryUnlessToggle(m);
  const int parent = m.ParentTrack;
  BindTrigger(m, [song, parent, publish] {
    int32_t trackId = -1;
    {
      std::lock_guard lock(song->structureMutex);
      if (const Track* track = ResolveMidiActionTrack(song, parent)) trackId = track->id;
    }
    if (trackId >= 0) publish(trackId);
  });
}

// The buttons on the mapping's track (or the selected one). True when the name is one of them.
// A switch is flipped by the core when it runs the command, so that presses before it has run
// the earlier ones all count.
bool BindTrackSwitch(Song* song, MidiMapping& m) {
  const std::string& name = m.Name;
  if (name == "AUTO_SPREAD") {
    // Turned on, the switch fills a slot in every other cell: the layers are made on the UI
    // thread, which the notice asks to post the flip.
    BindTrackNotice(song, m, &PublishTrackAutoSpreadNotice);
  } else if (name == "PLAY_LOCK") {
    BindTrackButton(song, m, [](Track& t) { return Flip<cmd::TrackSetPlayLock>(t); });
  } else if (name == "OVERDUB" && m.ParentTrack == -1) {
    MomentaryUnlessToggle(m);
    BindTrigger(m, [song] { song->toggle_global_continuous_overdub(false); });
  } else if (name == "OVERDUB") {
    BindTrackButton(song, m, [](Track& t) { return Flip<cmd::TrackSetContinuousOverdub>(t); });
  } else if (name == "SELECTED_TRACK") {
    BindTrackButton(song, m, [](Track& t) { return cmd::TrackSelect{.trackId = t.id}; });
  } else if (name == "MUTE") {
    BindTrackButton(song, m, [](Track& t) { return Flip<cmd::TrackSetMuted>(t); });
  } else if (name == "SOLO") {
    BindTrackButton(song, m, [](Track& t) { return Flip<cmd::TrackSetSolo>(t); });
  } else if (name == "STOP") {
    BindTrackButton(song, m, [](Track& t) { return cmd::TrackStop{t.id}; });
  } else if (name == "FIRE") {
    BindTrackButton(song, m, [](Track& t) { return cmd::TrackFire{t.id, 0, 0}; });
  } else if (name == "REVERSE") {
    BindTrackButton(song, m, [](Track& t) { return Flip<cmd::TrackSetReverse>(t); });
  } else if (name == "UNDO") {
    BindTrackButton(song, m, [](Track& t) { return cmd::TrackUndo{t.id}; });
  } else if (name == "REDO") {
    BindTrackButton(song, m, [](Track& t) { return cmd::TrackRedo{t.id}; });
  } else if (name == "CLEAR") {
    // The track's empty cells are made on the UI thread, which the notice asks to post the clear.
    BindTrackNotice(song, m, &PublishTrackClearNotice);
  } else {
    return false;
  }
  return true;
}

// The knobs and faders on the mapping's track (or the selected one): gain, pan, volume and the
// four sends.
void BindTrackLevel(Song* song, MidiMapping& m) {
  const std::string& name = m.Name;
  const int parent = m.ParentTrack;
  if (name == "GAIN") {
    m.setCtrlType("expression");
    BindValue(m, [song, parent](double v) {
      WithTrack(song, parent, [v](Track& t) { return cmd::TrackSetGain{t.id, 1.0f + 17.0f * ToUnit(v), 1}; });
    });
  } else if (name == "PAN") {
    m.setCtrlType("expression");
    BindValue(m, [song, parent](double v) {
      WithTrack(song, parent, [v](Track& t) { return cmd::TrackSetPan{t.id, ToUnit(v), 1}; });
    });
  } else if (name == "VOLUME") {
    m.setCtrlType("expression");
    BindValue(m, [song, parent](double v) {
      WithTrack(song, parent, [v](Track& t) { return cmd::TrackSetVolume{t.id, ToUnit(v), 1}; });
    });
  } else if (name == "SEND_A" || name == "SEND_B" || name == "SEND_C" || name == "SEND_D") {
    m.setCtrlType("expression");
    const int32_t send = name[5] - 'A';
    BindValue(m, [song, parent, send](double v) {
      std::unique_lock lock(song->structureMutex);
      Track* t = ResolveMidiActionTrack(song, parent);
      if (t == nullptr || t->is_return_track() || t->is_record_monitor()) return;
      const cmd::TrackSetFxSend payload{t->id, send, ToUnit(v), 1};
      lock.unlock();
      Post(payload);
    });
  }
}

}  // namespace

void InstallMidiMapActions() { SetMidiActionBinder(&BindMidiMappingAction); }

Track* ResolveMidiActionTrack(Song* song, int parentTrack) {
  if (song == nullptr) return nullptr;
  if (parentTrack >= 0) {
    return static_cast<size_t>(parentTrack) < song->tracks.size() ? song->tracks[static_cast<size_t>(parentTrack)]
                                                                  : nullptr;
  }
  if (song->selectedTrack != nullptr &&
      std::find(song->tracks.begin(), song->tracks.end(), song->selectedTrack) != song->tracks.end()) {
    return song->selectedTrack;
  }
  for (Track* t : song->tracks) {
    if (t != nullptr && t->selected) return t;
  }
  return nullptr;
}

int ParseSceneActionNumber(const std::string& name, const char* prefix) {
  const size_t length = std::strlen(prefix);
  if (name.compare(0, length, prefix) != 0 || name.size() <= length) return -1;
  const char* begin = name.c_str() + length;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return -1;
  return static_cast<int>(value) - 1;
}

int ResolveMidiSceneActionIndex(Song* song, const std::string& name) {
  if (name == "SCENE_PREV" || name == "SCENE_NEXT") return song->step_midi_scene_cursor(name == "SCENE_PREV" ? -1 : 1);
  int last = 0;
  int current = 0;
  {
    std::lock_guard lock(song->structureMutex);
    const Track* first = song->tracks.empty() ? nullptr : song->tracks.front();
    last = first != nullptr ? static_cast<int>(first->scenes.size()) - 1 : -1;
    current = song->currentScene;
  }
  const auto clampScene = [last](int scene) { return std::clamp(scene, 0, std::max(last, 0)); };
  if (name == "SCENE_FIRE_CURRENT" || name == "SCENE_STOP_CURRENT" || name == "SCENE_RECORD_CURRENT") {
    return clampScene(current);
  }
  if (StartsWith(name, "SCENE_FIRE_")) {
    const int scene = ParseSceneActionNumber(name, "SCENE_FIRE_");
    if (scene >= 0) song->midiSceneCursor.store(clampScene(scene), std::memory_order_release);
    return scene;
  }
  if (StartsWith(name, "SCENE_STOP_")) return ParseSceneActionNumber(name, "SCENE_STOP_");
  if (StartsWith(name, "SCENE_RECORD_")) return ParseSceneActionNumber(name, "SCENE_RECORD_");
  return -1;
}

void BindMidiMappingAction(Song& songRef, MidiMapping& m) {
  Song* song = &songRef;
  if (BindSongAction(song, m)) return;
  if (BindTrackSwitch(song, m)) return;
  BindTrackLevel(song, m);
}

}  // namespace tw
