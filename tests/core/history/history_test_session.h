#pragma once
// Material for history tests on the core loop rig: audio and MIDI layers in cells, and short
// ways to reach the rig's history and apply records the way undo does.
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/history/session_history.h"
#include "core/history/session_history_apply.h"
#include "core/commands/warp_state_commands.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"

namespace tw::test {

inline Track* TrackAt(CoreLoopRig& rig, int index) { return rig.song().tracks[static_cast<size_t>(index)]; }

inline Scene* CellAt(CoreLoopRig& rig, int track, int scene) {
  return TrackAt(rig, track)->scenes[static_cast<size_t>(scene)];
}

// A layer playing a new pool clip of `frames` stereo frames.
inline Layer* AddAudioLayer(CoreLoopRig& rig, int track, int scene, int frames = 4410) {
  Song& song = rig.song();
  std::lock_guard lock(song.structureMutex);
  AudioClip* clip = song.create_AudioClip(std::vector<float>(static_cast<size_t>(frames) * 2, 0.25f), 2, frames, 44100, -1);
  Layer* layer = CellAt(rig, track, scene)->add_layer_from_pool(clip->id);
  layer->OriginalBars = 1.0;
  layer->PlaybackBars.store(1.0);
  return layer;
}

// A layer holding a MIDI clip with one note.
inline Layer* AddMidiLayer(CoreLoopRig& rig, int track, int scene, uint32_t length = 88200) {
  Song& song = rig.song();
  std::lock_guard lock(song.structureMutex);
  Layer* layer = CellAt(rig, track, scene)->add_layer();
  auto* clip = new MidiClip();
  std::vector<MidiEvent> events = {{0x90, 60, 100, 0}, {0x80, 60, 0, 1000}};
  MidiClip::set_events(clip, events, length);
  layer->set_midi_clip(clip);
  layer->playing = true;
  return layer;
}

// Gives a session built from the helpers above the master clip that adding its material
// through the commands would have given it.
inline void SettleMasterClip(CoreLoopRig& rig) { MaterialEditMasterClipRepair(rig.core(), "test-setup"); }

inline SessionHistory& History(CoreLoopRig& rig) { return rig.loop().history(); }

// Applies `record` as undo does and returns the opposite; `applied` tells whether it applied.
inline SessionHistoryAction ApplyRecord(CoreLoopRig& rig, SessionHistoryAction& record, bool& applied) {
  SessionHistoryAction opposite;
  applied = applySessionHistoryAction(rig.core(), record, opposite);
  return opposite;
}

template <class T>
int CountEvents(const std::vector<UiEvent>& events) {
  int n = 0;
  for (const UiEvent& e : events) n += e.getIf<T>() != nullptr ? 1 : 0;
  return n;
}

// The lines of two fingerprints that differ (a longest-common-subsequence line diff), for a
// readable failure.
inline std::string FingerprintDiff(const std::string& expected, const std::string& actual) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  };
  const std::vector<std::string> a = lines(expected);
  const std::vector<std::string> b = lines(actual);
  std::vector<std::vector<int>> common(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::string diff;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
    } else if (j < b.size() && (i == a.size() || common[i][j + 1] >= common[i + 1][j])) {
      diff += "\n+ " + b[j++];
    } else {
      diff += "\n- " + a[i++];
    }
  }
  return diff;
}

#define EXPECT_SAME_SESSION(expected, actual) \
  EXPECT_TRUE((expected) == (actual)) << FingerprintDiff((expected), (actual))

// Undoes step by step down to depth 0, expecting at each depth the session noted for it, then
// redoes step by step back up. `post` sends one command and runs the loop.
inline void ExpectUndoAndRedoThroughDepths(CoreLoopRig& rig, const std::vector<std::string>& atDepth,
                                           const std::function<void(CoreCommand)>& post) {
  for (size_t depth = atDepth.size() - 1; depth > 0; --depth) {
    post(CoreCommand(cmd::SessionUndo{}));
    EXPECT_SAME_SESSION(atDepth[depth - 1], rig.fingerprint()) << "undone to depth " << depth - 1;
  }
  for (size_t depth = 1; depth < atDepth.size(); ++depth) {
    post(CoreCommand(cmd::SessionRedo{}));
    EXPECT_SAME_SESSION(atDepth[depth], rig.fingerprint()) << "redone to depth " << depth;
  }
}

}  // namespace tw::test
