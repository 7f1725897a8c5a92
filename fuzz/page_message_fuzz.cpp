// The page's messages: each input is up to 16 texts, one per line, sent through the dispatcher
// from the app's own document into a fresh session (an audio, a MIDI, a record-monitor and a
// return track, three scenes, audio and MIDI layers), with one core pass and the event pump
// after each. The session's core is the runtime's core thread: a rebuild, a new project or a
// load stops it and starts it again, ending its history first, and the session ends in the
// program's order, so edits followed by any of these run as they do in the program. An answer
// to a transition prompt that names prompt 0 answers the prompt shown last. What must hold
// after every text:
// - a request's type and id read before it is parsed are those the parse finds;
// - every text posted to the page is JSON;
// - every track has a cell for every scene;
// - a request with an id whose handler answers at once is answered during its dispatch (an
//   "ack" or an error receipt carrying the id).
// Requests that start an encoder, a network stream or a recording writer are not sent, and the
// plug-in folders are emptied after every text: the harness loads no module of the machine's.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/ui_buses.h"
#include "core/commands/audio_import_decoder.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "fuzz_support.h"
#include "persistence/project_files.h"
#include "records/session_modes.h"
#include "plugins/plugin_library_service.h"
#include "runtime/bounded_json.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/fake_core_clock.h"
#include "support/fake_file_dialog_service.h"
#include "support/fake_message_box.h"
#include "support/fake_port_audio.h"
#include "support/fake_shell_launcher.h"
#include "support/fake_ui_scheduler.h"
#include "support/fake_web_view.h"
#include "support/layer_material.h"
#include "support/stepped_core_thread.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/web_message.h"
#include "ui/host/web_message_dispatcher.h"
#include "ui/host/web_view_session_teardown.h"
#include "ui/publish/session_refresh.h"
#include "ui/publish/ui_event_pump.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kMaxTexts = 16;

// Requests the harness never sends: they start an encoder, a network stream or a recording that
// writes on its own thread.
const std::set<std::string, std::less<>> kOutOfReach = {"youtube:publish", "youtubeLive:start", "videoCapture:start",
                                                        "sessionRecord:start"};

// Requests answered later (after the dispatch, or by the core thread), or by a state message of
// their own: their answer need not carry the id during the dispatch.
const std::set<std::string, std::less<>> kNoImmediateAnswer = {
    "windowDrag", "windowMinimize", "windowMaximizeToggle", "windowFullscreenToggle", "windowClose",
    "youtube:publish", "youtubeLive:start", "youtubeLive:stop", "youtubeLive:status", "videoCapture:openFolder",
    "videoCapture:browseFolder", "videoCapture:start", "videoCapture:stop", "videoCapture:cancel",
    "videoCapture:status", "videoCapture:configure", "spaAppModalVisibility", "unsavedClosePromptResponse",
    "unsavedProjectTransitionPromptResponse", "manualSaveAudioPromptResponse", "undoGestureBegin", "undoGestureEnd",
    "waveformTrace", "clipsPool:requestState", "exportMidi:clip", "exportMidi:layer", "exportMidi:tracks",
    "exportMidi:scenes", "exportMidi:pool", "projectTemplates:directory:browse", "projectTemplates:refresh",
    "projectTemplates:addCurrent", "projectTemplates:remove", "projectSave", "projectSaveAs", "projectLoad",
    "pluginDirectories:browse", "midiMap:exportAll", "midiMap:importAll", "midiMap:exportGlobal",
    "midiMap:importGlobal", "midiPanic", "bpmNote:captureBase", "getMetronomeState", "previewUiZoom",
    "sessionRecord:openFolder", "sessionRecord:stop", "sessionRecord:pause", "sessionRecord:resume",
    "midiPedal:subscribe", "getAudioMidiState", "getAudioConfig", "getPreferences", "getSession", "rebuildSession",
    "newProject", "requestLayerWaveform", "requestRmTakeWaveform", "browser:getState", "browser:listDrives",
    "browser:listDir", "sessionRecord:start", "midiMap:getAll", "midiMap:getGlobal", "layer:setParam",
    "layer:setRange", "layer:setWarpState"};

// Per input: the folders the program writes to, removed afterwards.
fs::path RunFolder() { return tw::fuzz::WorkFolder() / "run"; }

void PointFoldersIntoTheRun() {
  const fs::path run = RunFolder();
  fs::create_directories(run / "appdata");
  fs::create_directories(run / "runtime");
  fs::create_directories(run / "home");
  ::setenv("LOCALAPPDATA", (run / "appdata").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (run / "runtime").c_str(), 1);
  ::setenv("HOME", (run / "home").c_str(), 1);
}

// The buses live as long as the process (making them costs more than a whole session);
// between inputs whatever is left on them is taken off and released.
void EmptyBuses() {
  if (tw::CoreCommandBusRef bus = tw::AcquireCoreCommandBus()) {
    for (tw::CoreCommand command; bus->tryPop(command); command = tw::CoreCommand{}) tw::ReleaseCoreCommand(command);
  }
  if (tw::UiEventBusRef bus = tw::AcquireUiEventBus()) {
    for (tw::UiEvent event; bus->tryPop(event); event = tw::UiEvent{}) tw::ReleaseUiEvent(event);
  }
}

// One session as the page meets it, built for one input.
class PageSession {
 public:
  PageSession() : scheduler_(nullptr) {
    tw::ClearRuntimeContext();
    tw::ResetPreferencesForTesting();
    song_ = std::make_unique<tw::Song>();
    song_->set_scene_count(3);
    song_->refresh_scene_names();
    const int32_t kinds[] = {tw::TrackType::kAudio, tw::TrackType::kMidi, tw::TrackType::kRecordMonitor,
                             tw::TrackType::kReturn};
    // One bar quantize: the smaller layer pool keeps a session quick to make for every input.
    for (int i = 0; i < 4; ++i) {
      tw::Track* track =
          song_->add_track(kinds[i] == tw::TrackType::kReturn ? 1000 : i, 0, tw::QuantizeMode::kOneBar, false);
      if (track) track->set_type(kinds[i]);
    }
    tw::test::AddAudioLayer(*song_, 0, 0, 2205, 2);
    tw::test::AddAudioLayer(*song_, 0, 1, 441);
    tw::test::AddMidiLayer(*song_, 1, 0, {{0x90, 60, 100, 0}, {0x80, 60, 0, 2000}}, 4410);
    tw::test::AddAudioLayer(*song_, 2, 2, 882);
    // Every input's session has the generation the program's first one has, so the edits of a
    // seed name it whatever inputs ran before in the process.
    song_->projectSessionGeneration.store(1);
    audio_ = std::make_unique<tw::AudioServer>();
    core_ = std::make_unique<tw::CoreThread>(song_.get(), audio_.get(), nullptr, clock_);
    run_ = std::make_unique<tw::test::SteppedCoreThread>(*core_);
    tw::PublishRuntimeContext({song_.get(), run_.get(), nullptr, true, false});
    tw::ResetUiEventPumpForTesting();
    tw::ClearCachedTransportState();
    tw::ClearCachedMasterState();
    tw::ClearCachedPflState();
    tw::ClearCachedMetronomeState();
    tw::AudioServer::instance()->setSong(std::shared_ptr<tw::Song>(song_.get(), [](tw::Song*) {}));
    tw::SetMainShellWebView(view);
    tw::SetMainShellPageLive(true);
    tw::AdvanceMainShellSessionGeneration();
  }
  // Ends the session in the program's order: the runtime lets go of the song and the core, the
  // core's run ends (and its history with it) before the song goes, and the page's runtime
  // (its open prompts withdrawn) last.
  ~PageSession() {
    tw::PublishRuntimeContext({nullptr, nullptr, nullptr, false, true});
    run_.reset();
    core_.reset();
    EmptyBuses();
    tw::AudioServer::instance()->setSong(nullptr);
    song_.reset();
    tw::ClearRuntimeContext();
    tw::ShutdownMainShellWebViewRuntime();
    tw::ResetUiEventPumpForTesting();
    audio_.reset();
    tw::ResetPreferencesForTesting();
  }
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  // One core pass (and a second when it handed files to the import decoder, once they were read),
  // the calls due on the UI thread, and the event pump.
  // No pass runs while the core is stopped, as in the program.
  void settle() {
    tw::AudioImportDecoder& decoder = core_->audioImportDecoder();
    const uint64_t finished = decoder.finishedJobs();
    if (tw::CoreLoop* loop = run_->loop()) {
      loop->runPass();
      if (decoder.busy() || decoder.finishedJobs() != finished) {
        if (!decoder.waitIdle(std::chrono::seconds(30))) std::abort();
        loop->runPass();
      }
    }
    scheduler_.AdvanceMs(20);
    tw::PumpMainShellSpaEvents(view.get());
  }

  bool everyTrackHasEveryCell() {
    std::lock_guard lock(song_->structureMutex);
    for (tw::Track* track : song_->tracks) {
      if (track == nullptr || track->scenes.size() != static_cast<size_t>(song_->sceneCount)) return false;
      for (const tw::Scene* cell : track->scenes) {
        if (cell == nullptr) return false;
      }
    }
    return true;
  }

  // Keeps the number of a transition prompt the page was shown.
  void notePrompt(const json& message) {
    if (message.value("type", "") != "unsavedProjectTransitionPrompt") return;
    const auto prompt = message.find("requestId");
    if (prompt != message.end() && prompt->is_number_unsigned()) lastPrompt = prompt->get<uint64_t>();
  }

  std::shared_ptr<tw::test::FakeWebView> view = std::make_shared<tw::test::FakeWebView>();
  uint64_t lastPrompt = 0;  // the transition prompt shown last; 0 before any

 private:
  tw::test::FakeCoreClock clock_;
  tw::test::FakeUiScheduler scheduler_;
  tw::test::FakeMessageBoxService boxes_;
  tw::test::FakeFileDialogService dialogs_;
  tw::test::FakeShellLauncher launcher_;
  std::unique_ptr<tw::Song> song_;
  std::unique_ptr<tw::AudioServer> audio_;
  std::unique_ptr<tw::CoreThread> core_;
  std::unique_ptr<tw::test::SteppedCoreThread> run_;
};

// What the dispatcher will make of the text: the request's type and id when it reads it.
struct Reading {
  bool request = false;
  std::string type;
  std::string id;
  json doc;
};

// The pass that reads a request's type and id before the text is parsed (and decides its size
// limit) must agree with the parse: a type or id longer than it reads counts as none.
void CheckEnvelope(const Reading& r, bool read, const std::string& type, const std::string& id) {
  constexpr size_t kLongest = 1024;
  if (!read || type != (r.type.size() <= kLongest ? r.type : "") || id != (r.id.size() <= kLongest ? r.id : "")) {
    std::abort();
  }
}

Reading Read(std::string_view text) {
  Reading r;
  std::string type;
  std::string id;
  const bool envelope = tw::ReadWebRequestEnvelope(text, type, id);
  if (tw::ParseBoundedJson(text, tw::PageRequestJsonLimits(type), r.doc) != tw::JsonReadResult::kOk ||
      !r.doc.is_object()) {
    return r;
  }
  r.request = true;
  if (auto member = r.doc.find("type"); member != r.doc.end() && member->is_string()) {
    r.type = member->get<std::string>();
  }
  r.id = tw::ReadWebRequestId(r.doc);
  CheckEnvelope(r, envelope, type, id);
  return r;
}

// A page answers the prompt it was shown: an answer to a transition prompt that names prompt 0
// goes to the one shown last (whose number the process counts, so an input cannot know it).
std::string Addressed(const Reading& reading, std::string_view text, uint64_t lastPrompt) {
  if (reading.type != "unsavedProjectTransitionPromptResponse" || lastPrompt == 0) return std::string(text);
  const auto prompt = reading.doc.find("requestId");
  if (prompt == reading.doc.end() || !prompt->is_number_unsigned() || prompt->get<uint64_t>() != 0) {
    return std::string(text);
  }
  json answer = reading.doc;
  answer["requestId"] = lastPrompt;
  return answer.dump();
}

void Send(PageSession& session, std::string_view text) {
  const Reading reading = Read(text);
  if (reading.request && kOutOfReach.count(reading.type) != 0) return;
  session.view->Clear();
  tw::HandleMainShellWebMessageReceived(session.view, session.view.get(), tw::test::FakeWebView::kEntryUri,
                                        Addressed(reading, text, session.lastPrompt));
  bool answered = false;
  for (const std::string& posted : session.view->posted) {
    const json message = json::parse(posted, nullptr, false);
    if (message.is_discarded()) std::abort();
    if (!reading.id.empty() && message.value("_hostBridgeRequestId", json()) == reading.id &&
        !(message.value("type", "") == "commandAck" && message.value("phase", "") == "received")) {
      answered = true;
    }
    session.notePrompt(message);
  }
  if (reading.request && !reading.id.empty() && kNoImmediateAnswer.count(reading.type) == 0 && !answered) std::abort();
  session.view->Clear();
  session.settle();
  for (const std::string& posted : session.view->posted) {
    const json message = json::parse(posted, nullptr, false);
    if (message.is_discarded()) std::abort();
    session.notePrompt(message);
  }
  if (!session.everyTrackHasEveryCell()) std::abort();
  tw::PluginLibraryService::instance().setPluginDirectories({});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tw::test::FakePortAudio portAudio;
  static tw::test::ScopedFakePortAudio installed(portAudio);
  static const bool once = [] {
    (void)tw::fuzz::WorkFolder();
    tw::InstallProjectFiles();
    tw::CreateUiBuses();
    return true;
  }();
  (void)once;
  PointFoldersIntoTheRun();
  {
    PageSession session;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (size_t sent = 0; sent < kMaxTexts && start <= input.size(); ++sent) {
      const size_t end = std::min(input.find('\n', start), input.size());
      Send(session, input.substr(start, end - start));
      start = end + 1;
    }
  }
  std::error_code ec;
  fs::remove_all(RunFolder(), ec);
  return 0;
}
