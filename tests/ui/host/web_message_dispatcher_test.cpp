#include "ui/host/web_message_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/paths.h"
#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "support/fake_file_dialog_service.h"
#include "support/fake_message_box.h"
#include "support/fake_shell_launcher.h"
#include "support/fake_ui_scheduler.h"
#include "support/fake_web_view.h"
#include "support/page_message_seeds.h"
#include "support/small_song.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/web_message.h"

namespace tw {
namespace {

using nlohmann::json;

// Every request type the page may send, in dispatch order.
const std::vector<std::string> kAllTypes = {
    "windowDrag",
    "windowMinimize",
    "windowMaximizeToggle",
    "windowFullscreenToggle",
    "windowClose",
    "youtube:publish",
    "youtubeLive:start",
    "youtubeLive:stop",
    "youtubeLive:status",
    "videoCapture:openFolder",
    "videoCapture:browseFolder",
    "videoCapture:start",
    "videoCapture:stop",
    "videoCapture:cancel",
    "videoCapture:status",
    "videoCapture:configure",
    "spaAppModalVisibility",
    "unsavedClosePromptResponse",
    "unsavedProjectTransitionPromptResponse",
    "manualSaveAudioPromptResponse",
    "transportPlay",
    "transportPause",
    "transportToggle",
    "transportStop",
    "transportFullStop",
    "midiPanic",
    "tempo:set",
    "globalTimeStretch:set",
    "globalMidiSwing:set",
    "tempo:reset",
    "tempo:tap",
    "bpmNote:captureBase",
    "metronome:setEnabled",
    "metronome:setVolume",
    "metronome:setRoute",
    "getMetronomeState",
    "midiMap:capture",
    "midiMap:cancelCapture",
    "midiMap:delete",
    "midiMap:getGlobal",
    "midiMap:getAll",
    "midiMap:clearAll",
    "midiMap:learnCcButton",
    "midiMap:updateInput",
    "midiMap:updateCcValues",
    "midiMap:updateGesture",
    "midiPedal:subscribe",
    "midiMap:updateTrack",
    "midiMap:update",
    "midiMap:exportAll",
    "midiMap:importAll",
    "midiMap:exportGlobal",
    "midiMap:clearGlobal",
    "midiMap:importGlobal",
    "midiMap:updateGlobal",
    "addTrack",
    "deleteTrack",
    "convertMidiTrackToAudio",
    "duplicateTrack",
    "addScene",
    "reorderTracks",
    "reorderScenes",
    "copyScene",
    "deleteScene",
    "undoGestureBegin",
    "undoGestureEnd",
    "setTrackVolume",
    "setTrackGain",
    "setTrackFeedback",
    "setTrackEq",
    "setTrackFx",
    "setTrackFxPre",
    "setTrackPan",
    "setTrackMidiInputDevice",
    "setTrackMidiOutputMode",
    "setTrackName",
    "setSceneName",
    "fireTrack",
    "fireCell",
    "recordCell",
    "setCellStopButton",
    "stopTrack",
    "trackUndo",
    "trackRedo",
    "sessionUndo",
    "sessionRedo",
    "sessionHistoryJump",
    "trackClear",
    "toggleTrackMute",
    "toggleTrackSolo",
    "toggleTrackReverse",
    "track:setReverseMode",
    "toggleTrackPfl",
    "convertTrackToQModeMulti",
    "setTrackQuantizeMode",
    "track:setInternalInputRouting",
    "toggleTrackPlayLock",
    "spreadLastLayer",
    "toggleTrackAutoSpread",
    "toggleTrackLayersRandomPanning",
    "toggleTrackContinuousOverdub",
    "toggleGlobalContinuousOverdub",
    "toggleTrackRecordMonitor",
    "toggleTrackRmStartWithMaster",
    "toggleTrackRmStartWithTransport",
    "toggleTrackRmLinkStart",
    "setTrackRmMaxRecordSeconds",
    "clearTrackRmCaptureIssue",
    "toggleTrackArm",
    "setTrackInputChannels",
    "setTrackOutputChannels",
    "setTrackMonitorStyle",
    "setTrackMon",
    "trackSetNativeDelayParameter",
    "trackSetNativeEqParameter",
    "trackSetNativePhaserParameter",
    "trackSetNativeChorusParameter",
    "trackSetNativeFlangerParameter",
    "trackSetNativeGainParameter",
    "trackSetNativeCompressorParameter",
    "trackSetNativeMasteringParameter",
    "trackSetNativeReverbParameter",
    "trackSetNativeFilterParameter",
    "trackLoadPlugin",
    "trackRequestPluginSlots",
    "trackEjectPlugin",
    "trackSetPluginBypass",
    "trackMovePlugin",
    "trackTogglePluginWindow",
    "selectTrack",
    "selectScene",
    "fireScene",
    "setSceneChainState",
    "setSceneChainPaused",
    "rewindSceneChain",
    "fireSceneChain",
    "fireSceneChainStep",
    "recordScene",
    "stopScene",
    "selectChild",
    "layerDnD",
    "cellDnD",
    "cellClear",
    "cellAddEmptyMidiLayer",
    "selectPrevTrack",
    "selectNextTrack",
    "getSelectedTrack",
    "importAudioFile",
    "setAudioConfig",
    "getAudioConfig",
    "getAudioMidiState",
    "setAudioMidiState",
    "newProject",
    "setSceneChainIds",
    "browser:getState",
    "browser:listDrives",
    "browser:listDir",
    "browser:openExternal",
    "browser:revealInExplorer",
    "browser:importToCell",
    "browser:addToClipsPool",
    "clipsPool:requestState",
    "clipsPool:addToCell",
    "projectTemplates:directory:browse",
    "projectTemplates:refresh",
    "projectTemplates:addCurrent",
    "projectTemplates:remove",
    "projectSave",
    "projectSaveAs",
    "projectLoad",
    "getSession",
    "rebuildSession",
    "getPreferences",
    "diagnosticLog:openDirectory",
    "diagnosticLog:openFile",
    "pluginDirectories:browse",
    "metronome:importSound",
    "setUiLayoutState",
    "previewUiZoom",
    "setPreferences",
    "midiClip:get",
    "midiClip:setNotes",
    "midiPreviewNote",
    "requestRmTakes",
    "requestRmTakeWaveform",
    "rmTakeDelete",
    "rmTakePromoteToCell",
    "rmTakeAuditionExternal",
    "requestLayerWaveform",
    "waveformTrace",
    "layer:delete",
    "layer:deleteBatch",
    "layer:duplicate",
    "layer:spread",
    "layer:setParam",
    "layer:setRange",
    "layer:setWarpState",
    "requestLayerWarpState",
    "master:setParam",
    "master:setOutputChannels",
    "pfl:setParam",
    "pfl:setOutputChannels",
    "sessionRecord:start",
    "sessionRecord:openFolder",
    "sessionRecord:stop",
    "sessionRecord:pause",
    "sessionRecord:resume",
    "addAudioClipFromDrop",
    "addMidiClipFromDrop",
    "exportMidi:clip",
    "exportMidi:layer",
    "exportMidi:tracks",
    "exportMidi:scenes",
    "exportMidi:pool"};

class DispatcherTest : public ::testing::Test {
 protected:
  // The engine holds no Song at the start, and none of this test's when it ends: a new project
  // or a rebuild during a test hands the engine the test's Song.
  DispatcherTest() : song_(2, {0, 1}), scheduler_(song_.get()) {
    AudioServer::instance()->setSong(nullptr);
    CreateUiBuses();
    view_ = std::make_shared<test::FakeWebView>();
    SetMainShellWebView(view_);
    SetMainShellPageLive(true);
    generation_ = AdvanceMainShellSessionGeneration();
  }
  ~DispatcherTest() override {
    SetPageRequestLimitsForTesting(nullptr);
    SetMainShellWebView(nullptr);
    DestroyUiBuses();
    AudioServer::instance()->setSong(nullptr);
  }

  void Send(const json& request) { Send(request.dump()); }
  void Send(const std::string& text, const std::string& source = test::FakeWebView::kEntryUri) {
    if (text.size() < 4096) test::KeepPageMessageSeed(text);
    HandleMainShellWebMessageReceived(view_, view_.get(), source, text);
  }

  test::SmallSong song_;
  test::FakeUiScheduler scheduler_;
  test::FakeMessageBoxService boxes_;
  test::FakeFileDialogService dialogs_;
  test::FakeShellLauncher launcher_;
  std::shared_ptr<test::FakeWebView> view_;
  uint64_t generation_ = 0;
};

// What reaches the page right after the "received" receipt, by type: the ones the dispatcher
// carries out itself without a reply of their own, which end with the "done" receipt, and the
// ones that go on later, which have nothing more during their dispatch.
const std::set<std::string> kQuietTypes = {
    "spaAppModalVisibility", "unsavedClosePromptResponse", "unsavedProjectTransitionPromptResponse",
    "manualSaveAudioPromptResponse", "undoGestureBegin", "undoGestureEnd", "waveformTrace",
    "clipsPool:requestState", "videoCapture:openFolder", "videoCapture:browseFolder", "midiPanic",
    "bpmNote:captureBase", "getMetronomeState", "previewUiZoom", "sessionRecord:openFolder", "sessionRecord:stop",
    "sessionRecord:pause", "sessionRecord:resume", "midiPedal:subscribe"};
const std::set<std::string> kLaterTypes = {
    "exportMidi:clip", "exportMidi:layer", "exportMidi:tracks", "exportMidi:scenes", "exportMidi:pool",
    "projectTemplates:directory:browse", "projectTemplates:refresh", "projectTemplates:addCurrent",
    "projectTemplates:remove", "projectSave", "projectSaveAs", "projectLoad", "pluginDirectories:browse",
    "midiMap:exportAll", "midiMap:importAll", "midiMap:exportGlobal", "midiMap:importGlobal"};
const std::map<std::string, json> kDoneWithoutArguments = {
    {"setTrackName", true}, {"toggleGlobalContinuousOverdub", true}, {"addTrack", true}, {"selectNextTrack", true},
    {"getSelectedTrack", nullptr}, {"transportPlay", true},
    {"transportPause", true}, {"transportToggle", true}, {"transportStop", true}, {"transportFullStop", true},
    {"tempo:set", true}, {"tempo:reset", true}, {"tempo:tap", true}, {"globalMidiSwing:set", true},
    {"metronome:setEnabled", true}, {"metronome:setVolume", true}, {"metronome:setRoute", true},
    {"sessionUndo", true}, {"sessionRedo", true}, {"setAudioMidiState", true}, {"setPreferences", true},
    {"setUiLayoutState", true}, {"master:setOutputChannels", true}, {"pfl:setOutputChannels", true},
    {"diagnosticLog:openDirectory", true}, {"diagnosticLog:openFile", true},
    {"addScene", true}, {"setSceneChainIds", true}, {"setSceneChainState", true}, {"setSceneChainPaused", true},
    {"midiMap:clearAll", true}, {"midiMap:clearGlobal", true}};
// The requests answered with a state message of their own rather than an "ack".
const std::map<std::string, std::string> kStateAnswers = {
    {"getAudioMidiState", "audioMidiState"}, {"getAudioConfig", "audioConfig"}, {"getPreferences", "preferencesState"},
    {"getSession", "sessionInit"}, {"rebuildSession", "sessionInit"}, {"newProject", "sessionInit"},
    {"requestLayerWaveform", "layerWaveform"}, {"requestRmTakeWaveform", "rmTakeWaveform"},
    {"browser:getState", "browser:state"}, {"browser:listDrives", "browser:dir"}, {"browser:listDir", "browser:dir"},
    {"sessionRecord:start", "sessionRecordInfo"}, {"midiMap:getAll", "midiMapAllList"},
    {"midiMap:getGlobal", "midiMapGlobalList"}};
const std::set<std::string> kChromeTypes = {"windowDrag", "windowMinimize", "windowMaximizeToggle",
                                            "windowFullscreenToggle", "windowClose"};

TEST_F(DispatcherTest, EveryTypeReachesItsRow) {
  for (const std::string& type : kAllTypes) {
    view_->Clear();
    Send(json{{"type", type}, {"_hostBridgeRequestId", "r-" + type}});
    const auto messages = view_->Messages();
    ASSERT_FALSE(messages.empty()) << type;
    EXPECT_EQ(messages[0]["type"], "commandAck") << type;
    EXPECT_EQ(messages[0]["phase"], "received") << type;
    EXPECT_EQ(messages[0]["commandType"], type) << type;
    if (kChromeTypes.count(type) != 0) {
      // No main window exists here, so the chrome types are not taken.
      ASSERT_EQ(messages.size(), 2u) << type;
      EXPECT_EQ(messages[1]["phase"], "unhandled") << type;
      continue;
    }
    if (kLaterTypes.count(type) != 0) {
      EXPECT_EQ(messages.size(), 1u) << type << ": " << messages.back().dump();
      continue;
    }
    ASSERT_GE(messages.size(), 2u) << type;
    // Exactly one final reply: the handler's "ack", or else the "done" receipt at the end.
    int finals = 0;
    for (size_t i = 1; i < messages.size(); ++i) {
      finals += messages[i].value("_hostBridgeRequestId", "") == "r-" + type;
    }
    EXPECT_EQ(finals, 1) << type;
    const json& last = messages.back();
    const bool closed = last["type"] == "commandAck" && last["phase"] == "done" && last["ok"] == true;
    if (kQuietTypes.count(type) != 0) {
      EXPECT_EQ(messages.size(), 2u) << type << ": " << messages.back().dump();
      EXPECT_TRUE(closed) << type;
      continue;
    }
    const json& answer = messages[1];
    if (auto state = kStateAnswers.find(type); state != kStateAnswers.end()) {
      EXPECT_EQ(answer["type"], state->second) << type;
      continue;
    }
    if (type.rfind("youtube", 0) == 0 || type.rfind("videoCapture:", 0) == 0) {
      EXPECT_NE(answer["type"], "ack") << type;
      EXPECT_FALSE(answer.contains("_hostBridgeRequestId")) << type;
      EXPECT_TRUE(closed) << type;
      continue;
    }
    EXPECT_FALSE(closed) << type;
    EXPECT_EQ(answer["type"], "ack") << type;
    EXPECT_EQ(answer["_hostBridgeRequestId"], "r-" + type) << type;
    if (answer.value("error", "") == "notImplemented") {
      const std::string op = type == "setTrackQuantizeMode" ? "convertTrackToQModeMulti" : type;
      EXPECT_EQ(answer["op"], op) << type;
      EXPECT_EQ(answer["ok"], false) << type;
    } else {
      // The handlers answer their own failures on a request without arguments, but for the
      // few that are carried out without any (their "ok", null where the reply has none).
      EXPECT_EQ(answer["op"], type) << type;
      const auto done = kDoneWithoutArguments.find(type);
      EXPECT_EQ(answer.value("ok", json()), done == kDoneWithoutArguments.end() ? json(false) : done->second) << type;
    }
  }
}

// Every type naming a track, scene and layer that exist, with each member a reply may repeat set
// to a long text in turn (and a long unknown type): what the request gets at once repeats at most
// a short prefix of it, whether it is refused, taken, or refused for a full command queue.
TEST_F(DispatcherTest, RepliesRepeatAtMostAShortPrefixOfAMember) {
  // The handlers that work on the engine's Song find this test's.
  AudioServer::instance()->setSong(std::shared_ptr<Song>(song_.get(), [](Song*) {}));
  const std::string runPastTheLimit(kReplyEchoLimitBytes + 1, 'x');
  const std::string longText = "t1" + std::string(4096, 'x');
  const char* const members[] = {"trackId",    "sceneId",     "layerId",     "where",       "deviceName",
                                 "srcTrackId", "destTrackId", "srcSceneId",  "destSceneId", "srcLayerId",
                                 "fromTrackId", "toTrackId",  "targetSceneId", "param",     "childId",
                                 "path",       "filepath",    "msgType",     "ctrlType"};
  struct Sent {
    std::string type;
    json request;
  };
  std::vector<Sent> sent;
  for (const std::string& type : kAllTypes) {
    for (const char* member : members) {
      json request = {{"type", type}, {"_hostBridgeRequestId", "long"}, {"trackId", "t1"}, {"sceneId", "sc1"},
                      {"layerId", "0"}};
      request[member] = longText;
      sent.push_back({type, std::move(request)});
    }
  }
  sent.push_back({"unknown", json{{"type", longText}, {"_hostBridgeRequestId", "long"}}});
  for (const Sent& s : sent) {
    view_->Clear();
    Send(s.request);
    for (const std::string& message : view_->posted) {
      EXPECT_EQ(message.find(runPastTheLimit), std::string::npos) << s.request.dump().substr(0, 120) << "\n"
                                                                  << message.substr(0, 400);
    }
  }
}

TEST_F(DispatcherTest, UnknownTypeGetsAnUnhandledReceiptOnlyWithAnId) {
  Send(json{{"type", "noSuchType"}, {"_hostBridgeRequestId", "x1"}});
  Send(json{{"type", "noSuchType"}});
  Send(json{{"_hostBridgeRequestId", "x2"}});
  const auto m = view_->Messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1]["phase"], "unhandled");
  EXPECT_EQ(m[1]["error"], "unhandledMessageType");
  EXPECT_EQ(m[1]["_hostBridgeRequestId"], "x1");
  EXPECT_EQ(m[3]["commandType"], "");
  EXPECT_EQ(m[3]["phase"], "unhandled");
}

TEST_F(DispatcherTest, RequestWithoutIdGetsNoReceiptAndAReplyWithoutId) {
  Send(json{{"type", "toggleTrackMute"}, {"trackId", "t1"}});
  Send(json{{"type", "toggleTrackMute"}, {"requestId", 7}});
  ASSERT_EQ(view_->posted.size(), 2u);
  for (const auto& m : view_->Messages()) {
    EXPECT_EQ(m["type"], "ack");
    EXPECT_FALSE(m.contains("_hostBridgeRequestId"));
  }
}

TEST_F(DispatcherTest, OnlyTheAppEntryDocumentIsHeard) {
  struct Case {
    std::string source;
    bool heard;
  } cases[] = {
      {"tarnwick-app://app/index.html", true},
      {"tarnwick-app://app/index.html?debug=1", true},
      {"tarnwick-app://app/", true},
      {"tarnwick-app://app/#tracks", true},
      {"tarnwick-app://app/other.html", false},
      {"tarnwick-app://app/index.htmlx", false},
      {"tarnwick-app://app/sub/", false},
      {"TARNWICK-APP://app/index.html", false},
      {"https://example.com/index.html", false},
      {"", false},
  };
  for (const auto& c : cases) {
    view_->Clear();
    Send(json{{"type", "toggleTrackMute"}, {"_hostBridgeRequestId", "s"}}.dump(), c.source);
    EXPECT_EQ(!view_->posted.empty(), c.heard) << c.source;
  }
}

TEST_F(DispatcherTest, OtherSendersAndNonObjectsAreDropped) {
  auto other = std::make_shared<test::FakeWebView>();
  HandleMainShellWebMessageReceived(view_, other.get(), test::FakeWebView::kEntryUri,
                                    json{{"type", "toggleTrackMute"}, {"_hostBridgeRequestId", "a"}}.dump());
  Send(std::string("[1,2]"));
  Send(std::string("{not json"));
  Send(std::string("\"text\""));
  EXPECT_TRUE(view_->posted.empty());
}

TEST_F(DispatcherTest, AHandlerExceptionStopsAtTheDispatchWithAnErrorReceipt) {
  // A numeric "path" cannot be read with its string default: the handler throws.
  Send(json{{"type", "browser:openExternal"}, {"path", 5}, {"_hostBridgeRequestId", "e1"}});
  Send(json{{"type", 3}, {"_hostBridgeRequestId", "e2"}});
  const auto m = view_->Messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0]["phase"], "received");
  EXPECT_EQ(m[1]["phase"], "error");
  EXPECT_EQ(m[1]["error"], "invalidRequest");
  EXPECT_EQ(m[1]["ok"], false);
  EXPECT_EQ(m[2]["_hostBridgeRequestId"], "e2");
  EXPECT_EQ(m[2]["phase"], "error");
  EXPECT_TRUE(GetCurrentWebRequestId().empty());
}

TEST_F(DispatcherTest, RequestsPastTheLimitsGetAnErrorReceiptAndReachNoHandler) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string atLimit = std::string(31, '[') + std::string(31, ']');
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // "" when the request goes on to its handler; null when nothing is posted
  };
  const Case cases[] = {
      {"crashInput", R"({"type":"fireCell","trackId":)" + deep + R"(,"_hostBridgeRequestId":"d"})", "requestTooDeep"},
      {"idBeforeTheDepth", R"({"requestId":"d","type":"fireCell","trackId":)" + deep + "}", "requestTooDeep"},
      {"numericIdIsNoId", R"({"type":"fireCell","_hostBridgeRequestId":1,"requestId":"d","x":)" + deep + "}",
       "requestTooDeep"},
      {"withoutId", R"({"type":"fireCell","trackId":)" + deep + "}", nullptr},
      {"deepAndBroken", R"({"type":"fireCell","_hostBridgeRequestId":"d","trackId":)" + deep, nullptr},
      {"tooLarge",
       R"({"type":"fireCell","_hostBridgeRequestId":"d","x":")" + std::string(kPageRequestBytes, 'x') + R"("})",
       "requestTooLarge"},
      {"atTheLimits", R"({"type":"fireCell","_hostBridgeRequestId":"d","trackId":)" + atLimit + "}", ""},
  };
  for (const Case& c : cases) {
    view_->Clear();
    Send(c.text);
    const auto m = view_->Messages();
    if (c.error == nullptr) {
      EXPECT_TRUE(m.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(m.empty()) << c.name;
    EXPECT_EQ(m[0]["type"], "commandAck") << c.name;
    EXPECT_EQ(m[0]["_hostBridgeRequestId"], "d") << c.name;
    EXPECT_EQ(m[0]["commandType"], "fireCell") << c.name;
    if (*c.error == '\0') {
      EXPECT_EQ(m[0]["phase"], "received") << c.name;
      continue;
    }
    ASSERT_EQ(m.size(), 1u) << c.name;
    EXPECT_EQ(m[0]["ok"], false) << c.name;
    EXPECT_EQ(m[0]["phase"], "error") << c.name;
    EXPECT_EQ(m[0]["error"], c.error) << c.name;
  }
  // Nothing reached the core (the request at the limits names no track).
  CoreCommandBusRef bus = AcquireCoreCommandBus();
  ASSERT_TRUE(bus);
  size_t queued = 0;
  for (CoreCommand command; bus->tryPop(command); command = CoreCommand{}) {
    ++queued;
    ReleaseCoreCommand(command);
  }
  EXPECT_EQ(queued, 0u);
}

// `request` with its member `pad` filled to make the text exactly `bytes` long: one string, or
// (for a request whose other strings are all short) an array of strings none longer than a
// small request's string may be.
std::string OfSize(json request, const char* pad, size_t bytes, bool array = false) {
  request[pad] = "@pad@";
  std::string text = request.dump();
  const size_t at = text.find("\"@pad@\"");
  const size_t room = bytes - (text.size() - 7);  // what the member's value takes
  std::string value;
  value.reserve(room);
  if (!array) {
    value = '"' + std::string(room - 2, 'A') + '"';
  } else {
    // Written by hand: a library's dump of megabytes of strings takes seconds in this build.
    const size_t kPiece = kPageRequestBytes / 2;
    value = "[";
    auto piece = [&value](size_t length) {
      value += value.size() > 1 ? ",\"" : "\"";
      value.append(length, 'A');
      value += '"';
    };
    while (room - value.size() > 2 * (kPiece + 3) + 1) piece(kPiece);
    piece(room - value.size() - (value.size() > 1 ? 3 : 2) - 1);
    value += ']';
  }
  text.replace(at, 7, value);
  return text;
}

// Every kind of request at its size limit and one byte past it, and the texts whose type or
// strings decide: a request goes on to its handler, or is refused before it is parsed with its
// id, and the next request is answered at once.
TEST_F(DispatcherTest, EachRequestIsReadUpToItsTypesSizeLimitAndRefusedPastIt) {
  // The two large kinds at lowered limits: a gigabyte is no test's to build, and the time their
  // real sizes take is measured in bench/ui_dispatch_bench.cpp.
  PageRequestLimits lowered;
  lowered.noteList.maxBytes = size_t{2} << 20;
  lowered.upload.maxBytes = size_t{4} << 20;
  SetPageRequestLimitsForTesting(&lowered);
  const size_t kRequest = kPageRequestBytes;
  const size_t kNotes = lowered.noteList.maxBytes;
  const size_t kUpload = lowered.upload.maxBytes;
  const json rename = {{"type", "setTrackName"}, {"trackId", "t1"}, {"_hostBridgeRequestId", "q"}};
  // The note list names no cell (this session has no engine to find one in): what is timed is its
  // reading.
  const json notes = {{"type", "midiClip:setNotes"}, {"trackId", "t1"}, {"sceneId", "none"}, {"layerId", "0"},
                      {"notes", json::array()}, {"_hostBridgeRequestId", "q"}};
  const json upload = {{"type", "importAudioFile"}, {"name", "a.wav"}, {"mime", "audio/wav"},
                       {"_hostBridgeRequestId", "q"}};
  json drop = {{"type", "addAudioClipFromDrop"}, {"trackId", "t1"}, {"sceneId", "sc1"}, {"fileName", "a.wav"},
               {"_hostBridgeRequestId", "q"}};
  json longName = upload;
  longName["name"] = std::string(kPageRequestBytes + 1, 'n');
  std::string escapedType = OfSize(upload, "dataBase64", kUpload);
  escapedType.replace(escapedType.find("importAudioFile"), 15, R"(import\u0041udioFile)");
  escapedType.erase(escapedType.find("AAAAA"), 5);  // as long as before
  std::string twoTypes = OfSize(upload, "dataBase64", kRequest + 1);
  twoTypes.insert(twoTypes.size() - 1, R"(,"type":"setTrackName")");
  // A byte-order mark before the text, which the parse steps over.
  const std::string kMark = "\xEF\xBB\xBF";
  // An id of 300 bytes written as 1,800 bytes of escapes, read as it decodes.
  json escapedIdRename = rename;
  escapedIdRename["_hostBridgeRequestId"] = "@id@";
  std::string escapedId = OfSize(escapedIdRename, "name", kRequest + 1);
  std::string idEscapes;
  for (int i = 0; i < 300; ++i) idEscapes += "\\u0041";
  escapedId.replace(escapedId.find("@id@"), 4, idEscapes);

  struct Case {
    const char* name;
    std::string text;
    const char* type;  // the type the page learns
    bool refused;
    std::string id = "q";  // the id the page learns
  };
  const Case cases[] = {
      {"renameAtItsLimit", OfSize(rename, "name", kRequest), "setTrackName", false},
      {"renamePastItsLimit", OfSize(rename, "name", kRequest + 1), "setTrackName", true},
      // The name comes first and the id last: the type and the id are read past 100 MB.
      {"renameOf100MB",
       R"({"name":")" + std::string(size_t{100} << 20, 'x') +
           R"(","type":"setTrackName","trackId":"t1","_hostBridgeRequestId":"q"})",
       "setTrackName", true},
      {"unknownTypePastTheSmallLimit",
       OfSize({{"type", "noSuchType"}, {"_hostBridgeRequestId", "q"}}, "x", kRequest + 1), "noSuchType", true},
      {"noTypePastTheSmallLimit", OfSize({{"_hostBridgeRequestId", "q"}}, "x", kRequest + 1), "", true},
      {"noteListAtItsLimit", OfSize(notes, "pad", kNotes, true), "midiClip:setNotes", false},
      {"noteListPastItsLimit", OfSize(notes, "pad", kNotes + 1, true), "midiClip:setNotes", true},
      {"uploadAtItsLimit", OfSize(upload, "dataBase64", kUpload), "importAudioFile", false},
      {"uploadPastItsLimit", OfSize(upload, "dataBase64", kUpload + 1), "importAudioFile", true},
      {"dropAtItsLimit", OfSize(drop, "dataUrl", kUpload), "addAudioClipFromDrop", false},
      {"dropPastItsLimit", OfSize(drop, "dataUrl", kUpload + 1), "addAudioClipFromDrop", true},
      {"uploadTypeWrittenWithAnEscape", escapedType, "importAudioFile", false},
      {"theLastOfTwoTypesCounts", twoTypes, "setTrackName", true},
      {"anUploadsOtherStringPastItsLimit", longName.dump(), "importAudioFile", true},
      {"aMarkBeforeAnUploadPastTheSmallLimit", kMark + OfSize(upload, "dataBase64", kRequest + 1), "importAudioFile",
       false},
      {"aMarkBeforeARenamePastItsLimit", kMark + OfSize(rename, "name", kRequest), "setTrackName", true},
      {"anIdWrittenWithEscapes", escapedId, "setTrackName", true, std::string(300, 'A')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_->Clear();
    Send(c.text);
    const auto m = view_->Messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0]["type"], "commandAck");
    EXPECT_EQ(m[0]["_hostBridgeRequestId"], c.id);
    EXPECT_EQ(m[0]["commandType"], c.type);
    if (c.refused) {
      ASSERT_EQ(m.size(), 1u);
      EXPECT_EQ(m[0]["ok"], false);
      EXPECT_EQ(m[0]["phase"], "error");
      EXPECT_EQ(m[0]["error"], "requestTooLarge");
    } else {
      EXPECT_EQ(m[0]["phase"], "received");
      const auto reply = std::find_if(m.begin(), m.end(), [](const json& x) { return x.value("type", "") == "ack"; });
      ASSERT_NE(reply, m.end());
      EXPECT_EQ((*reply)["op"], c.type);
      EXPECT_EQ((*reply)["_hostBridgeRequestId"], c.id);
    }
    // Whatever came before, the next request is answered during its dispatch.
    view_->Clear();
    Send(json{{"type", "toggleTrackMute"}, {"trackId", "t1"}, {"_hostBridgeRequestId", "next"}});
    const auto next = view_->Messages();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[1]["type"], "ack");
    EXPECT_EQ(next[1]["_hostBridgeRequestId"], "next");
  }
  CoreCommandBusRef bus = AcquireCoreCommandBus();
  for (CoreCommand command; bus && bus->tryPop(command); command = CoreCommand{}) ReleaseCoreCommand(command);
}

// A page that cuts a string between the halves of a character sends a lone surrogate escape:
// it is read as U+FFFD and the request goes on, within the limits or past them.
TEST_F(DispatcherTest, ALoneSurrogateIsReadAsTheReplacementCharacter) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  Send(std::string(R"({"type":"setTrackName","trackId":"t1","name":"Lead \ud83c","_hostBridgeRequestId":"n1"})"));
  Send(std::string(R"({"type":"setTrackName","trackId":"t1","name":"Bass","_hostBridgeRequestId":"n\udc00"})"));
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  Send(R"({"type":"setTrackName","_hostBridgeRequestId":"d\ud83c","name":)" + deep + "}");
  const auto m = view_->Messages();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0]["phase"], "received");
  EXPECT_EQ(m[1]["type"], "ack");
  EXPECT_EQ(m[1]["_hostBridgeRequestId"], "n1");
  EXPECT_EQ(m[1]["ok"], true);
  EXPECT_EQ(m[1]["name"], "Lead " + kReplacement);
  EXPECT_EQ(m[2]["_hostBridgeRequestId"], "n" + kReplacement);
  EXPECT_EQ(m[3]["type"], "ack");
  EXPECT_EQ(m[3]["_hostBridgeRequestId"], "n" + kReplacement);
  EXPECT_EQ(m[4]["_hostBridgeRequestId"], "d" + kReplacement);
  EXPECT_EQ(m[4]["error"], "requestTooDeep");
}

TEST_F(DispatcherTest, FilePathPrefersANonEmptyFilepath) {
  EXPECT_EQ(ReadRequestFilePath(json{{"filepath", ""}, {"path", "/p"}}), "/p");
  EXPECT_EQ(ReadRequestFilePath(json{{"filepath", "/f"}, {"path", "/p"}}), "/f");
  EXPECT_EQ(ReadRequestFilePath(json{{"filepath", 3}, {"path", "/p"}}), "/p");
  EXPECT_EQ(ReadRequestFilePath(json{{"path", 3}}), "");
}

// Work carried on after the dispatch answers as the request it was queued for; work whose
// session ended is dropped, and only a request with an id hears of it, once.
TEST_F(DispatcherTest, DeferredRepliesCarryTheirRequestIdAndStaleSessionsDropThem) {
  Send(json{{"type", "exportMidi:clip"}, {"_hostBridgeRequestId", "d1"}});
  Send(json{{"type", "exportMidi:pool"}, {"_hostBridgeRequestId", "d2"}, {"extra", 1}});
  Send(json{{"type", "noSuchType"}, {"_hostBridgeRequestId", "u1"}});  // handled meanwhile
  EXPECT_EQ(view_->posted.size(), 4u);
  scheduler_.RunDue();
  const auto replies = view_->MessagesOfType("ack");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["op"], "exportMidi:clip");
  EXPECT_EQ(replies[0]["_hostBridgeRequestId"], "d1");
  EXPECT_EQ(replies[1]["op"], "exportMidi:pool");
  EXPECT_EQ(replies[1]["_hostBridgeRequestId"], "d2");
  EXPECT_EQ(view_->MessagesOfType("commandAck").size(), 4u);  // nothing closes an answered request
  view_->Clear();
  Send(json{{"type", "exportMidi:layer"}});
  Send(json{{"type", "exportMidi:layer"}, {"_hostBridgeRequestId", "d3"}});
  AdvanceMainShellSessionGeneration();
  view_->Clear();
  scheduler_.RunDue();
  const auto m = view_->Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["type"], "commandAck");
  EXPECT_EQ(m[0]["_hostBridgeRequestId"], "d3");
  EXPECT_EQ(m[0]["phase"], "dropped");
  EXPECT_EQ(m[0]["ok"], false);
  EXPECT_EQ(m[0]["error"], "sessionChanged");
}

}  // namespace
}  // namespace tw
