/*
 * Runs project load, save and save-as requests against a fake page, fake dialogs and message boxes
 * and a UI clock moved by hand, then checks what was posted, asked and written. A test prepares
 * the Song, calls the request, runs scheduler_ so the queued stages happen, and reads the messages
 * view_ collected. Saves also use a real writer thread, so waiting for one takes real time too.
 * Prompts, the modal suppression depth and AudioServer live outside the fixture, so what a test
 * leaves there must be undone before the next one starts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

#include "engine/audio_server.h"

#include "persistence/project_files.h"
#include "support/fake_file_dialog_service.h"
#include "support/fake_message_box.h"
#include "support/fake_port_audio.h"
#include "support/fake_ui_scheduler.h"
#include "support/fake_web_view.h"
#include "support/log_capture.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"
#include "support/small_song.h"
#include "ui/host/main_shell_web_view.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "plugins/plugin_gui_manager.h"
#include "ui/requests/project_load_request.h"
#include "ui/requests/project_save_request.h"
#include "ui/requests/project_transition_prompt.h"
#include "ui/publish/session_init_senders.h"

namespace tw {
namespace {

using nlohmann::json;

// Members are destroyed in reverse order: temp_ comes first so that its folder outlives the
// others, and song_ comes before scheduler_, which is built from song_.get().
class ProjectRequestsTest : public ::testing::Test {
 protected:
  ProjectRequestsTest() : song_(2, {0}), scheduler_(song_.get()) {
    InstallProjectFiles();
    view_ = std::make_shared<test::FakeWebView>();
    InitializeMainShellWebViewRuntime(view_, AdvanceMainShellSessionGeneration());
    // The page must finish loading and the start-up messages must run out before Clear, so that
    // Message(0) and the exact type lists in the tests count from the first message a request
    // causes.
    view_->CompleteNavigation(true);
    scheduler_.RunDue();
    view_->Clear();
  }
  ~ProjectRequestsTest() override {
    // A test may end with a prompt still open, as the unsaved-changes one does. The suppression
    // depth does not belong to the fixture, so whatever shutdown leaves of it is popped here;
    // otherwise a later test that expects a depth of 0 or 1 would fail.
    ShutdownMainShellWebViewRuntime();
    while (GetPluginEditorModalSuppressionDepth() > 0) PopPluginEditorModalSuppression();
  }

  // An empty path makes the load ask for a file through dialogs_ instead of loading one.
  void Load(const std::string& path) {
    ExecuteProjectLoadRequest(nullptr, view_, view_, path,
                              [](platform::WebView* v, Song* s, std::optional<bool> f) { PostSessionInitSnapshot(v, s, f); },
                              false);
  }
  // Keeps posting order and repeats, since one operation can post the same label twice, for
  // instance to show the overlay and then to hide it.
  std::vector<std::string> Labels() {
    std::vector<std::string> labels;
    for (const auto& m : view_->MessagesOfType("projectOperation")) labels.push_back(m["label"]);
    return labels;
  }
  // Lets the UI clock and the save's writer thread run until `done` or about two seconds pass.
  template <class Done>
  void RunUntil(Done done) {
    // The 200 rounds of 10 ms are the two real seconds; the UI clock meanwhile moves up to 200 x
    // 50 = 10000 ms. Running out is not reported, so callers must check the condition again
    // afterwards.
    for (int i = 0; i < 200 && !done(); ++i) {
      scheduler_.AdvanceMs(50);
      // Moving the fake clock does not drive the writer thread, which needs real time to finish.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string WriteFile(const std::string& name, const std::string& text) {
    const auto path = temp_.path() / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(path) << text;
    return path.string();
  }

  test::ScopedTempDir temp_;
  test::SmallSong song_;
  test::FakeUiScheduler scheduler_;
  test::FakeMessageBoxService boxes_;
  test::FakeFileDialogService dialogs_;
  std::shared_ptr<test::FakeWebView> view_;
};

TEST_F(ProjectRequestsTest, LoadWithoutPathOnlyReportsTheDialogOutcome) {
  // No answer is queued in dialogs_, which counts as the user cancelling.
  Load("");
  scheduler_.RunDue();
  EXPECT_EQ(view_->Types(), std::vector<std::string>{"projectOperation"});
  EXPECT_EQ(view_->Message(0)["cancelled"], true);
  EXPECT_EQ(view_->Message(0)["label"], "Project load cancelled");

  view_->Clear();
  dialogs_.answers.push_back("/some/set.twp");
  Load("");
  // A full second, far beyond a load's 250 ms delay, shows that choosing a file just reports its
  // path to the page and starts no load.
  scheduler_.AdvanceMs(1000);
  ASSERT_EQ(view_->Types(), std::vector<std::string>{"projectLoadSelected"});
  EXPECT_EQ(view_->Message(0)["filepath"], "/some/set.twp");
}

TEST_F(ProjectRequestsTest, UnsavedChangesAskThePageOnceAndAReloadLetsTheNextLoadAskAgain) {
  // One revision past the saved one is what counts as unsaved changes.
  song_->editRevision = song_->savedRevision + 1;
  Load("/x.twp");
  scheduler_.RunDue();
  EXPECT_EQ(view_->Types(), std::vector<std::string>{"unsavedProjectTransitionPrompt"});
  Load("/y.twp");  // not kept while the first waits: answered at once
  scheduler_.RunDue();
  ASSERT_EQ(view_->Types(), (std::vector<std::string>{"unsavedProjectTransitionPrompt", "ack"}));
  EXPECT_EQ(view_->Message(1)["reason"], "confirmationPending");
  const uint64_t oldId = view_->Message(0)["requestId"];
  view_->Reload();
  EXPECT_FALSE(IsProjectTransitionPromptPending());
  HandleUnsavedProjectTransitionPromptResponse(oldId, "discard");  // late: nothing happens
  scheduler_.AdvanceMs(1000);
  // Still the prompt and the one ack: the late answer brought neither a load nor a reply.
  EXPECT_EQ(view_->posted.size(), 2u);
  Load("/z.twp");
  scheduler_.RunDue();
  // One prompt for /x.twp and one for /z.twp; /y.twp got its ack instead.
  EXPECT_EQ(view_->MessagesOfType("unsavedProjectTransitionPrompt").size(), 2u);
}

TEST_F(ProjectRequestsTest, PlaybackWithoutAPageToAskCancelsWithoutTheNativeBox) {
  song_->transportRunning = true;
  view_->KillWebProcess();
  Load("/x.twp");
  scheduler_.RunDue();
  EXPECT_TRUE(boxes_.requests.empty());
  const auto acks = view_->MessagesOfType("ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["reason"], "confirmationUnavailable");
  EXPECT_EQ(acks[0]["cancelled"], true);
  // Load calls the request directly, with no ScopedWebRequest around it, so there is no id for the
  // ack to carry.
  EXPECT_FALSE(acks[0].contains("_hostBridgeRequestId"));
  EXPECT_EQ(Labels(), std::vector<std::string>{"Project load cancelled"});
  song_->transportRunning = false;
}

TEST_F(ProjectRequestsTest, ARejectedFileLeavesTheSessionAndSaysWhy) {
  // This is valid JSON with an array as its root, so it is the check on the root's type that
  // rejects it and not the parser.
  const std::string path = WriteFile("array.twp", "[1,2,3]");
  const uint64_t before = song_->projectSessionGeneration;
  Load(path);
  scheduler_.AdvanceMs(300);
  EXPECT_EQ(Labels(), (std::vector<std::string>{"Loading project…", "Loading project…",
                                                "Project load rejected: rootNotObject"}));
  const auto acks = view_->MessagesOfType("ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["error"], "rootNotObject");
  EXPECT_EQ(acks[0]["filepath"], path);
  EXPECT_EQ(song_->projectSessionGeneration, before);
}

TEST_F(ProjectRequestsTest, AWebViewSessionRestartedWithinTheDelayCancelsTheLoadSilently) {
  const std::string path = WriteFile("array.twp", "[1]");
  Load(path);
  scheduler_.RunDue();
  EXPECT_EQ(Labels(), std::vector<std::string>{"Loading project…"});
  // The load belongs to the generation it began under. Once that has moved on, the delayed stage
  // ends without a message; otherwise this array file would bring a rejection label and an ack, as
  // in the test above.
  AdvanceMainShellSessionGeneration();
  scheduler_.AdvanceMs(300);
  EXPECT_EQ(view_->posted.size(), 1u);
}

TEST_F(ProjectRequestsTest, SaveWithAPathWhileStoppedWritesAndReports) {
  const std::string path = (temp_.path() / "song.twp").string();
  song_->projectPath = path;
  // The deleter does nothing because song_ keeps ownership; AudioServer just borrows the Song.
  AudioServer::instance()->setSong(std::shared_ptr<Song>(song_.get(), [](Song*) {}));
  {
    // As the dispatcher hands the request over.
    ScopedWebRequest request(std::make_shared<WebRequestTicket>("s7", "projectSave", nullptr));
    // The ticket's scope closes long before the file is written, yet the final ack must carry
    // "s7", so the save has to hold on to the request itself.
    ExecuteProjectSaveRequest(nullptr, view_);
  }
  scheduler_.RunDue();
  EXPECT_EQ(Labels(), std::vector<std::string>{"Saving project…"});
  // Waiting for the error box as well lets a failed save end the loop early instead of using up
  // all its rounds.
  RunUntil([&] { return !view_->MessagesOfType("projectSaved").empty() || !boxes_.requests.empty(); });
  // Detached before the first ASSERT, which would leave the function on failure and let
  // AudioServer keep a pointer to a destroyed Song.
  AudioServer::instance()->setSong(nullptr);
  EXPECT_TRUE(dialogs_.requests.empty());
  const auto saved = view_->MessagesOfType("projectSaved");
  ASSERT_EQ(saved.size(), 1u) << view_->posted.back();
  EXPECT_EQ(saved[0]["filepath"], path);
  const auto acks = view_->MessagesOfType("ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["op"], "projectSave");
  EXPECT_EQ(acks[0]["path"], path);
  EXPECT_EQ(acks[0]["_hostBridgeRequestId"], "s7");
  EXPECT_FALSE(acks[0].contains("ok"));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(ProjectRequestsTest, SaveAsWithTheDialogCancelledPostsNothing) {
  ExecuteProjectSaveAsRequest(nullptr, view_);
  scheduler_.AdvanceMs(200);
  ASSERT_EQ(dialogs_.requests.size(), 1u);
  EXPECT_TRUE(view_->posted.empty());
}

TEST_F(ProjectRequestsTest, ASaveThatCannotStartHidesTheOverlayAndShowsTheBox) {
  // A folder below a file cannot be made, even by root.
  song_->projectPath = "/proc/version/song.twp";
  test::LogCapture log;
  ExecuteProjectSaveRequest(nullptr, view_);
  RunUntil([&] { return !boxes_.requests.empty(); });
  EXPECT_NE(log.Finish().find("[DIAG] WebRequestError request=projectSave(delayed) message=project save capture "
                              "returned false"),
            std::string::npos);
  ASSERT_EQ(Labels(), (std::vector<std::string>{"Saving project…", "Saving project…"}));
  // The second message repeats the label but takes the overlay down, so the labels alone do not
  // tell the two apart.
  EXPECT_EQ(view_->MessagesOfType("projectOperation")[1]["visible"], false);
  ASSERT_EQ(boxes_.requests.size(), 1u);
  EXPECT_EQ(boxes_.requests[0].icon, platform::MessageBoxIcon::Error);
  EXPECT_TRUE(view_->MessagesOfType("projectSaved").empty());
}

// The engine's stream running on a scripted device with the test's Song playing, as a save that
// must ask first finds it; all of it undone at the end.
class PlayingSong {
 public:
  PlayingSong(Song& song, const std::string& path)
      : song_(song), rate_(server_.sampleRate.load()), frames_(server_.framesPerBuffer.load()) {
    // The stream state is reset and the devices are scripted before index 0 is selected and the
    // stream started, so that 0 means the scripted "card".
    test::ResetAudioStreamStateForTest();
    fake_.setHostApis({{"ALSA", paALSA}});
    fake_.setDevices({{"card", 0, 2, 2, 48000, 0.004, 0.004}}, 0, 0);
    server_.selectOutputDevice(0);
    EXPECT_TRUE(server_.reconfigure(48000, 512));
    EXPECT_EQ(server_.start_audio(0), paNoError);
    server_.resume_engine();
    EXPECT_TRUE(AudioServer::isStreamActive());
    song_.projectPath = path;
    song_.transportRunning.store(true);
    server_.setSong(std::shared_ptr<Song>(&song_, [](Song*) {}));
  }
  ~PlayingSong() {
    // The transport stops and the borrowed Song is detached before the stream is closed. The fake
    // is still installed at this point, because members go after the destructor's body.
    song_.transportRunning.store(false);
    server_.setSong(nullptr);
    server_.stop_audio();
    server_.selectOutputDevice(-1);
    // AudioServer is shared by the whole test program, so the rate and buffer size that
    // reconfigure replaced with 48000 and 512 are put back.
    server_.sampleRate.store(rate_);
    server_.framesPerBuffer.store(frames_);
    test::ResetAudioStreamStateForTest();
  }
  PlayingSong(const PlayingSong&) = delete;
  PlayingSong& operator=(const PlayingSong&) = delete;

 private:
  Song& song_;
  test::FakePortAudio fake_;
  test::ScopedFakePortAudio installed_{fake_};
  // Must stay above rate_ and frames_: members are initialized in declaration order, and both read
  // their values through this reference.
  AudioServer& server_ = *AudioServer::instance();
  const double rate_;
  const uint64_t frames_;
};

// While the stream plays a save asks the page first. The prompt goes with its page: after a
// reload its late answer saves nothing and the next save asks again; a page that is not live is
// never asked (the save is cancelled rather than held).
TEST_F(ProjectRequestsTest, TheAudioPromptOfASaveGoesWithItsPage) {
  const std::string path = (temp_.path() / "song.twp").string();
  PlayingSong playing(*song_.get(), path);
  auto prompts = [&] { return view_->MessagesOfType("manualSaveAudioPrompt"); };

  SetMainShellPageLive(true);
  ExecuteProjectSaveRequest(nullptr, view_);
  RunUntil([&] { return !prompts().empty(); });
  ASSERT_EQ(prompts().size(), 1u);
  const uint64_t first = prompts()[0]["requestId"];
  ExecuteProjectSaveRequest(nullptr, view_);  // one prompt at a time
  scheduler_.AdvanceMs(500);
  EXPECT_EQ(prompts().size(), 1u);

  WithdrawPendingPagePrompts();
  // The id belongs to a withdrawn prompt, so even "continue" must write no file.
  HandleManualSaveAudioPromptResponse(first, "continue");
  scheduler_.AdvanceMs(500);
  EXPECT_TRUE(view_->MessagesOfType("projectSaved").empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  ExecuteProjectSaveRequest(nullptr, view_);
  RunUntil([&] { return prompts().size() == 2; });
  ASSERT_EQ(prompts().size(), 2u);
  // A new id keeps a late answer to the first prompt from approving this second save.
  EXPECT_NE(prompts()[1]["requestId"].get<uint64_t>(), first);

  WithdrawPendingPagePrompts();
  SetMainShellPageLive(false);
  ExecuteProjectSaveRequest(nullptr, view_);
  scheduler_.AdvanceMs(500);
  EXPECT_EQ(prompts().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0);
}

// A prompt the page never answers holds later saves only for 10 s: the next save then withdraws
// it (its save cancelled on the page) and asks again. A reload withdraws it at once.
TEST_F(ProjectRequestsTest, AnUnansweredAudioPromptGivesWayAfterTenSecondsAndAReloadAtOnce) {
  const std::string path = (temp_.path() / "song.twp").string();
  PlayingSong playing(*song_.get(), path);
  auto prompts = [&] { return view_->MessagesOfType("manualSaveAudioPrompt"); };
  auto cancelled = [&] {
    size_t n = 0;
    // Adds 1 for a match and 0 otherwise; value() supplies "" where a message has no label.
    for (const auto& m : view_->MessagesOfType("projectOperation")) n += m.value("label", "") == "Save cancelled";
    return n;
  };

  ExecuteProjectSaveRequest(nullptr, view_);
  scheduler_.RunDue();
  ASSERT_EQ(prompts().size(), 1u);
  const uint64_t first = prompts()[0]["requestId"];
  // With the timeout at 10 s this stands at 9999 ms, and the 1 ms step further down reaches the
  // limit exactly. RunDue is used in between because RunUntil moves the clock in 50 ms steps.
  scheduler_.AdvanceMs(kPagePromptAnswerTimeoutMs - 1);
  ExecuteProjectSaveRequest(nullptr, view_);  // the prompt may still be answered
  scheduler_.RunDue();
  EXPECT_EQ(prompts().size(), 1u);
  EXPECT_EQ(cancelled(), 0u);

  scheduler_.AdvanceMs(1);
  ExecuteProjectSaveRequest(nullptr, view_);
  scheduler_.RunDue();
  ASSERT_EQ(prompts().size(), 2u);
  // The one cancelled save is the first; the save sent at 9999 ms added none.
  EXPECT_EQ(cancelled(), 1u);
  EXPECT_EQ(PendingManualSavePromptId(), prompts()[1]["requestId"].get<uint64_t>());
  // One and not two: the withdrawn prompt gave back its level before the new one took its own.
  EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 1);
  HandleManualSaveAudioPromptResponse(first, "continue");  // too late: nothing is saved
  scheduler_.AdvanceMs(500);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NE(PendingManualSavePromptId(), 0u);

  view_->Reload();
  EXPECT_EQ(PendingManualSavePromptId(), 0u);
  EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0);
  ExecuteProjectSaveRequest(nullptr, view_);
  scheduler_.RunDue();
  EXPECT_EQ(prompts().size(), 3u);
  // Pending prompts outlive the fixture, so the third one is cleared before the test ends.
  ClearPendingManualSavePrompt();
}

}  // namespace
}  // namespace tw
