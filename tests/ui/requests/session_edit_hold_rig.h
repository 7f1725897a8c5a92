#pragma once
// The rig of the tests that listen to the engine while the page edits the session: a playing
// session (playing_session_rig.h) of three tracks. One plays a one-second clip all along, one
// (armed, quantize mode 0) records the takes a test ends, undoes or redoes, one holds a cell to
// clear and a clip to import. Listen() runs one request and reports what it did to the sound, and
// the CPU time the core thread spent meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "midimap_model/midi_mapping.h"
#include "records/session_modes.h"
#include "session/layers/layer.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/fake_port_midi.h"
#include "ui/requests/playing_session_rig.h"

namespace tw::test {

class SessionEditHoldRig : public PlayingSessionRig {
 protected:
  static constexpr int kPlayingTrack = 0;  // plays the clip all along
  static constexpr int kTakeTrack = 1;     // records the takes that the tests end, undo and redo
  static constexpr int kSpareTrack = 2;    // holds the cell that is cleared and the imported clip

  // One request of the table and the condition that says the core has carried it out.
  struct Step {
    std::string name;
    std::function<void()> request;
    std::function<bool()> done = [] { return true; };
  };

  // What one request did to the sound.
  struct Heard {
    double holdMs = 0.0;
    ZeroRuns zeros;
    uint64_t underruns = 0;
    // Frames the listener heard while the engine's callback did not run: the stream was stopped.
    int64_t stoppedFrames = 0;
    bool serverLate = false;  // the JACK server ran late in the window
    bool done = false;
    // From the request to the end of the window: its length and the CPU time the core thread
    // spent in it (rendering, and whatever the request made it do).
    double windowMs = 0.0;
    double coreCpuMs = 0.0;
  };

  void BuildSession() override {
    AddTrack(kPlayingTrack);
    // The take track is made in its own mode, so that its cells hold that mode's pool of slots
    // and a take's start finds its slot there rather than growing the pool on the core thread.
    Track* take = AddTrack(kTakeTrack, QuantizeMode::kImmediate);
    AddTrack(kSpareTrack);
    ASSERT_FALSE(HasFailure()) << "a track could not be added";
    take->set_armed(true);
    playingClipId_ = AddClip(kPlayingTrack, 0, true);
    AddClip(kSpareTrack, 1, false);
  }

  int SceneCount() {
    std::lock_guard lock(song_->structureMutex);
    return song_->sceneCount;
  }
  size_t TrackCount() {
    std::lock_guard lock(song_->structureMutex);
    return song_->tracks.size();
  }
  // The used layers of a cell, and how many of them record.
  int UsedLayers(int trackId, int scene, int* recording = nullptr) {
    std::lock_guard lock(song_->structureMutex);
    Scene* cell = song_->get_scene(trackId, scene);
    int used = 0;
    if (recording) *recording = 0;
    for (const Layer* l : cell ? cell->layers : std::vector<Layer*>{}) {
      if (!l || l->slotFree) continue;
      ++used;
      if (recording && l->recording) ++*recording;
    }
    return used;
  }
  bool HasMapping(int parent, const std::string& name) {
    MidiMappingLock lock(*song_);
    return song_->find_midi_mapping(parent, name) != nullptr;
  }

  // Every "midiMap:" request of the page, in an order in which each one finds what it edits (the
  // mappings it adds, moves and deletes, a MIDI learn armed, completed and cancelled), ending with
  // the export and import of `mapFile` and the clears. Each step's condition says the change is in.
  std::vector<Step> MidiMapSteps(const std::string& mapFile) {
    return {
      {"midiMap:getAll", [=, this] { Send({{"type", "midiMap:getAll"}}); }},
      {"midiMap:getGlobal", [=, this] { Send({{"type", "midiMap:getGlobal"}}); }},
      {"midiMap:add",
       [=, this] {
         Send({{"type", "midiMap:add"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"note", 60},
               {"channel", 0}, {"messageKind", "cc"}, {"gesture", "single"}});
       },
       [=, this] { return HasMapping(-1, "PLAY_SONG"); }},
      {"midiMap:updateGesture",
       [=, this] {
         Send({{"type", "midiMap:updateGesture"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"},
               {"gesture", "double"}});
       }},
      {"midiMap:updateGlobal", [=, this] { Send({{"type", "midiMap:updateGlobal"}, {"controlName", "PLAY_SONG"}, {"note", 61}}); }},
      {"midiMap:updateCcValues",
       [=, this] {
         Send({{"type", "midiMap:updateCcValues"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"press", 100},
               {"release", 0}});
       }},
      {"midiMap:learnCcButton",
       [=, this] { Send({{"type", "midiMap:learnCcButton"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}}); }},
      {"midiMap:cancelCapture (cc)", [=, this] { Send({{"type", "midiMap:cancelCapture"}}); }},
      {"midiMap:add (track)",
       [=, this] {
         Send({{"type", "midiMap:add"}, {"parentTrackIndex", 0}, {"controlName", "MUTE"}, {"note", 5}, {"channel", 0}});
       },
       [=, this] { return HasMapping(0, "MUTE"); }},
      {"midiMap:updateTrack",
       [=, this] {
         Send({{"type", "midiMap:updateTrack"}, {"parentTrackIndex", 0}, {"controlName", "MUTE"},
               {"visibleTrackNumber", 2}});
       },
       [=, this] { return HasMapping(1, "MUTE"); }},
      {"midiMap:update",
       [=, this] { Send({{"type", "midiMap:update"}, {"parentTrackIndex", 1}, {"controlName", "MUTE"}, {"note", 6}}); }},
      {"midiMap:updateInput",
       [=, this] {
         Send({{"type", "midiMap:updateInput"}, {"parentTrackIndex", 1}, {"controlName", "MUTE"}, {"ctrlType", "toggle"},
               {"messageKind", "cc"}});
       }},
      {"midiMap:capture", [=, this] { Send({{"type", "midiMap:capture"}, {"scope", "global"}, {"controlName", "STOP_SONG"}}); },
       [=, this] { return song_->learnActive.load(); }},
      {"learn completion", [=, this] { midi_.queueInput(0, {test::MidiIn(0xB2, 20, 127)}); },
       [=, this] { return HasMapping(-1, "STOP_SONG"); }},
      {"midiMap:capture (again)",
       [=, this] { Send({{"type", "midiMap:capture"}, {"scope", "global"}, {"controlName", "TAP_TEMPO"}}); },
       [=, this] { return song_->learnActive.load(); }},
      {"midiMap:cancelCapture", [=, this] { Send({{"type", "midiMap:cancelCapture"}}); },
       [=, this] { return !song_->learnActive.load(); }},
      {"midiMap:delete",
       [=, this] { Send({{"type", "midiMap:delete"}, {"parentTrackIndex", 1}, {"controlName", "MUTE"}}); },
       [=, this] { return !HasMapping(1, "MUTE"); }},
      {"midiMap:exportAll",
       [=, this] {
         dialogs_.answers.push_back(mapFile);
         Send({{"type", "midiMap:exportAll"}});
       },
       [=, this] { return std::filesystem::exists(mapFile); }},
      {"midiMap:exportGlobal",
       [=, this] {
         dialogs_.answers.push_back(mapFile);
         Send({{"type", "midiMap:exportGlobal"}});
       },
       [=, this] { return dialogs_.answers.empty(); }},
      {"midiMap:importAll",
       [=, this] {
         dialogs_.answers.push_back(mapFile);
         Send({{"type", "midiMap:importAll"}});
       },
       [=, this] { return dialogs_.answers.empty(); }},
      {"midiMap:importGlobal",
       [=, this] {
         dialogs_.answers.push_back(mapFile);
         Send({{"type", "midiMap:importGlobal"}});
       },
       [=, this] { return dialogs_.answers.empty(); }},
      {"midiMap:clearGlobal", [=, this] { Send({{"type", "midiMap:clearGlobal"}}); },
       [=, this] { return !HasMapping(-1, "PLAY_SONG"); }},
      {"midiMap:clearAll", [=, this] { Send({{"type", "midiMap:clearAll"}}); }},
    };
  }

  // Runs the step and listens to what it did; the window lasts until the core carried it out
  // and the output of that moment has reached the listener.
  Heard Listen(const Step& step) {
    // Counted from before the quiet lead-in: the silence of an underrun or a late server cycle in
    // it can still be on its way to the listener when the window opens.
    const uint64_t underruns = server_->underrunCount.load();
    const int xruns = capture_.xruns();
    Idle(200);
    Heard heard;
    const size_t firstFrame = capture_.frames();
    const uint64_t firstPlayed = server_->streamFramePosition.load();
    const uint64_t heldBefore = server_->engineHeldNs.load();
    const Clock::time_point requested = Clock::now();
    const double cpuBefore = CoreCpuMs();
    step.request();
    heard.done = IdleUntil(step.done);
    Idle(400);
    heard.coreCpuMs = CoreCpuMs() - cpuBefore;
    heard.windowMs = std::chrono::duration<double, std::milli>(Clock::now() - requested).count();
    const size_t lastFrame = capture_.frames();
    const uint64_t lastPlayed = server_->streamFramePosition.load();
    heard.holdMs = static_cast<double>(server_->engineHeldNs.load() - heldBefore) / 1e6;
    heard.zeros = FindZeroRuns(capture_.channel(0), capture_.channel(1), firstFrame, lastFrame);
    heard.underruns = server_->underrunCount.load() - underruns;
    heard.stoppedFrames = static_cast<int64_t>(lastFrame - firstFrame) - static_cast<int64_t>(lastPlayed - firstPlayed);
    heard.serverLate = capture_.xruns() != xruns;
    return heard;
  }

  int playingClipId_ = -1;
};

}  // namespace tw::test
