// How long each "midiMap:" request of the page holds the engine, at 32 and at 1024 mappings: the
// request runs through its handler as the page sends it, and the time the engine was held while it
// ran is read from the engine's own count. Reported per request: the median and the worst hold
// in microseconds (the counters hold_median_us and hold_worst_us) beside the request's whole time.
// A request that the bench sends in two forms alternates them (a note, then another), so that every
// send changes something; one that must be undone before it can run again is undone untimed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_counting_web_view.h"
#include "bench_temp_folder.h"
#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "midimap/midi_map_actions.h"
#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_rules.h"
#include "platform/file_dialog_service.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "ui/host/web_message.h"
#include "ui/requests/midi_map_requests.h"

namespace {

using nlohmann::json;

constexpr int kTracks = 16;

// Answers every dialog with one path.
class OnePathDialogs final : public tw::platform::IFileDialogService {
 public:
  std::optional<std::string> Show(const tw::platform::FileDialogRequest&) override { return path; }
  std::string path;
};

// A published song of 16 tracks and `count` mappings: the global "PLAY_SONG" on controller 60 of
// channel 0 with the gesture "single", the track mapping "MUTE" on note 5 of channel 0 of the
// first track, and legacy note mappings of their own names on channels 1 to 15 (every fourth
// global), as a large controller setup has them.
class MappingSession {
 public:
  explicit MappingSession(int count) {
    static const std::filesystem::path folder = [] {
      const std::filesystem::path f = tw::bench::ProgramTempFolder("tw-bench-midimap-hold");
      ::setenv("LOCALAPPDATA", f.c_str(), 1);
      ::unsetenv("XDG_RUNTIME_DIR");
      tw::InstallMidiMapActions();
      return f;
    }();
    dialogs_.path = (folder / "map.json").string();
    tw::platform::SetFileDialogServiceForTesting(&dialogs_);
    tw::ResetPreferencesForTesting();
    tw::CreateUiBuses();
    song_ = std::make_unique<tw::Song>();
    song_->set_scene_count(4);
    for (int id = 0; id < kTracks; ++id) song_->add_track(id, 0, 0, false);
    {
      tw::MidiMappingLock lock(*song_);
      for (int i = 0; i < count - 2; ++i) {
        auto* m = new tw::MidiMapping();
        m->ParentTrack = i % 4 == 0 ? -1 : i % kTracks;
        m->CtrlType = "momentary";
        m->MsgType = "std";
        m->Note = i % 128;
        m->Channel = 1 + (i / 128) % 15;
        m->status = tw::MidiStatusForMessageKind("note", m->Channel);
        song_->update_midi_control_name(m, "SCENE_FIRE_" + std::to_string(i + 1));
        song_->midiMappings.push_back(m);
      }
      song_->midi_mappings_changed();
    }
    tw::PublishRuntimeContext({song_.get(), nullptr, nullptr, true, false});
    session_ = tw::AdvanceMainShellSessionGeneration();
    send("midiMap:add", {{"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"note", 60}, {"channel", 0},
                         {"messageKind", "cc"}, {"gesture", "single"}});
    send("midiMap:add", {{"parentTrackIndex", 0}, {"controlName", "MUTE"}, {"note", 5}, {"channel", 0}});
    tw::ExecuteMidiMapExportDialog(view_.get(), "midiMap:exportAll", "Export", "map.json", false, session_,
                                   song_.get(), song_->projectSessionGeneration.load());
  }
  ~MappingSession() {
    tw::ClearRuntimeContext();
    tw::DestroyUiBuses();
    tw::platform::SetFileDialogServiceForTesting(nullptr);
  }

  void send(const std::string& type, json members) {
    members["type"] = type;
    tw::ExecuteMidiMapWebRequest(view_, nullptr, type, members);
    // The history records the edits posted: the core never runs here.
    if (++posted_ % 1024 == 0) tw::DrainCoreCommandQueue(false);
  }
  void import(bool globalOnly) {
    tw::ExecuteMidiMapImportDialog(view_.get(), globalOnly ? "midiMap:importGlobal" : "midiMap:importAll",
                                   "Import", globalOnly, globalOnly, session_, song_.get(),
                                   song_->projectSessionGeneration.load());
  }

 private:
  OnePathDialogs dialogs_;
  std::unique_ptr<tw::Song> song_;
  std::shared_ptr<tw::bench::CountingWebView> view_ = std::make_shared<tw::bench::CountingWebView>();
  uint64_t session_ = 0;
  uint64_t posted_ = 0;
};

// One request of the table: the forms it alternates, and what puts the session back (untimed)
// before the next send when it cannot simply run again.
struct Request {
  const char* name;
  std::vector<std::pair<std::string, json>> forms;
  std::function<void(MappingSession&)> restore = {};
  std::function<void(MappingSession&)> run = {};  // in place of the forms: a deferred file request
};

const std::vector<Request>& Requests() {
  static const std::vector<Request> requests = {
      {"add",
       {{"midiMap:add", {{"parentTrackIndex", -1}, {"controlName", "STOP_SONG"}, {"note", 70}, {"channel", 0}}}},
       [](MappingSession& s) { s.send("midiMap:delete", {{"parentTrackIndex", -1}, {"controlName", "STOP_SONG"}}); }},
      {"delete",
       {{"midiMap:delete", {{"parentTrackIndex", -1}, {"controlName", "STOP_SONG"}}}},
       [](MappingSession& s) {
         s.send("midiMap:add", {{"parentTrackIndex", -1}, {"controlName", "STOP_SONG"}, {"note", 70}, {"channel", 0}});
       }},
      {"update",
       {{"midiMap:update", {{"parentTrackIndex", 0}, {"controlName", "MUTE"}, {"note", 6}}},
        {"midiMap:update", {{"parentTrackIndex", 0}, {"controlName", "MUTE"}, {"note", 5}}}}},
      {"updateGlobal",
       {{"midiMap:updateGlobal", {{"controlName", "PLAY_SONG"}, {"note", 61}}},
        {"midiMap:updateGlobal", {{"controlName", "PLAY_SONG"}, {"note", 60}}}}},
      {"updateGesture",
       {{"midiMap:updateGesture", {{"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"gesture", "double"}}},
        {"midiMap:updateGesture", {{"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"gesture", "single"}}}}},
      {"updateInput",
       {{"midiMap:updateInput",
         {{"parentTrackIndex", 0}, {"controlName", "MUTE"}, {"ctrlType", "toggle"}, {"messageKind", "cc"}}},
        {"midiMap:updateInput",
         {{"parentTrackIndex", 0}, {"controlName", "MUTE"}, {"ctrlType", "toggle"}, {"messageKind", "note"}}}}},
      {"updateCcValues",
       {{"midiMap:updateCcValues",
         {{"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"press", 100}, {"release", 0}}},
        {"midiMap:updateCcValues",
         {{"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"press", 127}, {"release", 0}}}}},
      {"updateTrack",
       {{"midiMap:updateTrack", {{"parentTrackIndex", 0}, {"controlName", "MUTE"}, {"visibleTrackNumber", 2}}},
        {"midiMap:updateTrack", {{"parentTrackIndex", 1}, {"controlName", "MUTE"}, {"visibleTrackNumber", 1}}}}},
      {"getAll", {{"midiMap:getAll", json::object()}}},
      {"getGlobal", {{"midiMap:getGlobal", json::object()}}},
      {"capture",
       {{"midiMap:capture", {{"scope", "global"}, {"controlName", "TAP_TEMPO"}}}},
       [](MappingSession& s) { s.send("midiMap:cancelCapture", json::object()); }},
      {"learnCcButton",
       {{"midiMap:learnCcButton", {{"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}}}},
       [](MappingSession& s) { s.send("midiMap:cancelCapture", json::object()); }},
      {"cancelCapture",
       {{"midiMap:cancelCapture", json::object()}},
       [](MappingSession& s) { s.send("midiMap:capture", {{"scope", "global"}, {"controlName", "TAP_TEMPO"}}); }},
      {"clearGlobal", {{"midiMap:clearGlobal", json::object()}}, [](MappingSession& s) { s.import(false); }},
      {"clearAll", {{"midiMap:clearAll", json::object()}}, [](MappingSession& s) { s.import(false); }},
      {"importAll", {}, nullptr, [](MappingSession& s) { s.import(false); }},
      {"importGlobal", {}, nullptr, [](MappingSession& s) { s.import(true); }},
  };
  return requests;
}

void BM_MidiMapRequestHold(benchmark::State& state) {
  const Request& request = Requests()[static_cast<size_t>(state.range(0))];
  state.SetLabel(request.name);
  MappingSession session(static_cast<int>(state.range(1)));
  tw::AudioServer& engine = *tw::AudioServer::instance();
  // Some requests find the session in the state their restore leaves.
  if (request.name == std::string("delete") || request.name == std::string("cancelCapture")) request.restore(session);
  std::vector<double> holdsUs;
  size_t form = 0;
  for (auto _ : state) {
    const uint64_t heldBefore = engine.engineHeldNs.load();
    if (request.run) {
      request.run(session);
    } else {
      const auto& [type, members] = request.forms[form];
      session.send(type, members);
      form = (form + 1) % request.forms.size();
    }
    holdsUs.push_back(static_cast<double>(engine.engineHeldNs.load() - heldBefore) / 1000.0);
    if (request.restore) {
      state.PauseTiming();
      request.restore(session);
      state.ResumeTiming();
    }
  }
  std::sort(holdsUs.begin(), holdsUs.end());
  state.counters["hold_median_us"] = holdsUs.empty() ? 0.0 : holdsUs[holdsUs.size() / 2];
  state.counters["hold_worst_us"] = holdsUs.empty() ? 0.0 : holdsUs.back();
}

void AllRequests(benchmark::internal::Benchmark* b) {
  for (int mappings : {32, 1024}) {
    for (size_t i = 0; i < Requests().size(); ++i) b->Args({static_cast<int64_t>(i), mappings});
  }
}

BENCHMARK(BM_MidiMapRequestHold)->Apply(AllRequests)->ArgNames({"request", "mappings"})->Unit(benchmark::kMicrosecond);

}  // namespace
