#pragma once
// Page requests through the real dispatcher into the real core loop: the core loop rig's Song
// published as the runtime and engine Song, a UI thread the test pumps, the recording web view,
// and the event pump on the injected clock. The Song holds every kind of track:
//   t1 audio (id 0), t2 MIDI (id 1), t3 record-monitor (id 2), t4 an empty entry, t5..t8 the
//   Return tracks (ids 1000..1003).
// PortMidi is the scripted one, listing "Keys" (input, id 0), "Synth" (output, id 1) and "Pads"
// (input and output, id 2).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/history/session_history.h"
#include "core/loop/core_loop.h"
#include "engine/audio_server.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/core_loop_rig.h"
#include "support/fake_port_midi.h"
#include "support/fake_ui_publish_host.h"
#include "support/fake_web_view.h"
#include "support/page_message_seeds.h"
#include "support/posted_ui_thread.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/web_message.h"
#include "ui/host/web_message_dispatcher.h"
#include "ui/publish/ui_event_pump.h"
#include "ui/requests/request_checks.h"
#include "ui/ui_publish_rig.h"

namespace tw::test {

class TrackRequestFixture;

// A request that is carried out: its reply, then after one pass of the core the undo step it
// left ("" for none) and the "trackState" member the page then sees for the track.
struct Accepted {
  nlohmann::json request;
  nlohmann::json reply;
  std::string undoLabel;
  std::string pageId;
  std::string stateKey;
  nlohmann::json stateValue;
  std::function<void(TrackRequestFixture&)> start = {};
  // Whether the session changes; by default exactly when an undo step is recorded.
  std::optional<bool> changes = std::nullopt;
};

// A request that is refused: its reply, and nothing posted, changed or recorded.
struct Refused {
  nlohmann::json request;
  nlohmann::json reply;
  std::function<void(TrackRequestFixture&)> start = {};
};

class TrackRequestFixture : public ::testing::Test {
 public:
  static constexpr int kAudio = 0;
  static constexpr int kMidi = 1;
  static constexpr int kRecordMonitor = 2;
  static constexpr int kReturn = 1000;

  TrackRequestFixture() {
    Song& s = rig.song();
    s.get_track_by_id(kMidi)->set_type(1);
    s.get_track_by_id(kRecordMonitor)->set_type(2);
    for (int i = 0; i < 4; ++i) s.add_track(kReturn + i, 0, 0, false)->set_type(3);
    {
      std::lock_guard lock(s.structureMutex);
      s.tracks.insert(s.tracks.begin() + 3, nullptr);
      for (Track* t : s.tracks) {
        if (t != nullptr) t->engineActive.store(true);
      }
      s.publish_track_snapshot();
    }
    ForgetPublishingState();
    AudioServer::instance()->setSong(std::shared_ptr<Song>(&s, [](Song*) {}));
    SetMainShellWebView(view);
    settle();
    view->Clear();
  }
  ~TrackRequestFixture() override {
    SetMainShellWebView(nullptr);
    AudioServer::instance()->setSong(nullptr);
    ForgetPublishingState();
  }

  // Sends the request from the page and returns its "ack" without the envelope members
  // ("type", "op", "_hostBridgeRequestId", "uiStateSeq"), after checking that exactly one came
  // back, for `op` (the request's type when empty). Earlier messages are forgotten.
  nlohmann::json send(nlohmann::json request, const std::string& op = {}) {
    view->Clear();
    const std::string id = "r" + std::to_string(++requests_);
    request["_hostBridgeRequestId"] = id;
    KeepPageMessageSeed(request.dump());
    HandleMainShellWebMessageReceived(view, view.get(), FakeWebView::kEntryUri, request.dump());
    const auto acks = view->MessagesOfType("ack");
    EXPECT_EQ(acks.size(), 1u) << request.dump();
    if (acks.empty()) return nullptr;
    nlohmann::json reply = acks[0];
    EXPECT_EQ(reply["op"], op.empty() ? request["type"] : nlohmann::json(op)) << request.dump();
    EXPECT_EQ(reply["_hostBridgeRequestId"], id) << request.dump();
    for (const char* envelope : {"type", "op", "_hostBridgeRequestId", "uiStateSeq"}) reply.erase(envelope);
    view->Clear();
    return reply;
  }

  // One core pass, the UI work it posted, then one run of the event pump; returns the messages
  // the pump posted.
  std::vector<nlohmann::json> settle(int passes = 1) {
    view->Clear();
    for (int i = 0; i < passes; ++i) {
      rig.runPasses(1);
      ui.pump();
    }
    PumpMainShellSpaEvents(view.get());
    host.pending.clear();
    return view->Messages();
  }
  // The "trackState" messages the last settle posted for the page id (t-position).
  std::vector<nlohmann::json> trackStates(const std::vector<nlohmann::json>& messages, const std::string& pageId) {
    std::vector<nlohmann::json> found;
    for (const auto& m : messages) {
      if (m.value("type", "") == "trackState" && m.value("trackId", "") == pageId) found.push_back(m);
    }
    return found;
  }

  SessionMark mark() {
    auto& history = rig.loop().history();
    return {rig.fingerprint(), history.undoStack().size(), history.redoStack().size(),
            rig.song().editRevision.load()};
  }
  // The label of the newest undo step, "" when there is none.
  std::string topUndo() {
    auto& undo = rig.loop().history().undoStack();
    return undo.empty() ? std::string() : undo.back().displayName(true);
  }
  Track& track(int id) { return *rig.song().get_track_by_id(id); }

  void expectAccepted(const Accepted& c) {
    if (c.start) c.start(*this);
    const SessionMark before = mark();
    EXPECT_EQ(send(c.request), c.reply) << c.request.dump();
    const auto messages = settle();
    const SessionMark after = mark();
    EXPECT_EQ(topUndo(), c.undoLabel) << c.request.dump();
    EXPECT_EQ(after.undo, before.undo + (c.undoLabel.empty() ? 0 : 1)) << c.request.dump();
    EXPECT_EQ(after.fingerprint != before.fingerprint, c.changes.value_or(!c.undoLabel.empty())) << c.request.dump();
    const auto states = trackStates(messages, c.pageId);
    ASSERT_FALSE(states.empty()) << c.request.dump();
    EXPECT_EQ(states.back()[c.stateKey], c.stateValue) << c.request.dump();
    rig.loop().history().undoStack().clear();
  }
  void expectRefused(const Refused& c) {
    if (c.start) c.start(*this);
    settle();  // what earlier requests and refreshes left on the bus
    const SessionMark before = mark();
    EXPECT_EQ(send(c.request), c.reply) << c.request.dump();
    EXPECT_EQ(rig.queuedCommands(), 0u) << c.request.dump();
    const auto messages = settle();
    EXPECT_EQ(mark(), before) << c.request.dump();
    for (const auto& m : messages) EXPECT_NE(m.value("type", ""), "trackState") << c.request.dump();
  }

  FakePortMidiDevices midi{{{"Keys", true, false}, {"Synth", false, true}, {"Pads", true, true}}};
  ScopedFakePortMidi midiSeam{midi};
  CoreLoopRig rig{3, 4};
  PostedUiThread ui{&rig.song()};
  FakeUiPublishHost host;
  std::shared_ptr<FakeWebView> view = std::make_shared<FakeWebView>();

 private:
  int requests_ = 0;
};

}  // namespace tw::test
