#include "video/video_capture_service.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/mp4_writer_module_path.h"
#include "video/mp4_writer_module.h"
#include "video/video_capture_rig.h"

namespace tw {
namespace {

using test::FakeVideoClock;
using test::kTestWindow;

constexpr const char* kMp4Refused = "Video recording requires a valid window and a 44.1 or 48 kHz audio rate";
constexpr const char* kLiveBadUrl = "Invalid YouTube RTMPS URL or stream key";
constexpr const char* kLiveRefused = "YouTube LIVE requires a window and 44.1 or 48 kHz audio";
constexpr const char* kIngest = "rtmps://a.rtmp.youtube.com/live2";

class VideoCaptureServiceTest : public test::VideoCaptureRig {
 protected:
  std::vector<std::filesystem::path> Mp4Files() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(temp_.path() / "videos", ec)) out.push_back(e.path());
    return out;
  }
};

TEST(VideoCaptureSettingsTest, NormalisationBringsEachValueIntoItsSet) {
  struct Case {
    VideoCaptureSettings in;
    int size, fps, mbps, kbps;
  } cases[] = {
      {{"", 7, 50, 20, true, 160}, 2, 30, 16, 192},
      {{"", -1, 60, 8, true, 128}, 2, 60, 8, 128},
      {{"", 0, 30, 32, false, 256}, 0, 30, 32, 256},
      {{"", 1, 0, -8, true, 0}, 1, 30, 16, 192},
  };
  for (const Case& c : cases) {
    const VideoCaptureSettings out = NormalizeVideoCaptureSettings(c.in);
    EXPECT_EQ(out.sizeIndex, c.size);
    EXPECT_EQ(out.fps, c.fps);
    EXPECT_EQ(out.videoBitrateMbps, c.mbps);
    EXPECT_EQ(out.audioKbps, c.kbps);
    EXPECT_EQ(out.audio, c.in.audio);
  }
}

TEST_F(VideoCaptureServiceTest, RefusedStartsReportTheirReasonAndLeaveNoFile) {
  struct Case {
    const char* name;
    uint32_t window;
    int rate;
    bool audio;
    std::string directory;  // "" = the rig's folder
    const char* error;      // nullptr = accepted
  } cases[] = {
      {"no window", 0, 48000, true, "", kMp4Refused},
      {"not a window", 0x77, 48000, true, "", kMp4Refused},
      {"96 kHz with sound", kTestWindow, 96000, true, "", kMp4Refused},
      {"relative folder", kTestWindow, 44100, true, "videos/here", "Video directory must be an absolute path"},
      {"96 kHz without sound", kTestWindow, 96000, false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoCaptureSettings s = Settings();
    s.audio = c.audio;
    if (!c.directory.empty()) s.directory = c.directory;
    const uint64_t before = service->getStatus().stateVersion;
    clock.afterMs(100, [this] { service->requestStop(); });
    const bool started = service->startRecording(c.window, c.rate, s);
    const VideoCaptureStatus status = c.error ? service->getStatus() : WaitForEnd();
    EXPECT_EQ(started, c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(status.state, 5);
      EXPECT_EQ(status.message, c.error);
      EXPECT_GT(status.stateVersion, before);
    } else {
      EXPECT_EQ(status.state, 4) << status.message;
    }
  }
  EXPECT_EQ(Mp4Files().size(), 1u);  // only the accepted run's
}

// The program loads the MP4 writer's module only when a run to a file opens its encoder: the
// run then writes a real MP4, and a module that cannot be loaded fails the run with a clear
// error, leaving no file.
TEST_F(VideoCaptureServiceTest, ARunToAFileLoadsTheMp4WriterModuleOrFailsClearly) {
  struct Case {
    const char* name;
    std::string module;
    int state;
    std::string message;
    size_t files;
  } cases[] = {
      {"no module there", (temp_.path() / "elsewhere" / kMp4WriterModuleFileName).string(), 5,
       kMp4WriterUnavailable, 0},
      {"the built module", test::Mp4WriterModulePath(), 4, "", 1},
  };
  moduleWriter = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMp4WriterModulePath(c.module);
    const VideoCaptureStatus s = RecordFor(300, Settings());
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.message, c.message);
    const auto files = Mp4Files();
    ASSERT_EQ(files.size(), c.files);
    if (files.empty()) continue;
    // An MP4 file begins with its file-type box.
    char head[8] = {};
    std::ifstream(files[0], std::ios::binary).read(head, sizeof head);
    EXPECT_EQ(std::string(head + 4, 4), "ftyp");
  }
  SetMp4WriterModulePath("");
}

TEST_F(VideoCaptureServiceTest, AStartWhileRecordingIsRefusedWithoutTouchingTheRun) {
  clock.afterMs(200, [this] {
    const VideoCaptureStatus before = service->getStatus();
    EXPECT_FALSE(service->startRecording(kTestWindow, 48000, Settings()));
    EXPECT_FALSE(service->startLiveStream(kTestWindow, 48000, {}, kIngest, "key"));
    const VideoCaptureStatus after = service->getStatus();
    EXPECT_EQ(after.state, 2);
    EXPECT_EQ(after.stateVersion, before.stateVersion);
    EXPECT_EQ(after.outputPath, before.outputPath);
    EXPECT_FALSE(after.isLive);
  });
  const VideoCaptureStatus s = RecordFor(400, Settings());
  EXPECT_EQ(s.state, 4);
  EXPECT_EQ(Mp4Files().size(), 1u);
}

TEST_F(VideoCaptureServiceTest, TheRecordingGetsTheNormalisedSettingsAndAnEvenOutputSize) {
  struct Case {
    uint32_t w, h;
    int sizeIndex;
    int outW, outH;
  } cases[] = {
      {2560, 1440, 1, 1920, 1080},
      {1001, 701, 0, 1000, 700},
      {1001, 701, 7, 1000, 700},
      {3000, 16, 2, 1280, 6},
  };
  for (const auto& c : cases) {
    script->width = c.w;
    script->height = c.h;
    VideoCaptureSettings s = Settings();
    s.sizeIndex = c.sizeIndex;
    s.fps = 50;
    s.videoBitrateMbps = 20;
    s.audioKbps = 160;
    *run = {};
    RecordFor(50, s);
    EXPECT_EQ(run->request.width, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(run->request.height, c.outH) << c.w << "x" << c.h;
    EXPECT_EQ(run->request.settings.fps, 30);
    EXPECT_EQ(run->request.settings.videoBitrateMbps, 16);
    EXPECT_EQ(run->request.settings.audioKbps, 192);
    EXPECT_EQ(run->request.sampleRate, 48000u);
    EXPECT_EQ(script->openedWindow, kTestWindow);
  }
}

TEST_F(VideoCaptureServiceTest, LiveStartRefusalsAreReportedAsLive) {
  struct Case {
    std::string url;
    std::string key;
    uint32_t window;
    int rate;
    const char* error;
  } cases[] = {
      {kIngest, std::string(201, 'k'), kTestWindow, 48000, kLiveBadUrl},
      {kIngest, "abc.def", kTestWindow, 48000, kLiveBadUrl},
      {kIngest, "abc def", kTestWindow, 48000, kLiveBadUrl},
      {kIngest, "", kTestWindow, 48000, kLiveBadUrl},
      {"rtmps://a.rtmp.youtube.com:1935/live2", "key", kTestWindow, 48000, kLiveBadUrl},
      {kIngest, "key", 0, 48000, kLiveRefused},
      {kIngest, "key", kTestWindow, 96000, kLiveRefused},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(service->startLiveStream(c.window, c.rate, {}, c.url, c.key));
    const VideoCaptureStatus s = service->getStatus();
    EXPECT_EQ(s.state, 5) << c.url << " " << c.key;
    EXPECT_EQ(s.message, c.error) << c.url << " " << c.key;
    EXPECT_TRUE(s.isLive);
  }
  // A refused MP4 start right after keeps reporting in the live mode.
  EXPECT_FALSE(service->startRecording(0, 48000, Settings()));
  EXPECT_TRUE(service->getStatus().isLive);
  EXPECT_FALSE(run->opened);
}

TEST_F(VideoCaptureServiceTest, LiveRunGetsItsAddressWithOneSlashAndWipesIt) {
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {kIngest, std::string(kIngest) + "/Key-1_x"},
      {std::string(kIngest) + "/", std::string(kIngest) + "/Key-1_x"},
  };
  for (const Case& c : cases) {
    *run = {};
    clock.afterMs(100, [this] { service->requestStop(); });
    ASSERT_TRUE(service->startLiveStream(kTestWindow, 48000, Settings(), c.url, "Key-1_x"));
    const VideoCaptureStatus s = WaitForEnd();
    EXPECT_EQ(s.state, 4);
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(s.outputPath, "YouTube LIVE");
    EXPECT_EQ(run->ingestAddressAtOpen, c.expected);
    EXPECT_TRUE(run->ingestAddressWipedAtClose);
    EXPECT_EQ(run->request.settings.sizeIndex, 2);
    EXPECT_EQ(run->request.settings.videoBitrateMbps, 8);
    EXPECT_TRUE(run->request.settings.audio);
    EXPECT_GE(run->request.stopFd, 0);
  }
  EXPECT_TRUE(Mp4Files().empty());
}

TEST_F(VideoCaptureServiceTest, StopAndCancelOutsideTheirStatesChangeNothing) {
  const uint64_t idle = service->getStatus().stateVersion;
  service->requestStop();
  service->cancelRecording();
  EXPECT_EQ(service->getStatus().stateVersion, idle);
  EXPECT_FALSE(service->startRecording(0, 48000, Settings()));  // Error
  const VideoCaptureStatus error = service->getStatus();
  service->requestStop();
  service->cancelRecording();
  EXPECT_EQ(service->getStatus().stateVersion, error.stateVersion);
  EXPECT_EQ(service->getStatus().message, kMp4Refused);
  const VideoCaptureStatus done = RecordFor(100, Settings());
  service->requestStop();
  service->cancelRecording();
  EXPECT_EQ(service->getStatus().stateVersion, done.stateVersion);
  EXPECT_EQ(service->getStatus().state, 4);
}

TEST_F(VideoCaptureServiceTest, CancelDuringALiveRunChangesNothing) {
  clock.afterMs(100, [this] {
    const uint64_t version = service->getStatus().stateVersion;
    service->cancelRecording();
    EXPECT_EQ(service->getStatus().stateVersion, version);
    EXPECT_EQ(service->getStatus().state, 2);
  });
  clock.afterMs(200, [this] { service->requestStop(); });
  ASSERT_TRUE(service->startLiveStream(kTestWindow, 48000, {}, kIngest, "key"));
  EXPECT_EQ(WaitForEnd().state, 4);
}

TEST_F(VideoCaptureServiceTest, ElapsedGrowsWhileRunningAndFreezesAtTheDuration) {
  std::vector<int64_t> seen;
  for (int ms : {100, 600, 1100}) {
    clock.afterMs(ms, [this, &seen] { seen.push_back(service->getStatus().elapsedMs); });
  }
  const VideoCaptureStatus done = RecordFor(1500, Settings());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_LT(seen[0], seen[1]);
  EXPECT_LT(seen[1], seen[2]);
  EXPECT_NEAR(static_cast<double>(seen[1] - seen[0]), 500.0, 10.0);
  EXPECT_NEAR(static_cast<double>(done.elapsedMs), 1500.0, 10.0);
  clock.advanceNs(5000000000LL);
  EXPECT_EQ(service->getStatus().elapsedMs, done.elapsedMs);
}

TEST_F(VideoCaptureServiceTest, AnUnchangingWindowGivesFpsPicturesASecondOfTheLastFrame) {
  for (int fps : {30, 60}) {
    *run = {};
    script->grabs = 0;
    script->resizedFromGrab = 1;  // after the first grab the window only gives pictures of another size
    VideoCaptureSettings s = Settings();
    s.fps = fps;
    const VideoCaptureStatus done = RecordFor(10000, s);
    EXPECT_EQ(done.state, 4);
    ASSERT_FALSE(run->pictures.empty());
    EXPECT_NEAR(static_cast<double>(run->pictures.size()), fps * 10.0, 1.0);
    for (size_t i = 0; i < run->pictures.size(); ++i) {
      ASSERT_EQ(run->pictures[i], i) << "picture " << i;
      ASSERT_EQ(run->pictureFirstPixels[i], test::FakeGrabColour(0) & 0xFFFFFFu);
    }
    EXPECT_TRUE(run->finished);
  }
}

// Pictures give way when the worker falls behind: after a stall of more than two frame
// periods the next picture takes the clock's index and those between are skipped and counted;
// through a gap of more than a second the last picture is repeated once a second. The frame
// rate of the time stamps stays the one asked for.
TEST_F(VideoCaptureServiceTest, AStallOfMoreThanTwoPeriodsMovesThePictureToTheClock) {
  struct Case {
    double periods;
    bool jumps;
    bool live;
  } cases[] = {{1.5, false, false}, {2.0, false, false}, {3.0, true, false}, {7.0, true, false},
               {75.0, true, false}, {200.0, true, false}, {75.0, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.periods << " periods" << (c.live ? ", live" : ""));
    *run = {};
    script->grabs = 0;
    const int64_t stallNs = static_cast<int64_t>(c.periods * 1e9 / 30.0) + 1000000;
    script->onGrab = [this, stallNs](int grab) {
      if (grab == 10) clock.advanceNs(stallNs);
    };
    const auto stopMs = static_cast<int64_t>(1000 + c.periods * 1000 / 30);
    VideoCaptureStatus done;
    if (c.live) {
      clock.afterMs(stopMs, [this] { service->requestStop(); });
      ASSERT_TRUE(service->startLiveStream(kTestWindow, 48000, {}, kIngest, "key"));
      done = WaitForEnd();
    } else {
      done = RecordFor(stopMs, Settings());
    }
    ASSERT_GT(run->pictures.size(), 12u);
    bool gap = false;
    for (size_t i = 1; i < run->pictures.size(); ++i) {
      ASSERT_GT(run->pictures[i], run->pictures[i - 1]);
      EXPECT_LE(run->pictures[i] - run->pictures[i - 1], 30u) << "a second without a picture";
      gap = gap || run->pictures[i] != run->pictures[i - 1] + 1;
    }
    EXPECT_EQ(gap, c.jumps);
    EXPECT_EQ(run->pictures[0], 0u);
    EXPECT_EQ(done.picturesWritten, static_cast<int64_t>(run->pictures.size()));
    EXPECT_EQ(done.picturesSkipped, static_cast<int64_t>(run->pictures.back() + 1 - run->pictures.size()));
  }
}

// The tone the fake engine sends, left channel, at timeline frame `p` when its first block
// took place 0.
float FakeEngineTone(float level, uint64_t p) { return level * std::sin(static_cast<float>(p) * 0.05f); }

// The sound track holds every block the engine sent, each at its place, and ends at the stop:
// an engine pause is silence of its length; a worker that stalls for longer than the store
// holds loses the blocks that no longer fit, which become silence of their length (counted,
// logged and told to the page) while the tone after them keeps its place.
TEST_F(VideoCaptureServiceTest, TheSoundTrackFollowsTheClockThroughPausesLossesAndSilence) {
  constexpr const char* kDroppedWhileRunning = " frames of Master audio were dropped: the recording cannot keep up.";
  struct Case {
    const char* name;
    bool live;
    bool audio;
    float level;
    int pauseAtMs;   // the engine stops sending for 500 ms; -1 none
    int stallAtGrab; // the worker stalls 12 s in this grab while the engine goes on; -1 none
    bool engine;     // false: no block ever arrives
    int stopMs;
    const char* message;  // nullptr: the dropped-sound message
  } cases[] = {
      {"tone", false, true, 0.5f, -1, -1, true, 2000, ""},
      {"tone, live", true, true, 0.5f, -1, -1, true, 2000, ""},
      {"silent master", false, true, 0.00005f, -1, -1, true, 2000,
       "MP4 saved, but Master audio was silent. Check Master routing."},
      {"no blocks", false, true, 0.5f, -1, -1, false, 2000, "MP4 saved, but no Master audio blocks were received."},
      {"sound off", false, false, 0.5f, -1, -1, true, 2000, ""},
      {"engine pause", false, true, 0.5f, 1000, -1, true, 2000, ""},
      {"worker stalls past the store", false, true, 0.5f, -1, 10, true, 15000, nullptr},
      {"worker stalls past the store, live", true, true, 0.5f, -1, 10, true, 15000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *run = {};
    *script = {};
    engine = {};
    engineOn = c.engine;
    engine.level = c.level;
    if (c.pauseAtMs >= 0) {
      clock.afterMs(c.pauseAtMs, [this] { engine.running = false; });
      clock.afterMs(c.pauseAtMs + 500, [this] { engine.running = true; });
    }
    std::string messageWhileRunning;
    if (c.stallAtGrab >= 0) {
      script->onGrab = [this, &c, &messageWhileRunning](int grab) {
        if (grab != c.stallAtGrab) return;
        for (int ms = 0; ms < 12000; ++ms) clock.advanceNs(1000000);
        clock.afterMs(500, [this, &messageWhileRunning] { messageWhileRunning = service->getStatus().message; });
      };
    }
    VideoCaptureSettings s = Settings();
    s.audio = c.audio;
    VideoCaptureStatus done;
    if (c.live) {
      clock.afterMs(c.stopMs, [this] { service->requestStop(); });
      ASSERT_TRUE(service->startLiveStream(kTestWindow, 48000, {}, kIngest, "key"));
      done = WaitForEnd();
    } else {
      done = RecordFor(c.stopMs, s);
    }
    EXPECT_EQ(done.state, 4);
    if (!c.audio) {
      EXPECT_EQ(done.message, c.message);
      EXPECT_TRUE(run->audio.empty());
      EXPECT_EQ(done.audioBlocks, 0);
      continue;
    }
    // The sound ends exactly at the stop.
    const uint64_t stopFrame = static_cast<uint64_t>(done.elapsedMs) * 48;
    EXPECT_GE(done.elapsedMs, c.stopMs);
    EXPECT_LT(done.elapsedMs, c.stopMs + 5);
    ASSERT_EQ(run->audioFrames(), stopFrame);
    const auto at = [this](uint64_t p) { return run->audio[2 * p]; };
    if (c.message == nullptr) {
      // What did not fit is silence of its length, and the tone after it is at its place.
      const int64_t dropped = done.droppedAudioFrames;
      ASSERT_GT(dropped, 0);
      EXPECT_EQ(dropped, done.droppedAudioBlocks * 512);
      EXPECT_EQ(done.message, std::string(c.live ? "YouTube LIVE ended" : "MP4 saved") + ", but " +
                                  std::to_string(dropped) +
                                  " frames of Master audio were dropped: the recording could not keep up.");
      EXPECT_NE(messageWhileRunning.find(kDroppedWhileRunning), std::string::npos) << messageWhileRunning;
      uint64_t gapStart = 0, gapLength = 0;
      for (uint64_t p = 0, runStart = 0; p < stopFrame; ++p) {
        if (at(p) != 0.0f) {
          runStart = p + 1;
        } else if (p + 1 - runStart > gapLength) {
          gapStart = runStart;
          gapLength = p + 1 - runStart;
        }
      }
      EXPECT_EQ(gapLength, static_cast<uint64_t>(dropped));
      for (uint64_t p : {gapStart - 1, gapStart + gapLength, gapStart + gapLength + 1000, stopFrame - 1}) {
        EXPECT_EQ(at(p), FakeEngineTone(c.level, p)) << p;
      }
      continue;
    }
    EXPECT_EQ(done.message, c.message);
    EXPECT_EQ(done.droppedAudioFrames, 0);
    if (c.pauseAtMs >= 0) {
      // The pause is silence, and the tone resumes at the clock's place.
      const size_t pauseMid = static_cast<size_t>((c.pauseAtMs + 250) * 48);
      const size_t resumed = static_cast<size_t>((c.pauseAtMs + 520) * 48);
      for (size_t p = pauseMid - 1000; p < pauseMid + 1000; ++p) ASSERT_EQ(at(p), 0.0f) << p;
      float peak = 0.0f;
      for (size_t p = resumed; p < resumed + 1000; ++p) peak = std::max(peak, std::abs(at(p)));
      EXPECT_GT(peak, 0.4f);
    } else if (c.engine) {
      // Every block at its place: the tone runs unbroken from the start to the stop.
      for (uint64_t p = 0; p < stopFrame; ++p) ASSERT_EQ(at(p), FakeEngineTone(c.level, p)) << p;
    }
    if (c.engine) {
      EXPECT_GT(done.audioBlocks, 100);
    } else {
      EXPECT_EQ(done.audioBlocks, 0);
      for (const float v : run->audio) ASSERT_EQ(v, 0.0f);
    }
  }
}

// A pass that falls behind across the stop: the worker is held up in a grab from well before
// the stop until long after it while the engine goes on sending, so the store fills and blocks
// are lost both before the stop and after it. No picture starts at or after the stop and the
// last one before it is there; the sound still ends exactly at the stop; the sound counted as
// lost is the silence it left before the stop, and nothing the engine sent after it.
TEST_F(VideoCaptureServiceTest, APassBehindAcrossTheStopWritesNoPictureAfterItAndCountsNoSoundAfterIt) {
  // Inside the hold-up, once the store has filled; no picture starts at 11340 ms.
  constexpr int64_t kStopMs = 11340;
  for (int fps : {30, 60}) {
    SCOPED_TRACE(testing::Message() << fps << " pictures a second");
    *run = {};
    *script = {};
    engine = {};
    script->onGrab = [this](int grab) {
      if (grab != 10) return;
      for (int ms = 0; ms < 13000; ++ms) clock.advanceNs(1000000);
    };
    VideoCaptureSettings s = Settings();
    s.fps = fps;
    const VideoCaptureStatus done = RecordFor(kStopMs, s);
    EXPECT_EQ(done.state, 4);
    ASSERT_EQ(done.elapsedMs, kStopMs);

    ASSERT_FALSE(run->pictures.empty());
    for (size_t i = 1; i < run->pictures.size(); ++i) ASSERT_GT(run->pictures[i], run->pictures[i - 1]);
    EXPECT_EQ(run->pictures.back(), static_cast<uint64_t>((kStopMs * fps - 1) / 1000))
        << "the last picture is the last one that starts before the stop";
    EXPECT_EQ(done.picturesWritten, static_cast<int64_t>(run->pictures.size()));

    const uint64_t stopFrame = static_cast<uint64_t>(kStopMs) * 48;
    ASSERT_EQ(run->audioFrames(), stopFrame);
    const auto at = [this](uint64_t p) { return run->audio[2 * p]; };
    uint64_t heardUpTo = stopFrame;
    while (heardUpTo > 0 && at(heardUpTo - 1) == 0.0f) --heardUpTo;
    ASSERT_GT(heardUpTo, 48000u * 9) << "the store held seconds of sound";
    ASSERT_LT(heardUpTo, stopFrame) << "sound was lost before the stop";
    EXPECT_EQ(at(heardUpTo - 1), FakeEngineTone(engine.level, heardUpTo - 1));
    EXPECT_EQ(done.droppedAudioFrames, static_cast<int64_t>(stopFrame - heardUpTo));
    EXPECT_EQ(done.droppedAudioBlocks, static_cast<int64_t>((stopFrame - heardUpTo + 511) / 512));
    EXPECT_EQ(done.message, "MP4 saved, but " + std::to_string(done.droppedAudioFrames) +
                                " frames of Master audio were dropped: the recording could not keep up.");
  }
}

TEST_F(VideoCaptureServiceTest, ARateChangeFailsTheRunAndDeletesItsFile) {
  clock.afterMs(500, [this] { engine.blockRate = 44100; });
  const VideoCaptureStatus s = RecordFor(2000, Settings());
  EXPECT_EQ(s.state, 5);
  EXPECT_EQ(s.message, "Audio sample rate changed during recording");
  EXPECT_FALSE(run->finished);
  EXPECT_TRUE(Mp4Files().empty());
}

TEST_F(VideoCaptureServiceTest, CancelEndsInIdleWithTheFileGone) {
  for (int emptyGrabs : {0, 1000000}) {
    *run = {};
    script->grabs = 0;
    script->emptyGrabs = emptyGrabs;
    clock.afterMs(300, [this] { service->cancelRecording(); });
    ASSERT_TRUE(service->startRecording(kTestWindow, 48000, Settings()));
    const VideoCaptureStatus s = WaitForEnd();
    EXPECT_EQ(s.state, 0) << s.message;
    EXPECT_EQ(s.outputPath, "");
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(s.elapsedMs, 0);
    EXPECT_EQ(s.audioBlocks, 0);
    EXPECT_EQ(s.nonSilentAudioBlocks, 0);
    EXPECT_TRUE(Mp4Files().empty());
    EXPECT_EQ(run->finished, emptyGrabs == 0);  // finalized, then deleted
  }
}

TEST_F(VideoCaptureServiceTest, FailuresEndInErrorAndLeaveNoPartialFile) {
  struct Case {
    const char* name;
    bool live;
    bool noFrames;
    uint32_t width;
    bool captureFails;
    int failAtPicture;
    bool failFinish;
    bool failOpen;
    int stopAtMs;  // -1: never stopped
    int state;
    const char* message;
  } cases[] = {
      {"no picture within the start's wait", false, true, 320, false, -1, false, false, -1, 5,
       "No window frames received"},
      {"no picture within the start's wait, live", true, true, 320, false, -1, false, false, -1, 5,
       "No window frames received"},
      {"tiny window", false, false, 15, false, -1, false, false, 300, 5, "Window size is too small for video capture"},
      {"window gone", false, false, 320, true, -1, false, false, 300, 5,
       "Windows capture error: X window attributes (HRESULT 0x00000003)"},
      {"encoder write", false, false, 320, false, 5, false, false, 1000, 5, "scripted encoder failure"},
      {"encoder open", false, false, 320, false, -1, false, true, 300, 5, "scripted encoder failure"},
      {"finalize", false, false, 320, false, -1, true, false, 300, 5, "scripted encoder failure"},
      {"live finish after stop", true, false, 320, false, -1, true, false, 300, 4, ""},
      {"live write", true, false, 320, false, 3, false, false, 1000, 5, "scripted encoder failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *run = {};
    *script = {};
    script->width = c.width;
    script->emptyGrabs = c.noFrames ? 1000000 : 0;
    script->failOpen = c.captureFails;
    run->failAtPicture = c.failAtPicture;
    run->failFinish = c.failFinish;
    run->failOpen = c.failOpen;
    if (c.stopAtMs >= 0) clock.afterMs(c.stopAtMs, [this] { service->requestStop(); });
    if (c.live) {
      ASSERT_TRUE(service->startLiveStream(kTestWindow, 48000, {}, kIngest, "key"));
    } else {
      ASSERT_TRUE(service->startRecording(kTestWindow, 48000, Settings()));
    }
    const VideoCaptureStatus s = WaitForEnd();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.message, c.message);
    EXPECT_TRUE(Mp4Files().empty());
  }
}

// The start ends with the window's first picture in hand. A stop before that, wherever the
// start is, cancels it: Idle, no file, no error. A stop right after "running" leaves a file
// with that picture and the sound up to the stop.
TEST_F(VideoCaptureServiceTest, AStopDuringTheStartCancelsItAndOneRightAfterKeepsAFile) {
  enum Where { kCaptureOpens, kEncoderOpens, kFirstGrab, kNoPictureYet, kAfterRunning };
  struct Case {
    const char* name;
    Where where;
    bool live;
  } cases[] = {
      {"while the capture opens", kCaptureOpens, false},
      {"while the encoder opens", kEncoderOpens, false},
      {"while the encoder opens, live", kEncoderOpens, true},
      {"during the first grab", kFirstGrab, false},
      {"while the window gives no picture", kNoPictureYet, false},
      {"while the window gives no picture, live", kNoPictureYet, true},
      {"100 ms after running", kAfterRunning, false},
      {"100 ms after running, live", kAfterRunning, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *run = {};
    *script = {};
    engine = {};
    const auto stop = [this] { service->requestStop(); };
    if (c.where == kNoPictureYet) {
      script->emptyGrabs = 1000000;
      clock.afterMs(300, stop);
    }
    script->onGrab = [&](int grab) {
      if (grab != 0) return;
      if (c.where == kFirstGrab) stop();
      if (c.where == kAfterRunning) clock.afterMs(100, stop);
    };
    onOpenCapture = c.where == kCaptureOpens ? std::function<void()>(stop) : nullptr;
    onOpenEncoder = c.where == kEncoderOpens ? std::function<void()>(stop) : nullptr;
    if (c.live) {
      ASSERT_TRUE(service->startLiveStream(kTestWindow, 48000, {}, kIngest, "key"));
    } else {
      ASSERT_TRUE(service->startRecording(kTestWindow, 48000, Settings()));
    }
    const VideoCaptureStatus s = WaitForEnd();
    EXPECT_EQ(s.message, "");
    if (c.where != kAfterRunning) {
      EXPECT_EQ(s.state, 0);
      EXPECT_EQ(s.outputPath, "");
      EXPECT_EQ(s.elapsedMs, 0);
      EXPECT_FALSE(run->finished);
      EXPECT_TRUE(Mp4Files().empty());
      continue;
    }
    // The clock moves in the worker's 3 ms waits: the stop comes at the first of them past 100 ms.
    EXPECT_EQ(s.state, 4);
    ASSERT_GE(s.elapsedMs, 100);
    ASSERT_LT(s.elapsedMs, 103);
    EXPECT_TRUE(run->finished);
    // Every picture that starts before the stop, the last within one picture of it.
    std::vector<uint64_t> pictures;
    for (uint64_t i = 0; i * 1000 < static_cast<uint64_t>(s.elapsedMs) * 30; ++i) pictures.push_back(i);
    EXPECT_EQ(run->pictures, pictures);
    EXPECT_EQ(run->audioFrames(), static_cast<uint64_t>(s.elapsedMs) * 48);
    EXPECT_EQ(Mp4Files().size(), c.live ? 0u : 1u);
    for (const auto& file : Mp4Files()) std::filesystem::remove(file);
  }
  onOpenCapture = nullptr;
  onOpenEncoder = nullptr;
}

// The sound goes through the worker, so the worker, and the encoder's threads it starts, keep
// the priority of the thread that started the run instead of going below the machine's ordinary
// work.
TEST_F(VideoCaptureServiceTest, TheWorkerKeepsThePriorityOfTheThreadThatStartedTheRun) {
  int workerNice = -100;
  onOpenEncoder = [&workerNice] {
    errno = 0;
    workerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  };
  errno = 0;
  const int startingNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  EXPECT_EQ(RecordFor(100, Settings()).state, 4);
  onOpenEncoder = nullptr;
  EXPECT_EQ(workerNice, startingNice);
}

TEST_F(VideoCaptureServiceTest, ShutdownSavesTheRecordingInProgress) {
  std::thread closing;
  clock.afterMs(500, [this, &closing] { closing = std::thread([this] { service->shutdown(); }); });
  ASSERT_TRUE(service->startRecording(kTestWindow, 48000, Settings()));
  const VideoCaptureStatus s = WaitForEnd();
  closing.join();
  EXPECT_EQ(s.state, 4);
  EXPECT_TRUE(run->finished);
  ASSERT_EQ(Mp4Files().size(), 1u);
  EXPECT_EQ(Mp4Files()[0].string(), s.outputPath);
}

}  // namespace
}  // namespace tw
