// The recorded takes list, the MIDI-map replies and lists, and the project signals.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "midimap_model/midi_mapping.h"
#include "platform/user_folders.h"
#include "support/scoped_env.h"
#include "session/media/audio_clip.h"
#include "ui/requests/midi_map_replies.h"
#include "ui/publish/project_signals.h"
#include "ui/publish/rm_takes_list.h"
#include "ui/ui_publish_rig.h"

namespace tw {
namespace {

using test::UiPublishRig;

// Makes a 48 kHz clip of constant samples, channels times frames of them: 2 channels of 1000
// frames need 2000 floats, and 0 frames give a clip without audio. The Song's lock is held just
// for the creation, so callers must not hold it already. The returned pointer is not the caller's
// to delete.
AudioClip* AddClip(Song& song, int id, int channels, int frames) {
  std::vector<float> samples(static_cast<size_t>(channels * frames), 0.25f);
  std::lock_guard lock(song.structureMutex);
  return song.create_AudioClip(std::move(samples), channels, frames, 48000, id);
}

TEST(RmTakesListTest, ListsKnownClipsInOrderWithPeaksAndFileState) {
  test::ScopedTempDir runtime;
  // The variable is set before the rig is built and before the private folder is asked for, so
  // both see the same temporary place.
  test::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.path().string());
  UiPublishRig rig;
  // Only a file of the private takes folder is on disk for the list.
  const std::filesystem::path folder = platform::GetPrivateTempFolder() / "RmTakes";
  std::filesystem::create_directories(folder);
  const std::filesystem::path kept = folder / "take5.wav";
  std::ofstream(kept) << "x";
  test::ScopedTempDir elsewhere;
  const std::filesystem::path outside = elsewhere.path() / "take11.wav";
  // This file does exist, but outside the takes folder, so its clip must still be reported as
  // having no file on disk.
  std::ofstream(outside) << "x";
  AddClip(rig.song(), 11, 1, 10)->set_file_path(outside.string().c_str());
  AudioClip* stereo = AddClip(rig.song(), 5, 2, 1000);
  stereo->set_file_path(kept.string().c_str());
  AudioClip* mono = AddClip(rig.song(), 7, 1, 300);
  // The opposite case: the right folder, but no file of that name.
  mono->set_file_path((folder / "deleted.wav").string().c_str());
  // A clip with no frames and no path still has to appear in the list.
  AddClip(rig.song(), 9, 1, 0);

  // The order is that of the requested ids, not of creation, which began with 11. Id 99 has no
  // clip and is skipped without leaving a gap, so five ids give four takes and clip 11 lands at
  // position 3.
  SendRmTakesList(&rig.view, &rig.song(), {5, 99, 7, 9, 11}, "t1");
  const nlohmann::json list = rig.sent("rmTakesList").at(0);
  EXPECT_EQ(list["trackId"], "t1");
  const nlohmann::json& takes = list["takes"];
  ASSERT_EQ(takes.size(), 4u);
  EXPECT_EQ(takes[3]["hasFileOnDisk"], false);
  EXPECT_EQ(takes[0]["clipId"], 5);
  EXPECT_EQ(takes[0]["hasFileOnDisk"], true);
  EXPECT_EQ(takes[0]["sourceFileName"], "take5.wav");
  // The 1000 frames are reduced to 512 peaks for each channel.
  EXPECT_EQ(takes[0]["peaksL"].size(), 512u);
  EXPECT_EQ(takes[0]["peaksR"].size(), 512u);
  EXPECT_EQ(takes[1]["clipId"], 7);
  EXPECT_EQ(takes[1]["hasFileOnDisk"], false);
  // A mono clip leaves the right-hand key out instead of sending an empty array.
  EXPECT_FALSE(takes[1].contains("peaksR"));
  EXPECT_EQ(takes[2]["totalFrames"], 0u);
  EXPECT_TRUE(takes[2]["peaksL"].empty());
  // Building the list must leave no pin behind on a clip it has read.
  EXPECT_FALSE(stereo->is_pinned());

  rig.view.Clear();
  // A missing song or a missing view ends the call quietly: not even an empty list is posted.
  SendRmTakesList(&rig.view, nullptr, {5}, "t1");
  SendRmTakesList(nullptr, &rig.song(), {5}, "t1");
  EXPECT_TRUE(rig.view.posted.empty());
}

TEST(MidiMapRepliesTest, RepliesCarryTheGenerationAndTheirOkRule) {
  UiPublishRig rig;
  rig.song().projectSessionGeneration.store(23);
  // Without a generation of its own the reply takes the open project's, 23. The body's ok of false
  // is overruled, since this function always answers true.
  SendMidiMapOkReply(&rig.view, "midiMap:add", {{"ok", false}, {"controlName", "PLAY"}}, std::nullopt);
  // Here a given generation, 5, wins over the project's 23, and the ok already in the body is kept
  // although an error is added.
  SendMidiMapErrorReply(&rig.view, "midiMap:delete", "notFound", {{"ok", true}}, 5);
  const auto acks = rig.sent("ack");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["ok"], true);
  EXPECT_EQ(acks[0]["projectSessionGeneration"], 23);
  EXPECT_EQ(acks[0]["controlName"], "PLAY");
  EXPECT_EQ(acks[1]["ok"], true);
  EXPECT_EQ(acks[1]["error"], "notFound");
  EXPECT_EQ(acks[1]["projectSessionGeneration"], 5);
}

TEST(MidiMapRepliesTest, GlobalListLeavesOutTrackMappings) {
  UiPublishRig rig;
  // A parent index of -1 makes the mapping global, while 0 ties it to the first track. That index
  // is what the global list filters by.
  ASSERT_TRUE(rig.song().add_midi_mapping(-1, "PLAY", "momentary", "note", 60, 1));
  ASSERT_TRUE(rig.song().add_midi_mapping(0, "MUTE", "toggle", "cc", 20, 1));
  SendMidiMapListToWebView(&rig.view, "midiMapGlobalList", &rig.song(), true, false, false);
  SendMidiMapListToWebView(&rig.view, "midiMapAllList", &rig.song(), false, true, true);
  const nlohmann::json global = rig.sent("midiMapGlobalList").at(0);
  ASSERT_EQ(global["entries"].size(), 1u);
  EXPECT_EQ(global["entries"][0]["controlName"], "PLAY");
  // The short form of the list leaves ctrlType out of its entries.
  EXPECT_FALSE(global["entries"][0].contains("ctrlType"));
  const nlohmann::json all = rig.sent("midiMapAllList").at(0);
  ASSERT_EQ(all["entries"].size(), 2u);
  EXPECT_EQ(all["entries"][1]["parentTrackIndex"], 0);
  EXPECT_EQ(all["midiMappingGeneration"], rig.song().midiMappingGeneration.load());
  rig.song().clear_midi_mappings(false);
  // The earlier list has to go first, because at(0) below would otherwise return the message from
  // before the clearing.
  rig.view.Clear();
  SendMidiMapListToWebView(&rig.view, "midiMapAllList", &rig.song(), false, true, true);
  // An empty list is still sent, as an array, so the page can drop the entries it shows.
  EXPECT_EQ(rig.sent("midiMapAllList").at(0)["entries"], nlohmann::json::array());
}

TEST(ProjectSignalsTest, OverlayLoadedAndSavedFollowTheirRules) {
  UiPublishRig rig;
  SendProjectOperationToWebView(&rig.view, "save", "Save cancelled", 0.0, false, true);
  SendProjectOperationToWebView(&rig.view, "save", "Saving project\xe2\x80\xa6", 0.15, true, false);
  const auto overlay = rig.sent("projectOperation");
  EXPECT_EQ(overlay[0]["cancelled"], true);
  // The key is sent only when the operation was cancelled; false is expressed by leaving it out.
  EXPECT_FALSE(overlay[1].contains("cancelled"));

  SendProjectLoad(&rig.view, "/songs/\xc3\xa9t\xc3\xa9.twp");
  EXPECT_EQ(rig.view.Types().back(), "projectLoaded");
  // The path holds UTF-8 letters outside ASCII and must arrive byte for byte.
  EXPECT_EQ(rig.sent("ack").at(0)["filepath"], "/songs/\xc3\xa9t\xc3\xa9.twp");
  EXPECT_FALSE(rig.sent("ack").at(0).contains("_hostBridgeRequestId"));

  rig.view.Clear();
  // This call takes no view and posts to the registered main shell. The session with fullReset has
  // to come first and projectLoaded last, so the page has its new state before it hears that
  // loading is over.
  SendProjectLoaded("/songs/a.twp");
  EXPECT_EQ(rig.view.Types().front(), "sessionInit");
  EXPECT_EQ(rig.view.Message(0)["fullReset"], true);
  EXPECT_EQ(rig.view.Types().back(), "projectLoaded");

  // With no main shell registered nothing is posted, even though the rig's view still exists.
  SetMainShellWebView(nullptr);
  rig.view.Clear();
  SendProjectLoaded("/songs/a.twp");
  EXPECT_TRUE(rig.view.posted.empty());
}

}  // namespace
}  // namespace tw
