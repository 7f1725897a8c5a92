// The real program under a display, started in a fresh folder whose "web" holds the protocol
// test page: the page's request gets its receipt and reply, a message is pushed to it, a frame
// with an opaque origin cannot reach the host, and files beside the web folder stay out of
// reach; a track the page adds takes the volume the page sets by the id the reply gave. The page
// reports what it saw as unknown request types, which the host prints. What the window shows: a
// page of one colour, or the built-in notice when there is no page. And a page that takes its
// messages slowly, and is sent more than it takes, ends with the picture of the session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/x11_window_capture.h"
#include "support/edit_flood_program.h"
#include "support/scoped_env.h"
#include "support/test_files.h"
#include "support/test_fixtures.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

fs::path ProgramPath() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tarnwick"; }

class WebViewProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(ProgramPath())) << ProgramPath();
    root_ = dir_.path();
    fs::create_directories(root_ / "web");
    fs::create_directories(root_ / "appdata");
    fs::copy_file(tw::test::Fixture("ui/test_page/index.html"), root_ / "web" / "index.html");
    std::ofstream(root_ / "secret.txt") << "not for the page";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  void Start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("LOCALAPPDATA=", 0) != 0) env.push_back(*e);
    }
    env.push_back("LOCALAPPDATA=" + (root_ / "appdata").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = ProgramPath().string();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
    const std::string err = (root_ / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  std::string Stderr() { return tw::test::ReadFile(root_ / "stderr.txt"); }
  bool Reported(const std::string& what) { return Stderr().find("Mensaje no manejado: report:" + what) != std::string::npos; }
  // Waits (at most about 90 s) until every report is in.
  bool WaitForReports(const std::vector<std::string>& reports) {
    for (int i = 0; i < 900; ++i) {
      bool all = true;
      for (const auto& r : reports) all = all && Reported(r);
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  tw::test::ScopedTempDir dir_;
  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(WebViewProgramTest, ThePageTalksToTheHostOnlyFromItsOwnTopDocument) {
  Start();
  ASSERT_TRUE(WaitForReports({"receipt-p1", "reply-p1-toggleTrackRecordMonitor", "pushed-projectOperation-false",
                              "frame-ran", "fetch-404-404-404-200"}))
      << Stderr();
  // The frame's posts never became requests.
  EXPECT_EQ(Stderr().find("fromFrame"), std::string::npos) << Stderr();
  EXPECT_FALSE(Reported("frame-message-reached-host"));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = 0;
  for (int i = 0; i < 600 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Stderr();
}

TEST_F(WebViewProgramTest, ATrackAddedByThePageTakesTheVolumeSetByTheIdItsReplyGave) {
  Start();
  ASSERT_TRUE(WaitForReports({"reply-p3-true-0.5", "added-t"})) << Stderr();
  // The page id the snapshot gave the new track, then the state the page saw for it.
  const std::string marker = "report:added-";
  const std::string text = Stderr();
  const size_t at = text.find(marker) + marker.size();
  const std::string pageId = text.substr(at, text.find('-', at) - at);
  ASSERT_EQ(pageId.rfind('t', 0), 0u) << text;
  EXPECT_TRUE(WaitForReports({"trackState-" + pageId + "-volume-0.5"})) << Stderr();
}

// The centre pixel (0xRRGGBB) of the main window of process `pid` on the test display (the
// splash has the same title but is narrower; other tests' programs share the display); empty
// while the window is not there or has no picture.
std::optional<uint32_t> MainWindowCentre(pid_t pid) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  // Windows of other programs may vanish while they are examined: their errors are ignored.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  auto ownedBy = [&](Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool owned = XGetWindowProperty(display, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                    &data) == Success &&
                 data && format == 32 && count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data) XFree(data);
    return owned;
  };
  Window found = 0;
  std::vector<Window> pending{DefaultRootWindow(display)};
  while (!pending.empty() && !found) {
    const Window w = pending.back();
    pending.pop_back();
    char* name = nullptr;
    if (XFetchName(display, w, &name) && name) {
      XWindowAttributes attributes{};
      if (std::string(name).rfind("Tarnwick 0.3.869", 0) == 0 && XGetWindowAttributes(display, w, &attributes) &&
          attributes.map_state == IsViewable && attributes.width >= 600 && ownedBy(w)) {
        found = w;
      }
      XFree(name);
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, w, &root, &parent, &children, &count)) {
      pending.insert(pending.end(), children, children + count);
      if (children) XFree(children);
    }
  }
  XCloseDisplay(display);
  if (!found) return std::nullopt;
  try {
    const std::unique_ptr<tw::platform::WindowCapture> capture =
        tw::platform::OpenX11WindowCapture(static_cast<uint32_t>(found));
    const std::optional<tw::platform::WindowImage> image = capture->grab();
    if (!image || image->width == 0 || image->height == 0) return std::nullopt;
    uint32_t pixel = 0;
    std::memcpy(&pixel, image->pixels + (image->height / 2) * image->rowBytes + (image->width / 2) * 4, 4);
    return (((pixel >> image->redShift) & 0xFF) << 16) | (((pixel >> image->greenShift) & 0xFF) << 8) |
           ((pixel >> image->blueShift) & 0xFF);
  } catch (const tw::platform::WindowCaptureError&) {
    return std::nullopt;
  }
}

// What a performer sees: a page of one colour fills the window in that colour (the web view
// paints on a display without GL acceleration too), and without any page the window shows the
// built-in notice (its background colour), which standard error also states once.
TEST_F(WebViewProgramTest, TheWindowShowsThePageOrTheNoticeWhenThereIsNone) {
  struct Case {
    const char* what;
    const char* page;
    uint32_t colour;
  } cases[] = {
      {"a page of one colour",
       "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:#1e90ff}</style></head>"
       "<body></body></html>",
       0x1e90ff},
      {"no page", nullptr, 0x101418},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "web");
    if (c.page) {
      fs::create_directories(root_ / "web");
      std::ofstream(root_ / "web" / "index.html") << c.page;
    }
    Start();
    std::optional<uint32_t> centre;
    for (int i = 0; i < 900 && centre != c.colour; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Stderr().find("[WV2] NavigationCompleted: OK") != std::string::npos) centre = MainWindowCentre(pid_);
    }
    ASSERT_TRUE(centre.has_value()) << Stderr();
    EXPECT_EQ(*centre, c.colour) << std::hex << *centre << "\n" << Stderr();
    const std::string err = Stderr();
    const std::string notice = "[WV2] No user interface page found: no \"index.html\" in ";
    const size_t at = err.find(notice);
    EXPECT_EQ(at != std::string::npos, c.page == nullptr) << err;
    if (at != std::string::npos) {
      EXPECT_EQ(err.find(notice, at + 1), std::string::npos) << "said once";
      EXPECT_NE(err.find((root_ / "web").string(), at), std::string::npos) << err;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

// A page that spends 5 ms on every message it takes edits a 16 x 32 set without waiting for its
// replies (mute and solo toggles, scenes added and the last one deleted, cells cleared). Once it
// has every reply it keeps asking for the selected track faster than it can take the answers, a
// busy page that the host always has more to send than it takes: the refresh after its last
// structure edit still reaches it whole, and once the state of every track it toggled has followed
// the toggle's reply (the host answers before the core applies it), its picture equals the one
// getSession brings.
TEST_F(WebViewProgramTest, ASlowBusyPagesPictureEqualsTheSessionOnceItHasEveryReply) {
  const nlohmann::json settings = {{"spendMs", 5},   {"perSecond", 50},     {"requests", 300}, {"seed", 91},
                                   {"flood", false}, {"askEveryMs", 5},     {"compare", true}, {"resetEvery", 30}};
  fs::create_directories(root_ / "run");
  tw::test::EditFloodProgram program(root_ / "run");
  ASSERT_TRUE(program.start(ProgramPath(), tw::test::Fixture("ui/edit_flood_page/index.html"), settings, 16, 32));
  // Generous bounds: a hang guard on a loaded machine, not a measure.
  const auto lags = program.waitForReport("lags-", std::chrono::seconds(600));
  ASSERT_TRUE(lags.has_value()) << program.lastReport("progress-").value_or("the page did not start");
  ASSERT_EQ(nlohmann::json::parse(*lags).value("unanswered", -1), 0) << *lags;
  const auto whole = program.waitForReport("whole-", std::chrono::seconds(600));
  ASSERT_TRUE(whole.has_value()) << "the page's picture did not become whole after its last reply; it lacked "
                                 << program.lastReport("missing-").value_or("?");
  const auto compared = program.waitForReport("compare-", std::chrono::seconds(600));
  ASSERT_TRUE(compared.has_value()) << "getSession did not bring a whole picture";
  EXPECT_EQ(*compared, "equal");
}

}  // namespace
