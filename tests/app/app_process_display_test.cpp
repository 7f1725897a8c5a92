// The real program under a display: start-up to the main window, SIGTERM to a clean exit with
// the shutdown lines in order, a first start that keeps the per-user folder private, and a
// refused second instance; and a start without a display, which says so.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_files.h"

extern char** environ;

namespace {

// The test programs lie in <build>/tests; the program itself in <build>.
std::filesystem::path ProgramPath() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tarnwick";
}

using tw::test::ReadFile;

// Looks for a window titled `title` on the test's X display. Xlib is reached at run time (GTK
// already depends on it), so the test needs no link flags and no X headers of its own.
using XDisplayPtr = void*;
using XWindowId = unsigned long;

class XWindowFinder {
 public:
  XWindowFinder() {
    lib_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (!lib_) return;
    open_ = reinterpret_cast<decltype(open_)>(::dlsym(lib_, "XOpenDisplay"));
    root_ = reinterpret_cast<decltype(root_)>(::dlsym(lib_, "XDefaultRootWindow"));
    close_ = reinterpret_cast<decltype(close_)>(::dlsym(lib_, "XCloseDisplay"));
    tree_ = reinterpret_cast<decltype(tree_)>(::dlsym(lib_, "XQueryTree"));
    fetch_ = reinterpret_cast<decltype(fetch_)>(::dlsym(lib_, "XFetchName"));
    geometry_ = reinterpret_cast<decltype(geometry_)>(::dlsym(lib_, "XGetGeometry"));
    atom_ = reinterpret_cast<decltype(atom_)>(::dlsym(lib_, "XInternAtom"));
    property_ = reinterpret_cast<decltype(property_)>(::dlsym(lib_, "XGetWindowProperty"));
    free_ = reinterpret_cast<decltype(free_)>(::dlsym(lib_, "XFree"));
    if (open_ && root_ && close_ && tree_ && fetch_ && geometry_ && atom_ && property_ && free_) {
      // A display server busy accepting the connections of programs started beside this test
      // can turn one away: try again for a few seconds before giving up.
      for (int attempt = 0; attempt < 50 && display_ == nullptr; ++attempt) {
        display_ = open_(nullptr);
        if (display_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (display_) pidAtom_ = atom_(display_, "_NET_WM_PID", 0);
    // Windows of other programs may vanish while they are examined: their errors are ignored
    // instead of ending the test program.
    using ErrorHandler = int (*)(XDisplayPtr, void*);
    auto setHandler = reinterpret_cast<ErrorHandler (*)(ErrorHandler)>(
        ::dlsym(lib_, "XSetErrorHandler"));
    if (setHandler) setHandler([](XDisplayPtr, void*) { return 0; });
  }
  ~XWindowFinder() {
    if (display_) close_(display_);
  }
  bool ready() const { return display_ != nullptr; }

  // A window of process pid with that title, at least minWidth wide (the splash has the same
  // title but is 512 pixels wide; other tests' programs share the display).
  bool HasWindowTitled(const std::string& title, unsigned minWidth, pid_t pid) {
    return display_ && Search(root_(display_), title, minWidth, pid, 0);
  }

 private:
  bool OwnedBy(XWindowId w, pid_t pid) {
    constexpr unsigned long kCardinal = 6;
    unsigned long type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool owned = false;
    if (property_(display_, w, pidAtom_, 0, 1, 0, kCardinal, &type, &format, &count, &after,
                  &data) == 0 &&
        data && format == 32 && count == 1) {
      owned = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    }
    if (data) free_(data);
    return owned;
  }

  bool Search(XWindowId w, const std::string& title, unsigned minWidth, pid_t pid, int depth) {
    char* name = nullptr;
    if (fetch_(display_, w, &name) && name) {
      bool match = title == name;
      free_(name);
      XWindowId root = 0;
      int x = 0;
      int y = 0;
      unsigned width = 0;
      unsigned height = 0;
      unsigned border = 0;
      unsigned depthBits = 0;
      if (match && geometry_(display_, w, &root, &x, &y, &width, &height, &border, &depthBits) &&
          width >= minWidth && OwnedBy(w, pid)) {
        return true;
      }
    }
    if (depth > 3) return false;
    XWindowId root = 0;
    XWindowId parent = 0;
    XWindowId* children = nullptr;
    unsigned int count = 0;
    if (!tree_(display_, w, &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
      found = Search(children[i], title, minWidth, pid, depth + 1);
    }
    if (children) free_(children);
    return found;
  }

  void* lib_ = nullptr;
  XDisplayPtr (*open_)(const char*) = nullptr;
  XWindowId (*root_)(XDisplayPtr) = nullptr;
  int (*close_)(XDisplayPtr) = nullptr;
  int (*tree_)(XDisplayPtr, XWindowId, XWindowId*, XWindowId*, XWindowId**, unsigned int*) = nullptr;
  int (*fetch_)(XDisplayPtr, XWindowId, char**) = nullptr;
  int (*geometry_)(XDisplayPtr, XWindowId, XWindowId*, int*, int*, unsigned*, unsigned*, unsigned*,
                   unsigned*) = nullptr;
  unsigned long (*atom_)(XDisplayPtr, const char*, int) = nullptr;
  int (*property_)(XDisplayPtr, XWindowId, unsigned long, long, long, int, unsigned long,
                   unsigned long*, int*, unsigned long*, unsigned long*, unsigned char**) = nullptr;
  int (*free_)(void*) = nullptr;
  XDisplayPtr display_ = nullptr;
  unsigned long pidAtom_ = 0;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(ProgramPath())) << ProgramPath();
    std::filesystem::create_directories(folder());
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  std::filesystem::path folder() const { return dir_.path() / "Tarnwick"; }
  std::filesystem::path logPath() const { return folder() / "tarnwick_log.txt"; }

  void WritePreferences(const std::string& json) {
    std::ofstream(folder() / "SettingsPreferences.xml") << json;
  }

  // Starts the program with LOCALAPPDATA set to this test's folder and the `extra` entries
  // ("NAME=value", in place of this process's); withDisplay false removes DISPLAY and
  // WAYLAND_DISPLAY from its environment. Its stderr goes to errPath.
  pid_t Start(bool withDisplay, const std::filesystem::path& errPath, std::vector<std::string> extra = {}) {
    extra.push_back("LOCALAPPDATA=" + dir_.path().string());
    auto replaced = [&extra](const std::string& entry) {
      for (const std::string& e : extra) {
        if (entry.rfind(e.substr(0, e.find('=') + 1), 0) == 0) return true;
      }
      return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (replaced(entry)) continue;
      const bool displayEntry = entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0;
      if (!withDisplay && displayEntry) continue;
      env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = ProgramPath().string();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (rc == 0) running_.push_back(pid);
    return rc == 0 ? pid : -1;
  }

  // Polls the display until the main window of pid is there, at most about 60 s.
  bool WaitForMainWindow(pid_t pid) {
    XWindowFinder finder;
    if (!finder.ready()) {
      ADD_FAILURE() << "the display could not be opened";
      return false;
    }
    for (int i = 0; i < 3000; ++i) {
      if (finder.HasWindowTitled("Tarnwick 0.3.869 Beta", 600, pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for the process to end (at most about 60 s) and returns its exit code, -1 when it
  // did not exit normally in time.
  int WaitForExit(pid_t pid) {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        std::erase(running_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  bool StillRunning(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }

  tw::test::ScopedTempDir dir_;
  std::vector<pid_t> running_;
};

TEST_F(ProgramTest, SigtermEndsARunningProgramCleanlyWithTheShutdownLinesInOrder) {
  WritePreferences(R"({"diagnosticLoggingEnabled":true,"diagnosticLogLevel":3})");
  pid_t pid = Start(true, dir_.path() / "stderr.txt");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForMainWindow(pid)) << ReadFile(dir_.path() / "stderr.txt");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(pid), 0) << ReadFile(dir_.path() / "stderr.txt");

  const std::string log = ReadFile(logPath());
  const char* ordered[] = {
      "[DIAG] Version=0.3.869 ReleaseType=Beta Build=Release DiagnosticLevel=3",
      "[FinishStartupDeferred:",
      "[DIAG] MainShellWindowCreated title=Tarnwick 0.3.869 Beta",
      "[Shutdown:",
      "[SHUTDOWN] begin",
      "[SHUTDOWN] pause audio before teardown",
      "[SHUTDOWN] close plugin editors before UI runtime unpublish",
  };
  size_t at = 0;
  for (const char* line : ordered) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.back(), '\n');  // the writer flushed whole lines before the process ended
}

// A first start by a user whose mask lets others read (022): every folder the program and its web
// view make in the per-user folder is 0700 and every file 0600, while it runs and after it ended.
TEST_F(ProgramTest, AFirstStartKeepsEveryFolderAndFileOfThePerUserFolderToItsUser) {
  namespace fs = std::filesystem;
  fs::remove_all(folder());
  const mode_t userMask = ::umask(022);
  const pid_t pid = Start(true, dir_.path() / "stderr.txt");
  ::umask(userMask);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForMainWindow(pid)) << ReadFile(dir_.path() / "stderr.txt");
  // The web view's network process writes its store once the page has loaded.
  const fs::path store = folder() / "WebView2" / "cache" / "hsts-storage.sqlite";
  for (int i = 0; i < 1500 && !fs::exists(store); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(store));
  auto expectPrivate = [&](const char* when) {
    int files = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
      const mode_t mode = st.st_mode & 07777;
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(mode, 0700u) << when << ": folder " << it->path();
      } else if (S_ISREG(st.st_mode)) {
        ++files;
        EXPECT_EQ(mode, 0600u) << when << ": file " << it->path();
      }
    }
    EXPECT_GT(files, 2) << when;
  };
  expectPrivate("while it runs");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(pid), 0) << ReadFile(dir_.path() / "stderr.txt");
  expectPrivate("after it ended");
}

TEST_F(ProgramTest, SecondInstanceIsRefusedWithMinusOneAndTheFirstKeepsRunning) {
  WritePreferences(R"({"diagnosticLoggingEnabled":true,"diagnosticLogLevel":2,
                       "allowMultipleAppInstances":false})");
  pid_t first = Start(true, dir_.path() / "first.txt");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitForMainWindow(first)) << ReadFile(dir_.path() / "first.txt");

  // Without a display the refusal box cannot wait for a click: its text goes to stderr.
  pid_t second = Start(false, dir_.path() / "second.txt");
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitForExit(second), 255);
  EXPECT_NE(ReadFile(dir_.path() / "second.txt")
                .find("Tarnwick is already running: Tarnwick is configured to allow only one "
                      "running instance."),
            std::string::npos);
  EXPECT_TRUE(StillRunning(first));

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(first), 0) << ReadFile(dir_.path() / "first.txt");
}

// Without a display the program runs on without a window; the user learns why and how to start
// it with one, on the terminal at once and in the log once logging runs.
TEST_F(ProgramTest, AStartWithoutADisplaySaysSoOnStderrAndInTheLog) {
  WritePreferences(R"({"diagnosticLoggingEnabled":true,"diagnosticLogLevel":1})");
  const std::filesystem::path errPath = dir_.path() / "stderr.txt";
  pid_t pid = Start(false, errPath);
  ASSERT_GT(pid, 0);
  // The log file is made when the preferences start the writer, after the termination handlers
  // are in place: from then on SIGTERM ends the program cleanly.
  for (int i = 0; i < 3000 && !std::filesystem::exists(logPath()) && StillRunning(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(logPath())) << ReadFile(errPath);
  EXPECT_TRUE(StillRunning(pid)) << ReadFile(errPath);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(pid), 0) << ReadFile(errPath);

  const std::string program = std::filesystem::canonical(ProgramPath()).string();
  const std::string advice =
      "running without a window; start it in a desktop session or under a virtual display: xvfb-run -a " + program +
      "\n";
  auto expectOnce = [](const std::string& text, const std::string& line) {
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) {
      EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
    }
  };
  expectOnce(ReadFile(errPath), "Tarnwick: no display found (DISPLAY=unset WAYLAND_DISPLAY=unset): " + advice);
  expectOnce(ReadFile(logPath()), "[DIAG] NoDisplay DISPLAY=unset WAYLAND_DISPLAY=unset: " + advice);
}

// The device probe on a machine without a sound card or a sound server: the sound libraries'
// complaints go to the log, and the terminal keeps the program's own line.
TEST_F(ProgramTest, TheSoundLibrariesComplaintsAtTheDeviceProbeGoToTheLogNotTheTerminal) {
  WritePreferences(R"({"diagnosticLoggingEnabled":true,"diagnosticLogLevel":2})");
  // A default device on a card no machine has, and a sound server name none runs under: both
  // libraries complain on any machine.
  const std::filesystem::path alsaConfig = dir_.path() / "alsa.conf";
  std::ofstream(alsaConfig) << "pcm.!default { type hw card \"tw-no-such-card\" }\n";
  const std::filesystem::path errPath = dir_.path() / "stderr.txt";
  pid_t pid = Start(false, errPath,
                    {"ALSA_CONFIG_PATH=" + alsaConfig.string(), "JACK_DEFAULT_SERVER=tw-no-such-server",
                     "JACK_NO_START_SERVER=1"});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 3000 && !std::filesystem::exists(logPath()) && StillRunning(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(logPath())) << ReadFile(errPath);
  // The probe has begun once the log runs; the program's end waits for it.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(pid), 0) << ReadFile(errPath);

  const std::string err = ReadFile(errPath);
  const std::string log = ReadFile(logPath());
  EXPECT_NE(err.find("Tarnwick: no display found"), std::string::npos) << err;
  EXPECT_EQ(err.find("ALSA lib"), std::string::npos) << err;
  EXPECT_EQ(err.find("jack server is not running"), std::string::npos) << err;
  auto hasLine = [&log](const std::string& tag, const std::string& text) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(tag) != std::string::npos && line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(hasLine("[PA][ALSA] ", "tw-no-such-card")) << log;
  EXPECT_TRUE(hasLine("[PA][JACK] ", "jack server is not running")) << log;
}

}  // namespace
