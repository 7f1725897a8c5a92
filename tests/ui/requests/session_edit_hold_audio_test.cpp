// Session edits from the page while a clip plays, heard end to end (the rig of
// session_edit_hold_rig.h). One request at a time: scene and track structure, a cell clear, the
// undo and redo of a recorded take, a clip import, every "midiMap:" request and a MIDI learn that
// completes.
//
// The test prints, per request, how long it held the engine (all its holds together, as the
// engine counts them), the runs of zeros, the frames heard while the engine's callback did not
// run and the underruns, and asks that a hold shorter than the output's lead leaves no run of
// zeros, that no run outlasts its hold by more than one block, and that the stream never stops.
// A request whose window saw the JACK server run late, or an underrun (a hold's silence never
// counts as one, so the core thread was late on its own: a busy machine keeps it off the CPU now
// and then), is printed but not judged: either drops output whatever the hold does.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/loop/render_pacer.h"
#include "ui/requests/file_requests_fixture.h"
#include "ui/requests/session_edit_hold_rig.h"

namespace tw {
namespace {

class SessionEditHoldTest : public test::SessionEditHoldRig {};

TEST_F(SessionEditHoldTest, AnEditHeldShorterThanTheLeadLeavesNoGapAndNoGapOutlastsItsHold) {
  LeadInputs quiet;
  quiet.framesPerBuffer = kBlock;
  quiet.playing = true;
  const double leadFrames = static_cast<double>(ComputeTargetLead(quiet)) * kBlock;
  const std::string wav = test::ReadFile(test::WriteTestWav(dir_.path() / "loop.wav"));
  const std::string mapFile = (dir_.path() / "map.json").string();

  // The take the undo and redo steps move: recorded into the take track's first cell.
  Idle(500);
  Send({{"type", "recordCell"}, {"trackId", kTakeTrack}, {"sceneId", "sc1"}});
  ASSERT_TRUE(IdleUntil([&] {
    int recording = 0;
    UsedLayers(kTakeTrack, 0, &recording);
    return recording == 1;
  })) << "the take did not start";
  Idle(500);
  Send({{"type", "stopTrack"}, {"trackId", kTakeTrack}});
  ASSERT_TRUE(IdleUntil([&] {
    int recording = 0;
    return UsedLayers(kTakeTrack, 0, &recording) == 1 && recording == 0;
  })) << "the take did not end";
  Idle(300);

  std::vector<Step> steps = {
      {"sessionUndo (take)", [&] { Send({{"type", "sessionUndo"}}); }, [&] { return UsedLayers(kTakeTrack, 0) == 0; }},
      {"sessionRedo (take)", [&] { Send({{"type", "sessionRedo"}}); }, [&] { return UsedLayers(kTakeTrack, 0) == 1; }},
      {"addScene", [&] { Send({{"type", "addScene"}}); }, [&] { return SceneCount() == 5; }},
      {"addTrack", [&] { Send({{"type", "addTrack"}}); }, [&] { return TrackCount() == 4; }},
      {"deleteScene", [&] { Send({{"type", "deleteScene"}, {"sceneIndex", 4}}); }, [&] { return SceneCount() == 4; }},
      {"cellClear", [&] { Send({{"type", "cellClear"}, {"trackId", kSpareTrack}, {"sceneId", "sc2"}}); },
       [&] { return UsedLayers(kSpareTrack, 1) == 0; }},
      {"addAudioClipFromDrop",
       [&] {
         Send({{"type", "addAudioClipFromDrop"}, {"trackId", kSpareTrack}, {"sceneId", "sc3"}, {"fileName", "loop.wav"},
               {"dataUrl", "data:audio/wav;base64," + test::Base64(wav)}, {"where", "grid"}});
       },
       [&] { return UsedLayers(kSpareTrack, 2) == 1; }},
      {"clipsPool:addToCell",
       [&] {
         Send({{"type", "clipsPool:addToCell"}, {"clipId", playingClipId_}, {"targetTrackId", std::to_string(kSpareTrack)},
               {"targetSceneId", "sc4"}, {"sessionGeneration", song_->projectSessionGeneration.load()}});
       },
       [&] { return UsedLayers(kSpareTrack, 3) == 1; }},
  };
  for (Step& step : MidiMapSteps(mapFile)) steps.push_back(std::move(step));

  std::printf("[ HOLD     ] lead %.0f frames (%.2f ms) at %d Hz, %d-frame blocks\n", leadFrames,
              leadFrames * 1000.0 / rate_, rate_, kBlock);
  std::printf("[ HOLD     ] %-26s %8s %6s %14s %8s %9s\n", "request", "hold ms", "zeros", "longest (blk)", "stopped",
              "underruns");
  for (const Step& step : steps) {
    const Heard heard = Listen(step);
    const double holdFrames = heard.holdMs * rate_ / 1000.0;
    std::string excuse;
    if (heard.serverLate) excuse = "  (server late: not judged)";
    if (heard.underruns > 0) excuse = "  (underrun: the core was late; not judged)";
    std::printf("[ HOLD     ] %-26s %8.2f %6zu %7zu (%4.1f) %8lld %9llu%s\n", step.name.c_str(), heard.holdMs,
                heard.zeros.count, heard.zeros.longest, static_cast<double>(heard.zeros.longest) / kBlock,
                static_cast<long long>(heard.stoppedFrames), static_cast<unsigned long long>(heard.underruns),
                excuse.c_str());
    EXPECT_TRUE(heard.done) << step.name << " was not carried out";
    if (!excuse.empty()) continue;
    // The stream plays on through every edit: the engine's callback ran in every cycle the
    // listener heard (up to the one in progress when either count was read).
    EXPECT_LE(heard.stoppedFrames, kBlock) << step.name << " stopped the stream";
    if (holdFrames < leadFrames) {
      EXPECT_EQ(heard.zeros.count, 0u) << step.name << ": a hold of " << heard.holdMs << " ms left a gap";
    }
    EXPECT_LE(static_cast<double>(heard.zeros.longest), holdFrames + kBlock)
        << step.name << ": a gap of " << heard.zeros.longest << " frames after a hold of " << heard.holdMs << " ms";
  }
}

}  // namespace
}  // namespace tw
