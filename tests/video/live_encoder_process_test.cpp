/*
 * Tests the live stream from the address check and the ffmpeg argument list, through the AVI
 * bytes, to the child process that reads them from a pipe. The process tests put a stub named
 * ffmpeg on PATH; it follows a script file and leaves what it received in an output folder. A test
 * therefore writes the script before starting the encoder, and reads the output once the encoder
 * has ended. The last tests cover stopping: chunks must arrive whole while the encoder still
 * reads, and an encoder that does not read must not block the writer for good.
 */
#include "video/live_encoder_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/stop_event.h"
#include "platform/user_folders.h"
#include "support/fake_window_capture.h"
#include "support/scoped_env.h"
#include "video/avi_stream.h"
#include "video/video_capture_service.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Start appends this to the address, and the first process test searches the child's arguments and
// environment for it.
constexpr const char* kKey = "SecretKey_123-abc";

// A file that does not exist reads as an empty string, so a missing output shows up as a failed
// comparison and not as an exception.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Reads a little-endian value from its highest byte down: 00 05 00 00 gives 1280. The cast stops
// bytes above 0x7F from being sign-extended. The caller must make sure four bytes exist at that
// offset.
uint32_t U32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

VideoCaptureSettings Live() { return LiveVideoCaptureSettings({}); }

// The match is exact and case-sensitive: rtmps, a lower-case host under youtube.com, no port or
// 443, and the path /live2 with an optional final slash. The example.org case shows that the
// domain must end the host, not just occur in it.
TEST(LiveIngestUrlTest, OnlyTheServicesRtmpsHostOnItsPortAndPathIsAccepted) {
  struct Case {
    const char* url;
    bool valid;
  } cases[] = {
      {"rtmps://a.rtmp.youtube.com/live2", true},
      {"rtmps://a.rtmp.youtube.com:443/live2/", true},
      {"rtmps://b-2.rtmp.youtube.com/live2/", true},
      {"rtmps://a.rtmp.youtube.com:1935/live2", false},
      {"rtmps://a.rtmp.YouTube.com/live2", false},
      {"RTMPS://a.rtmp.youtube.com/live2", false},
      {"rtmp://a.rtmp.youtube.com/live2", false},
      {"rtmps://a.rtmp.youtube.com/live", false},
      {"rtmps://a.rtmp.youtube.com/live2/key", false},
      {"rtmps://a.rtmp.youtube.com", false},
      {"rtmps://.youtube.com/live2", false},
      {"rtmps://youtube.com/live2", false},
      {"rtmps://a.youtube.com.example.org/live2", false},
      {"rtmps://127.0.0.1/live2", false},
      {"rtmps://a_b.youtube.com/live2", false},
      {"rtmps://", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidLiveIngestUrl(c.url), c.valid) << c.url;
}

// A bitrate of 4 is used as given, while 32 and -3 both end up at 8000k. The buffer is twice the
// rate, and 60 frames between key frames at 30 a second is two seconds. The key itself is in no
// argument; ffmpeg is only told to read descriptor 3.
TEST(LiveEncoderArgumentsTest, TheCommandLineIsWordsWithTheKeyOnDescriptorThree) {
  struct Case {
    int mbps;
    const char* v;
    const char* buffer;
  } cases[] = {{8, "8000k", "16000k"}, {32, "8000k", "16000k"}, {4, "4000k", "8000k"}, {-3, "8000k", "16000k"}};
  for (const Case& c : cases) {
    VideoCaptureSettings s = Live();
    s.videoBitrateMbps = c.mbps;
    const std::vector<std::string> expected = {
        "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-thread_queue_size", "128",
        "-f", "avi", "-i", "pipe:0", "-map", "0:v:0", "-map", "0:a:0", "-c:v", "libx264", "-preset",
        "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v", c.v, "-maxrate", c.v, "-bufsize",
        c.buffer, "-g", "60", "-r", "30", "-c:a", "aac", "-ar", "44100", "-ac", "2", "-b:a", "192k",
        "-fpre", "/dev/fd/3", "-f", "flv", "rtmps://a.rtmp.youtube.com/live2/"};
    EXPECT_EQ(BuildLiveEncoderArguments("/usr/bin/ffmpeg", s, 44100, "rtmps://a.rtmp.youtube.com/live2/"), expected);
  }
}

TEST(AviStreamTest, TheHeaderCarriesThePictureAndSoundFormats) {
  const auto h = BuildAviStreamHeader(1280, 720, 30, 48000);
  const std::string bytes(h.begin(), h.end());
  // Worked values: 33333 is 1,000,000 / 30 microseconds a frame, 3686400 is 1280 * 720 * 4 bytes a
  // picture, 110592000 is that times 30, and 192000 is 48000 * 2 channels * 2 bytes. Sizes of
  // 0xFFFFFFFF stand where the length is not known, since a pipe cannot be rewound to fill it in.
  // Shifted pairs are two 16-bit fields read as one.
  struct Field {
    size_t at;
    uint32_t value;
  } fields[] = {{4, 0xFFFFFFFFu}, {16, 292},     {28, 56},         {32, 33333},     {36, 110592000},
                {56, 2},          {60, 3686400}, {64, 1280},       {68, 720},       {92, 116},
                {128, 1},         {132, 30},     {144, 3686400},   {148, 0xFFFFFFFFu}, {160, 1280u | (720u << 16)},
                {168, 40},        {172, 40},     {176, 1280},      {180, 720},      {184, 1u | (32u << 16)},
                {192, 3686400},   {216, 92},     {252, 4},         {256, 192000},   {268, 192000},
                {276, 4},         {292, 16},     {296, 1u | (2u << 16)}, {300, 48000}, {304, 192000},
                {308, 4u | (16u << 16)},          {316, 0xFFFFFFFFu}};
  for (const Field& f : fields) EXPECT_EQ(U32(bytes, f.at), f.value) << "offset " << f.at;
  // These offsets agree with the list sizes above: the first list's contents start at 20 and take
  // 292 bytes, so the next list begins at 312.
  struct Code {
    size_t at;
    const char* code;
  } codes[] = {{0, "RIFF"}, {8, "AVI "}, {12, "LIST"}, {20, "hdrl"}, {24, "avih"}, {88, "LIST"},
               {96, "strl"}, {100, "strh"}, {108, "vids"}, {112, "DIB "}, {164, "strf"}, {212, "LIST"},
               {220, "strl"}, {224, "strh"}, {232, "auds"}, {288, "strf"}, {312, "LIST"}, {320, "movi"}};
  for (const Code& c : codes) EXPECT_EQ(bytes.substr(c.at, 4), c.code) << "offset " << c.at;
  EXPECT_EQ(U32(bytes, 236), 0u);  // no sound handler
}

TEST(AviStreamTest, SamplesAreLimitedAndRoundedToSixteenBits) {
  const float in[] = {1.5f, -1.5f, 0.5f, -0.5f, 0.0f, 1.0f, -1.0f, std::nanf(""), 0.00001f, 0.0000153f};
  int16_t out[std::size(in)] = {};
  ConvertToPcm16(in, std::size(in), out);
  // The scale is 32767 on both sides, so -1.5 gives -32767. 0.5 is 16383.5 and rounds to 16384;
  // 0.00001 is about 0.33 and becomes 0, while 0.0000153 is about 0.501 and becomes 1. NaN becomes
  // silence.
  const int16_t expected[] = {32767, -32767, 16384, -16384, 0, 32767, -32767, 0, 0, 1};
  for (size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(out[i], expected[i]) << in[i];
}

class LiveEncoderProcessTest : public ::testing::Test {
 protected:
  // PATH holds only the temporary bin folder, so an ffmpeg installed on the machine cannot be
  // picked up. The initialisers use temp_, which must stay declared before path_ and dir_.
  LiveEncoderProcessTest()
      : path_("PATH", (temp_.path() / "bin").string()), dir_("TW_STUB_ENCODER_DIR", (temp_.path() / "out").string()) {
    fs::create_directories(temp_.path() / "bin");
    fs::create_directories(temp_.path() / "out");
    fs::create_symlink(platform::GetExecutablePath().parent_path() / "tw_stub_live_encoder",
                       temp_.path() / "bin" / "ffmpeg");
  }
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before an encoder starts.
  void Script(const std::string& text) { std::ofstream(temp_.path() / "out" / "script") << text; }
  std::string Out(const char* name) { return ReadFile(temp_.path() / "out" / name); }
  // The default 4 x 2 picture is 32 bytes, small enough to compare whole streams. A stopFd of -1
  // means no stop event.
  std::unique_ptr<LiveEncoderProcess> Start(int stopFd = -1, int stopGraceMs = LiveEncoderProcess::kStopGraceMs,
                                            int width = 4, int height = 2) {
    return std::make_unique<LiveEncoderProcess>(48000, width, height, Live(),
                                                std::string("rtmp://127.0.0.1:1/live2/") + kKey, stopFd, stopGraceMs);
  }
  // Polls for up to about ten seconds, then reports whether the file is there.
  bool WaitForFile(const char* name) {
    for (int i = 0; i < 2000 && !fs::exists(temp_.path() / "out" / name); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fs::exists(temp_.path() / "out" / name);
  }

  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process. As
  // the first member this is built before the rest of the fixture and destroyed after it.
  platform::ScopedSigpipeBlock sigpipe_;
  test::ScopedTempDir temp_;
  test::ScopedEnv path_;
  test::ScopedEnv dir_;
};

TEST_F(LiveEncoderProcessTest, TheEncoderGetsWordsAKeyPipeAndTheStreamAndNothingElse) {
  Script("exit 0");
  auto encoder = Start();
  std::vector<uint32_t> picture(8);
  for (uint32_t i = 0; i < 8; ++i) picture[i] = 0x00102030u + i;
  encoder->writeVideoFrame(picture.data(), 0);
  // Jumping from frame 0 to 3 fills frames 1 and 2 with empty chunks, so the picture keeps its
  // place in time.
  encoder->writeVideoFrame(picture.data(), 3);
  encoder->writeVideoFrame(picture.data(), 2);  // behind: nothing
  const float sound[] = {1.5f, -1.5f, 0.25f, 0.0f};
  encoder->writeAudio(sound, 2);
  // Zero frames write no chunk and leave the count at 2.
  encoder->writeAudio(sound, 0);
  EXPECT_EQ(encoder->audioFramesWritten(), 2u);
  encoder->finish();
  encoder->close();

  const std::string ffmpeg = (temp_.path() / "bin" / "ffmpeg").string();
  // The expected address stops at /live2/: the key was split off and arrives on descriptor 3 as
  // the rtmp_playpath line.
  EXPECT_EQ(Lines(Out("argv.txt")), BuildLiveEncoderArguments(ffmpeg, Live(), 48000, "rtmp://127.0.0.1:1/live2/"));
  EXPECT_EQ(Out("fd3.txt"), std::string("rtmp_playpath=") + kKey + "\n");
  EXPECT_EQ(Out("argv.txt").find(kKey), std::string::npos);
  EXPECT_EQ(Out("environ.txt").find(kKey), std::string::npos);
  EXPECT_NE(Out("environ.txt").find("TW_STUB_ENCODER_DIR="), std::string::npos);  // the parent's environment
  // No descriptor of the test process leaks into the child beyond the three standard ones and the
  // key pipe.
  EXPECT_EQ(Lines(Out("fds.txt")), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(Out("stdout.txt"), "/dev/null\n/dev/null\n");
  // Nothing blocked, SIGPIPE not ignored (the C library's own signals aside).
  const std::vector<std::string> signals = Lines(Out("signals.txt"));
  ASSERT_EQ(signals.size(), 2u);
  // Each line has eight characters before a hexadecimal mask in which signal n is bit n - 1.
  EXPECT_EQ(std::stoull(signals[0].substr(8), nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(signals[1].substr(8), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);

  const auto header = BuildAviStreamHeader(4, 2, 30, 48000);
  std::string expected(header.begin(), header.end());
  const auto chunk = [&](const char(&code)[5], uint32_t length, const void* data) {
    const auto h = AviChunkHeader(code, length);
    expected.append(h.begin(), h.end());
    expected.append(static_cast<const char*>(data), length);
  };
  // Frame 0 in full, empty chunks for 1 and 2, then frame 3; 32 is 4 * 2 pixels * 4 bytes.
  chunk("00db", 32, picture.data());
  chunk("00db", 0, nullptr);
  chunk("00db", 0, nullptr);
  chunk("00db", 32, picture.data());
  const int16_t pcm[] = {32767, -32767, 8192, 0};
  // Two stereo frames of 16-bit samples are 8 bytes; 0.25 * 32767 is 8191.75, which rounds to
  // 8192.
  chunk("01wb", 8, pcm);
  EXPECT_EQ(Out("stdin.bin"), expected);
}

TEST_F(LiveEncoderProcessTest, FinishReportsHowTheEncoderEnded) {
  struct Case {
    const char* script;
    const char* error;  // nullptr: a clean end
  } cases[] = {
      {"exit 0", nullptr},
      {"exit 1", "YouTube LIVE encoder exited with an error; check stream key/network"},
      {"hang", "LIVE encoder did not stop cleanly"},
  };
  for (const Case& c : cases) {
    Script(c.script);
    auto encoder = Start();
    // Kept now, because the encoder object is gone when the process is looked up.
    const pid_t pid = encoder->pid();
    if (c.error == nullptr) {
      EXPECT_NO_THROW(encoder->finish());
    } else {
      // Caught by hand because EXPECT_THROW does not compare the message.
      try {
        encoder->finish();
        ADD_FAILURE() << c.script;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
    encoder.reset();
    // Reaped: no such process is left, not even a zombie.
    EXPECT_EQ(::kill(pid, 0), -1) << c.script;
    EXPECT_EQ(errno, ESRCH) << c.script;
  }
}

TEST_F(LiveEncoderProcessTest, AnEncoderThatQuitsClosesThePipeWithoutASignal) {
  Script("quit 300");  // less than the stream header
  auto encoder = Start();
  ASSERT_TRUE(WaitForFile("done.txt"));
  std::vector<uint32_t> picture(8, 0u);
  try {
    // The pipe may still take some writes before the reader's end closes. 100,000 chunks of 40
    // bytes are about 4 MB, far more than a default pipe holds, so the failure must come within
    // the loop.
    for (uint64_t i = 0; i < 100000; ++i) encoder->writeVideoFrame(picture.data(), i);
    ADD_FAILURE() << "the writes never failed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "YouTube LIVE encoder pipe closed (connection/codec error)");
  }
  // A blocked SIGPIPE would stay pending and strike once unblocked, so the failed write has to
  // have cleared it.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(LiveEncoderProcessTest, ARaisedStopEndsABlockedOrLaterWriteTheEncoderNoLongerTakesAndCloseKillsIt) {
  Script("stall");
  platform::StopEvent stop;
  auto encoder = Start(stop.fd(), 20);
  const pid_t pid = encoder->pid();
  // 4 MiB, more than the pipe can hold, so the write cannot finish without a reader.
  std::vector<uint32_t> big(1 << 20, 0u);
  std::atomic<bool> raised{false};
  std::thread stopper([&stop, &raised] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    raised = true;
    stop.raise();
  });
  // The pipe fills and the write waits for the reader, until the stop is raised.
  EXPECT_THROW(encoder->writeBytes(big.data(), big.size() * 4), std::runtime_error);
  // The flag is set just before the stop, so seeing it here proves that the write waited for the
  // stop and did not fail early.
  EXPECT_TRUE(raised);
  stopper.join();
  // Even four bytes find no room, since the pipe is still full from the write before.
  EXPECT_THROW(encoder->writeBytes(big.data(), 4), std::runtime_error);  // begun after the stop
  // Destroying the encoder must kill and reap a child that would not end by itself.
  encoder.reset();
  EXPECT_EQ(::kill(pid, 0), -1);
}

// The stream as chunks after its header: each one's code and whether all its bytes came.
struct StreamChunk {
  std::string code;
  // Stays 0 when the stream ends inside the chunk's own eight-byte head.
  uint32_t length = 0;
  bool whole = false;
};

// Walks from chunk to chunk by adding 8 plus the length: a 32-byte picture at 324 puts the next
// chunk at 364. A cut-off chunk moves the position past the end, so it can only be the last entry.
// No padding after odd lengths is expected.
std::vector<StreamChunk> ChunksAfterHeader(const std::string& stream, size_t headerBytes) {
  std::vector<StreamChunk> chunks;
  size_t at = headerBytes;
  while (at < stream.size()) {
    StreamChunk c;
    c.code = stream.substr(at, 4);
    c.whole = at + 8 <= stream.size();
    if (c.whole) {
      c.length = U32(stream, at + 4);
      c.whole = at + 8 + c.length <= stream.size();
    }
    chunks.push_back(c);
    at += 8 + static_cast<size_t>(c.length);
  }
  return chunks;
}

TEST_F(LiveEncoderProcessTest, AStopRaisedDuringAChunkLetsAReadingEncoderTakeItWhole) {
  // 4 KiB a millisecond: each 64 KiB picture keeps the pipe full for a while.
  Script("slow 1000");
  platform::StopEvent stop;
  auto encoder = Start(stop.fd(), LiveEncoderProcess::kStopGraceMs, 128, 128);
  // 128 * 128 * 4 is 64 KiB, about 16 ms of reading at that speed, so a stop after 10 ms falls
  // while pictures are still being sent.
  std::vector<uint32_t> picture(128 * 128);
  // The multiplier is odd, so all pixels differ and lost or shifted bytes show in the comparison.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint32_t>(i * 2654435761u);
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.raise();
  });
  for (uint64_t i = 0; i < 3; ++i) EXPECT_NO_THROW(encoder->writeVideoFrame(picture.data(), i));
  stopper.join();
  // Four stereo frames; the values not listed are zero.
  const float sound[8] = {0.5f, -0.5f};
  EXPECT_NO_THROW(encoder->writeAudio(sound, 4));  // begun after the stop
  EXPECT_NO_THROW(encoder->finish());

  const std::string stream = Out("stdin.bin");
  const std::vector<StreamChunk> chunks = ChunksAfterHeader(stream, kAviStreamHeaderBytes);
  ASSERT_EQ(chunks.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].code, "00db");
    EXPECT_TRUE(chunks[i].whole) << i;
  }
  EXPECT_EQ(chunks[3].code, "01wb");
  EXPECT_TRUE(chunks[3].whole);
  // Skips the header, two whole picture chunks and the third one's eight-byte head, to land on the
  // third picture's first pixel.
  const size_t lastPicture = kAviStreamHeaderBytes + 2 * (8 + picture.size() * 4) + 8;
  EXPECT_EQ(stream.compare(lastPicture, picture.size() * 4, reinterpret_cast<const char*>(picture.data()),
                           picture.size() * 4),
            0);
}

// A live run through the service, stopped while the worker waits on an encoder slower than the
// picture: the encoder still reads a stream of whole chunks to its end and exits cleanly.
TEST_F(LiveEncoderProcessTest, AStoppedLiveRunEndsItsStreamOnAWholeChunk) {
  Script("slow 1000");
  auto script = std::make_shared<test::FakeCaptureScript>();
  VideoCaptureBackends backends = DefaultVideoCaptureBackends();
  // With the window check and the capture replaced, the service runs without a display or a real
  // window.
  backends.isWindow = [](uint32_t) { return true; };
  backends.openCapture = [script](uint32_t) { return std::make_unique<test::FakeWindowCapture>(script); };
  VideoCaptureService service(backends);
  ASSERT_TRUE(service.startLiveStreamToAddressForTesting(1, 48000, std::string("rtmp://127.0.0.1:1/live2/") + kKey));
  // The run leaves state 1 for 2 once started. After requestStop it leaves 3 for 4, with an empty
  // message when the end was clean.
  for (int i = 0; i < 5000 && service.getStatus().state == 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(service.getStatus().state, 2) << service.getStatus().message;
  // A 320 x 200 picture is 256,000 bytes, about 62 ms of reading, while one is due every 33 ms, so
  // the pipe is full by the time of the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  service.requestStop();
  for (int i = 0; i < 10000 && service.getStatus().state == 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Copied before shutdown, so that the checks see how the stop itself ended.
  const VideoCaptureStatus status = service.getStatus();
  service.shutdown();
  EXPECT_EQ(status.state, 4) << status.message;
  EXPECT_EQ(status.message, "");

  ASSERT_TRUE(fs::exists(temp_.path() / "out" / "done.txt"));  // read to its end, not killed
  const std::string stream = Out("stdin.bin");
  const std::vector<StreamChunk> chunks = ChunksAfterHeader(stream, kAviStreamHeaderBytes);
  ASSERT_GT(chunks.size(), 2u);
  size_t pictures = 0;
  for (const StreamChunk& c : chunks) {
    ASSERT_TRUE(c.code == "00db" || c.code == "01wb") << c.code;
    // The length is compared as well, because empty filler chunks carry the same code as pictures.
    if (c.code == "00db" && c.length == 320 * 200 * 4) ++pictures;
  }
  EXPECT_GT(pictures, 0u);
  // Checking the last chunk is enough, as the walk ends at the first one that is cut off.
  EXPECT_TRUE(chunks.back().whole) << chunks.back().code << " of " << chunks.back().length;
}

TEST_F(LiveEncoderProcessTest, APlantedEncoderInTheWorkingFolderIsNeverRun) {
  const fs::path planted = temp_.path() / "work";
  fs::create_directories(planted);
  const fs::path marker = temp_.path() / "planted-ran";
  // Were this script ever run, it would leave the marker file that the last line looks for.
  std::ofstream(planted / "ffmpeg") << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  fs::permissions(planted / "ffmpeg", fs::perms::owner_all);
  const fs::path before = fs::current_path();
  fs::current_path(planted);
  // None of these has an absolute folder; an empty entry traditionally means the working folder,
  // which is where the planted file lies.
  for (const char* path : {"", ".", ":.", "work", ".:"}) {
    test::ScopedEnv env("PATH", std::string(path));
    EXPECT_EQ(FindFfmpegExecutable(), "") << '"' << path << '"';
    try {
      Start();
      ADD_FAILURE() << "started with PATH \"" << path << '"';
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "YouTube LIVE requires ffmpeg.exe next to Tarnwick.exe or in PATH");
    }
  }
  {
    // An absolute folder on PATH is searched; a file there that cannot run is passed over.
    test::ScopedEnv env("PATH", "/nonexistent:" + planted.string() + ":" + (temp_.path() / "bin").string());
    // Looking a program up does not run it, so the marker stays absent even when the planted file
    // is the one found.
    EXPECT_EQ(FindFfmpegExecutable(), (planted / "ffmpeg").string());
    fs::permissions(planted / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(FindFfmpegExecutable(), (temp_.path() / "bin" / "ffmpeg").string());
  }
  // The working folder belongs to the whole process and lies inside temp_, so it is put back
  // before the fixture goes.
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tw
