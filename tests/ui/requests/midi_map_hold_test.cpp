// The engine hold of the "midiMap:" requests in a session of 512 mappings: an edit holds the
// engine once, and only to swap in what it made ready while blocks rendered, so that nothing is
// allocated while the engine is held, however many mappings there are; a read of the list or an
// export does not hold it at all. Counted on the requests' own thread between the start of each
// hold and its release.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "engine/scoped_audio_engine_pause.h"
#include "midimap/midi_map_actions.h"
#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_rules.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "support/allocation_count.h"
#include "support/fake_file_dialog_service.h"
#include "support/fake_web_view.h"
#include "support/scoped_env.h"
#include "support/test_files.h"
#include "ui/host/web_message.h"
#include "ui/requests/midi_map_requests.h"

namespace tw {
namespace {

using json = nlohmann::json;

constexpr int kHoldTracks = 4;
constexpr int kHoldMappings = 512;

class MidiMapHoldTest : public ::testing::Test, private AudioServer::HoldPreparer {
 protected:
  void SetUp() override {
    ResetPreferencesForTesting();
    CreateUiBuses();
    InstallMidiMapActions();
    song_ = std::make_unique<Song>();
    song_->set_scene_count(2);
    for (int id = 0; id < kHoldTracks; ++id) song_->add_track(id, 0, 0, false);
    {
      // Legacy note mappings of their own names on channels 1 to 15, a quarter of them global.
      MidiMappingLock lock(*song_);
      for (int i = 0; i < kHoldMappings; ++i) {
        auto* m = new MidiMapping();
        m->ParentTrack = i % 4 == 0 ? -1 : i % kHoldTracks;
        m->CtrlType = "momentary";
        m->Note = i % 128;
        m->Channel = 1 + (i / 128) % 15;
        m->status = MidiStatusForMessageKind("note", m->Channel);
        song_->update_midi_control_name(m, "SCENE_FIRE_" + std::to_string(i + 1));
        song_->midiMappings.push_back(m);
      }
      song_->midi_mappings_changed();
    }
    PublishRuntimeContext({song_.get(), nullptr, nullptr, true, false});
    session_ = AdvanceMainShellSessionGeneration();
    AudioServer::SetHoldPreparerForThisThread(this);
  }

  void TearDown() override {
    AudioServer::SetHoldPreparerForThisThread(nullptr);
    tCountAllocations = false;
    ClearRuntimeContext();
    DrainCoreCommandQueue(false);
    DestroyUiBuses();
  }

  // AudioServer::HoldPreparer: allocations are counted from the start of a hold to its release.
  void beforeHold() override { tCountAllocations = true; }
  void afterRelease() override { tCountAllocations = false; }

  void send(const json& request) {
    ExecuteMidiMapWebRequest(view_, nullptr, request.at("type").get<std::string>(), request);
  }
  void fileRequest(const std::string& op) {
    dialogs_.answers.push_back(file_.string());
    const uint64_t project = song_->projectSessionGeneration.load();
    if (op == "midiMap:exportAll") {
      ExecuteMidiMapExportDialog(view_.get(), op, "Export", "map.json", false, session_, song_.get(), project);
    } else {
      ExecuteMidiMapImportDialog(view_.get(), op, "Import", op == "midiMap:importGlobal",
                                 op == "midiMap:importGlobal", session_, song_.get(), project);
    }
  }

  test::ScopedTempDir dir_;
  test::ScopedEnv appData_{"LOCALAPPDATA", (dir_.path() / "appdata").string()};
  std::filesystem::path file_ = dir_.path() / "map.json";
  test::FakeFileDialogService dialogs_;
  std::unique_ptr<Song> song_;
  std::shared_ptr<test::FakeWebView> view_ = std::make_shared<test::FakeWebView>();
  uint64_t session_ = 0;
};

TEST_F(MidiMapHoldTest, AnEditHoldsTheEngineOnceToSwapWhatItPreparedAndAReadNotAtAll) {
  AudioServer& engine = *AudioServer::instance();
  // The counting is live: what a hold allocates is counted.
  gCountedAllocations.store(0);
  {
    ScopedAudioEnginePause pause;
    auto probe = std::make_unique<std::string>(64, 'x');
  }
  ASSERT_GT(gCountedAllocations.load(), 0) << "allocations inside a hold are not counted";

  struct Row {
    const char* name;
    json request;  // a page request, or {"file": type} for a mapping file request
    uint64_t holds;
    const char* answer;  // the message type that answers it
  };
  const Row rows[] = {
      {"add", {{"type", "midiMap:add"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"note", 60},
               {"channel", 0}, {"messageKind", "cc"}, {"gesture", "single"}}, 1, "ack"},
      {"add (track)", {{"type", "midiMap:add"}, {"parentTrackIndex", 0}, {"controlName", "MUTE"}, {"note", 5},
                       {"channel", 0}}, 1, "ack"},
      {"updateGlobal", {{"type", "midiMap:updateGlobal"}, {"controlName", "PLAY_SONG"}, {"note", 61}}, 1, "ack"},
      {"updateGesture", {{"type", "midiMap:updateGesture"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"},
                         {"gesture", "double"}}, 1, "ack"},
      {"updateCcValues", {{"type", "midiMap:updateCcValues"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"},
                          {"press", 100}, {"release", 0}}, 1, "ack"},
      {"update", {{"type", "midiMap:update"}, {"parentTrackIndex", 0}, {"controlName", "MUTE"}, {"note", 6}}, 1, "ack"},
      {"updateInput", {{"type", "midiMap:updateInput"}, {"parentTrackIndex", 0}, {"controlName", "MUTE"},
                       {"ctrlType", "toggle"}, {"messageKind", "cc"}}, 1, "ack"},
      {"updateTrack", {{"type", "midiMap:updateTrack"}, {"parentTrackIndex", 0}, {"controlName", "MUTE"},
                       {"visibleTrackNumber", 2}}, 1, "ack"},
      {"delete", {{"type", "midiMap:delete"}, {"parentTrackIndex", 1}, {"controlName", "MUTE"}}, 1, "ack"},
      {"getAll", {{"type", "midiMap:getAll"}}, 0, "midiMapAllList"},
      {"getGlobal", {{"type", "midiMap:getGlobal"}}, 0, "midiMapGlobalList"},
      {"exportAll", {{"file", "midiMap:exportAll"}}, 0, "ack"},
      {"importAll", {{"file", "midiMap:importAll"}}, 1, "ack"},
      {"importGlobal", {{"file", "midiMap:importGlobal"}}, 1, "ack"},
      {"clearGlobal", {{"type", "midiMap:clearGlobal"}}, 1, "ack"},
      {"clearAll", {{"type", "midiMap:clearAll"}}, 1, "ack"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    view_->posted.clear();
    gCountedAllocations.store(0);
    const uint64_t holdsBefore = engine.engineHoldCount.load();
    if (row.request.contains("file")) {
      fileRequest(row.request["file"].get<std::string>());
    } else {
      send(row.request);
    }
    const std::vector<json> answers = view_->MessagesOfType(row.answer);
    ASSERT_EQ(answers.size(), 1u) << view_->posted.size() << " messages";
    if (std::string(row.answer) == "ack") {
      EXPECT_EQ(answers[0].value("ok", false), true) << answers[0].dump();
    }
    EXPECT_EQ(engine.engineHoldCount.load() - holdsBefore, row.holds);
    EXPECT_EQ(gCountedAllocations.load(), 0) << "allocations while the engine was held";
  }
  EXPECT_TRUE(song_->midiMappings.empty());
}

}  // namespace
}  // namespace tw
