#pragma once
// The grid's requests end to end: the real dispatcher takes each request from a recording web
// view, the handlers post to the real buses, the real core loop of a CoreLoopRig applies the
// commands to its Song (published as the runtime and engine Song), and the event pump, on the
// injected clock, renders what the core published. A refused request is checked to leave the
// session fingerprint, both history stacks and the edit revision as they were.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "core/history/session_history.h"
#include "core/history/session_history_action.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/fake_ui_publish_host.h"
#include "support/fake_web_view.h"
#include "support/page_message_seeds.h"
#include "support/layer_material.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/web_message.h"
#include "ui/host/web_message_dispatcher.h"
#include "ui/publish/ui_event_pump.h"
#include "ui/requests/request_checks.h"
#include "ui/ui_publish_rig.h"

namespace tw::test {

// The track kinds of the fixture's Song, by id.
inline constexpr int kAudioTrack = 0;
inline constexpr int kMidiTrack = 1;
inline constexpr int kRecordMonitorTrack = 2;
inline constexpr int kReturnTrack = 3;

// What a refused request must leave untouched.
// The session every row of a table starts from: four tracks, one of each kind (ids as above),
// four scenes; two audio layers (ids 0 and 1, of a stereo and a mono clip) in the audio track's
// first cell, a MIDI layer of one note in the MIDI track's first cell, and the chain sc1, sc2.
class GridSession {
 public:
  GridSession() : rig_(4, 4) {
    HistoryResourceDiscarders d;
    d.deleteTrack = [](Track* t) { delete t; };
    d.deleteScene = [](Scene* s) { delete s; };
    SetHistoryResourceDiscarders(d);
    {
      std::lock_guard lock(song().structureMutex);
      song().get_track_by_id(kMidiTrack)->type.store(1);
      song().get_track_by_id(kRecordMonitorTrack)->set_is_record_monitor(true);
      song().get_track_by_id(kReturnTrack)->type.store(3);
      song().sceneChainIds = {"sc1", "sc2"};
    }
    AddAudioLayer(song(), kAudioTrack, 0, 4410, 2);
    AddAudioLayer(song(), kAudioTrack, 0, 2205, 1);
    AddMidiLayer(song(), kMidiTrack, 0, {{0x90, 60, 100, 0}, {0x80, 60, 0, 11025}}, 88200);
    RuntimeContext context;
    context.song = &song();
    context.coreThread = &rig_.core();
    context.published = true;
    PublishRuntimeContext(context);
    AudioServer::instance()->setSong(std::shared_ptr<Song>(&song(), [](Song*) {}));
    ForgetPublishingState();
    SetMainShellWebView(view_);
    SetMainShellPageLive(true);
    AdvanceMainShellSessionGeneration();
    // The first pass publishes the session as it starts; the tests look at what follows.
    rig_.runPasses(1);
    pump();
    view_->Clear();
  }
  ~GridSession() {
    SetMainShellWebView(nullptr);
    SetMainShellPageLive(false);
    AudioServer::instance()->setSong(nullptr);
    ForgetPublishingState();
    rig_.loop().history().undoStack().clear();
    rig_.loop().history().redoStack().clear();
    SetHistoryResourceDiscarders(HistoryResourceDiscarders{});
  }

  Song& song() { return rig_.song(); }
  uint64_t generation() { return song().projectSessionGeneration.load(); }

  // Sends one request from the page, as the dispatcher receives it.
  void send(const nlohmann::json& request) {
    KeepPageMessageSeed(request.dump());
    HandleMainShellWebMessageReceived(view_, view_.get(), FakeWebView::kEntryUri, request.dump());
  }
  // Sends the request and returns what it posted at once besides the receipt, without the
  // stamps; clears the view.
  std::vector<nlohmann::json> answer(const nlohmann::json& request) {
    view_->Clear();
    send(request);
    std::vector<nlohmann::json> out;
    for (nlohmann::json m : view_->Messages()) {
      if (m.value("type", "") == "commandAck") continue;
      m.erase("uiStateSeq");
      out.push_back(std::move(m));
    }
    view_->Clear();
    return out;
  }
  // The one "ack" a request answers at once, without "type", "op" and the stamps.
  nlohmann::json reply(const nlohmann::json& request) {
    const auto messages = answer(request);
    EXPECT_EQ(messages.size(), 1u) << request.dump();
    if (messages.size() != 1) return nullptr;
    nlohmann::json r = messages[0];
    EXPECT_EQ(r.value("type", ""), "ack") << request.dump();
    EXPECT_EQ(r.value("op", ""), request.value("type", "")) << request.dump();
    r.erase("type");
    r.erase("op");
    return r;
  }

  // One core pass, then two runs of the pump (a structure change is answered one period after
  // it was seen); returns what the page was sent (stamps removed).
  std::vector<nlohmann::json> pass() {
    view_->Clear();
    rig_.runPasses(1);
    pump();
    pump();
    std::vector<nlohmann::json> out;
    for (nlohmann::json m : view_->Messages()) {
      m.erase("uiStateSeq");
      out.push_back(std::move(m));
    }
    view_->Clear();
    return out;
  }
  void pump() {
    host_.now += 16;
    PumpMainShellSpaEvents(view_.get());
  }
  static std::vector<nlohmann::json> ofType(const std::vector<nlohmann::json>& messages, const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& m : messages) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }

  // Withdraws the Song from the runtime and the engine, as before start-up and after teardown.
  void withdrawSong() {
    RuntimeContext context;
    context.published = true;
    PublishRuntimeContext(context);
    AudioServer::instance()->setSong(nullptr);
  }

  SessionMark mark() {
    return SessionMark{rig_.fingerprint(), rig_.loop().history().undoStack().size(),
                       rig_.loop().history().redoStack().size(), song().editRevision.load()};
  }
  // The label of the newest undo record, or "" when there is none.
  std::string lastEdit() {
    const auto& undo = rig_.loop().history().undoStack();
    return undo.empty() ? std::string() : undo.back().displayName(true);
  }

  // Fills the command bus so that the next post is refused; returns what it pushed.
  size_t fillCommandBus() {
    size_t pushed = 0;
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    CoreCommand filler(cmd::RequestTrackState{-1});
    while (bus && bus->tryPush(filler)) ++pushed;
    return pushed;
  }
  // Takes every queued command off the bus without running it; the caller releases each with
  // ReleaseCoreCommand.
  std::vector<CoreCommand> takeCommands() {
    std::vector<CoreCommand> out;
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    CoreCommand command;
    while (bus && bus->tryPop(command)) {
      out.push_back(command);
      command = CoreCommand{};
    }
    return out;
  }
  // Drops every queued command without running it.
  void drainCommandBus() {
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    CoreCommand command;
    while (bus && bus->tryPop(command)) ReleaseCoreCommand(command);
  }

  CoreLoopRig rig_;
  FakeUiPublishHost host_;
  std::shared_ptr<FakeWebView> view_ = std::make_shared<FakeWebView>();
};

// One request from the first state of the grid session: its immediate reply, and what the core
// pass that follows leaves behind. A "sessionGeneration" of "current" is replaced by the
// session's own.
struct Row {
  const char* name;
  nlohmann::json request;
  nlohmann::json reply;                    // exactly, without "uiBus"
  bool changes = false;          // the session fingerprint differs after the pass
  const char* edit = "";         // the newest history record after the pass ("" none, "*" any)
  const char* pushed = nullptr;  // a message the pump sends after the pass
  bool exact = true;             // false: only the members `reply` lists are compared
};

// True when every member of `expected` is in `actual` with the same value.
// Refused rows, which must leave the session as it was, share one session; a row that was taken
// is followed by a fresh one, since what it queued may outlive its pass.
inline void RunRows(const std::vector<Row>& rows) {
  auto grid = std::make_unique<GridSession>();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SessionMark before = grid->mark();
    nlohmann::json request = row.request;
    // Each session has its own generation; a row names it "current".
    if (request.value("sessionGeneration", nlohmann::json()) == "current") request["sessionGeneration"] = grid->generation();
    nlohmann::json reply = grid->reply(request);
    reply.erase("uiBus");
    if (row.exact) {
      EXPECT_EQ(reply, row.reply);
    } else {
      EXPECT_TRUE(HasMembers(reply, row.reply)) << reply.dump() << " lacks " << row.reply.dump();
    }
    const auto pushed = grid->pass();
    const SessionMark after = grid->mark();
    EXPECT_EQ(after.fingerprint != before.fingerprint, row.changes) << after.fingerprint;
    if (std::string(row.edit) == "*") {
      EXPECT_NE(grid->lastEdit(), "");
    } else {
      EXPECT_EQ(grid->lastEdit(), row.edit);
    }
    if (row.pushed != nullptr) {
      EXPECT_FALSE(GridSession::ofType(pushed, row.pushed).empty()) << row.pushed;
    }
    if (!row.changes && row.edit[0] == '\0') {
      EXPECT_EQ(after, before);
    }
    if (reply.value("ok", false) || row.changes || row.edit[0] != '\0') {
      // The old session goes first: it withdraws the runtime it published.
      grid.reset();
      grid = std::make_unique<GridSession>();
    }
  }
}

// `base` with the members of `extra` added or replaced.
inline nlohmann::json With(nlohmann::json base, const nlohmann::json& extra) {
  base.update(extra);
  return base;
}

}  // namespace tw::test
