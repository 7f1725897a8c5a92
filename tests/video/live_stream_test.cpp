// A live run end to end on this machine: the worker with a scripted window capture feeds
// Debian's ffmpeg, which streams to a second ffmpeg listening on the loopback address.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "support/fake_window_capture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "video/live_encoder_process.h"
#include "video/tone_core.h"
#include "video/video_capture_service.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Sends a scripted window and a tone through the capture service to an ffmpeg listener on a free
// loopback port, then judges the file that listener wrote with ffprobe. The helpers only read
// /proc, so they find out who listens, who is connected and which child is the encoder without
// disturbing the stream. Order matters: the listener must be up before the run starts, the
// encoder's command line and environment must be read while it lives, and the file is probed only
// once the listener has ended.
constexpr const char* kStreamKey = "LocalKey_9-z";

// Reads to the end of the stream and not by file size, since files under /proc report a size of
// zero. A file that cannot be opened, such as that of a process just ended, gives an empty string.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The address is zeroed, so the bind asks for port 0 and the kernel picks a free one, which
// getsockname then reads back.
uint16_t FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

// Whether something listens on 127.0.0.1:port, read from the kernel's table (a test
// connection would use up the listener's only session).
bool HasSocket(uint16_t port, const char* state) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::istringstream table(ReadText("/proc/net/tcp"));
  for (std::string line; std::getline(table, line);) {
    // The address may match the local or the remote column, so either end of a connection counts.
    // The spaces around the state keep it from matching inside a longer hex number.
    if (line.find(wanted) != std::string::npos && line.find(state) != std::string::npos) return true;
  }
  return false;
}
bool IsListening(uint16_t port) { return HasSocket(port, " 0A "); }
bool IsConnected(uint16_t port) { return HasSocket(port, " 01 "); }

// The pid of this process's child whose command line holds `word`, or -1.
pid_t ChildWith(const std::string& word) {
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadText(entry.path() / "stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so only
    // the last one surely ends it. From "812 (ffmpeg) S 640" the fields left are "S 640", and 640
    // is the parent.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == parent && ReadText(entry.path() / "cmdline").find(word) != std::string::npos) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return -1;
}

TEST(LiveStreamTest, TheWindowAndToneStreamToALocalListenerWithTheKeyKeptSecret) {
  test::ScopedTempDir temp;
  test::ScopedEnv appdata("LOCALAPPDATA", temp.path().string());
  const std::string ffmpeg = FindFfmpegExecutable();
  ASSERT_FALSE(ffmpeg.empty()) << "Debian's ffmpeg is needed";
  const uint16_t port = FreeLoopbackPort();
  const std::string base = "rtmp://127.0.0.1:" + std::to_string(port) + "/live2/";
  const fs::path flv = temp.path() / "out.flv";
  const int listenerLog = ::open((temp.path() / "listener.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // With -listen 1 this ffmpeg is the server for one session, and -c copy writes the streams as
  // received, so the later probe sees the encoder's own codecs.
  platform::ChildProcess listener(ffmpeg,
                                  {ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "warning", "-listen", "1",
                                   "-i", base + kStreamKey, "-c", "copy", "-y", flv.string()},
                                  platform::ChildDescriptors{-1, listenerLog, listenerLog, -1});
  ::close(listenerLog);
  for (int i = 0; i < 500 && !IsListening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(IsListening(port));

  auto script = std::make_shared<test::FakeCaptureScript>();
  VideoCaptureBackends backends = DefaultVideoCaptureBackends();
  // Only the window check and the capture are replaced; the encoder stays the default one, so a
  // real ffmpeg process runs.
  backends.isWindow = [](uint32_t) { return true; };
  backends.openCapture = [script](uint32_t) { return std::make_unique<test::FakeWindowCapture>(script); };
  VideoCaptureService service(backends);

  std::string log;
  std::string cmdline, environ;
  VideoCaptureStatus status;
  {
    test::LogCapture capture;
    // Joined at the end of this block, before the service it pushes to, which is declared outside,
    // is destroyed.
    test::ToneCore core(service, 48000);
    ASSERT_TRUE(service.startLiveStreamToAddressForTesting(1, 48000, base + kStreamKey));
    for (int i = 0; i < 1000 && service.getStatus().state == 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(service.getStatus().state, 2) << service.getStatus().message;
    // The encoder needs a moment to start and connect, more on a loaded machine.
    for (int i = 0; i < 2000 && !IsConnected(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(IsConnected(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The listener is a child of this process too, but its command line has no "pipe:0", so the
    // word picks out the encoder.
    const pid_t encoder = ChildWith("pipe:0");
    ASSERT_GT(encoder, 0);
    cmdline = ReadText("/proc/" + std::to_string(encoder) + "/cmdline");
    environ = ReadText("/proc/" + std::to_string(encoder) + "/environ");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(service.getStatus().state, 2) << service.getStatus().message;
    service.requestStop();
    for (int i = 0; i < 1000 && service.getStatus().state == 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    status = service.getStatus();
    service.shutdown();
    // Taken after the shutdown, so the search for the key also covers what is logged while the run
    // ends.
    log = capture.Finish();
  }
  EXPECT_EQ(status.state, 4) << status.message;
  EXPECT_EQ(status.message, "");
  // Blocks of 512 frames at 48 kHz come about 94 a second, so the three seconds of waiting give
  // some 280; 100 leaves room for a slow machine.
  EXPECT_GT(status.nonSilentAudioBlocks, 100);
  EXPECT_EQ(ChildWith("pipe:0"), -1);  // the encoder was reaped

  EXPECT_NE(cmdline.find("/dev/fd/3"), std::string::npos);
  EXPECT_NE(cmdline.find(base), std::string::npos);
  // The two finds above also prove that the command line was really read; an empty text would pass
  // this check without showing anything.
  EXPECT_EQ(cmdline.find(kStreamKey), std::string::npos);
  EXPECT_EQ(environ.find(kStreamKey), std::string::npos);
  EXPECT_NE(log.find("[VIDEO] LIVE encoder started"), std::string::npos);
  EXPECT_EQ(log.find(kStreamKey), std::string::npos);

  // The listener ends by itself when its one session does. Its log is read before the assertion so
  // that a failure can show it.
  const bool listenerEnded = listener.waitFor(std::chrono::seconds(20)).has_value();
  const std::string listened = ReadText(temp.path() / "listener.log");
  ASSERT_TRUE(listenerEnded) << listened;
  // ffmpeg's listener warns with these words when the publisher's stream name is not the one in
  // its own address, so their absence shows that the key did reach it.
  EXPECT_EQ(listened.find("Unexpected stream"), std::string::npos) << listened;

  std::string probeText;
  if (FILE* pipe = ::popen(("ffprobe -v error -of json -show_streams -show_format '" + flv.string() + "'").c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) probeText.append(buffer, n);
    ::pclose(pipe);
  }
  // Without exceptions, bad or empty output, as when ffprobe could not run, becomes a discarded
  // value that fails the is_object check.
  const nlohmann::json probe = nlohmann::json::parse(probeText, nullptr, false);
  ASSERT_TRUE(probe.is_object()) << probeText;
  ASSERT_EQ(probe["streams"].size(), 2u) << probeText;
  for (const auto& stream : probe["streams"]) {
    if (stream["codec_type"] == "video") {
      EXPECT_EQ(stream["codec_name"], "h264");
      EXPECT_EQ(stream["width"], 320);
      EXPECT_EQ(stream["height"], 200);
    } else {
      EXPECT_EQ(stream["codec_name"], "aac");
      // ffprobe writes the sample rate and the duration as strings but the width and height as
      // numbers.
      EXPECT_EQ(stream["sample_rate"], "48000");
    }
  }
  EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), 1.5);
}

}  // namespace
}  // namespace tw
