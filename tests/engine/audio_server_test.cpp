// Stream lifecycle, configuration and storage of the AudioServer over a scripted PortAudio.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <thread>

#include "engine/audio_server.h"
#include "engine/metro.h"
#include "engine/thread_scheduling.h"
#include "support/fake_engine_session.h"
#include "support/fake_port_audio.h"
#include "support/output_ring_feeder.h"

namespace tw {
namespace {

using test::FakeDevice;
using test::FakeHostApi;
using test::FakePortAudio;

// Tests drive the server by hand: UseThreeDevices fills the fake, the test starts a stream, and
// fake_.runCallback stands in for the audio thread. Part of the stream state is process-wide
// (hasStream and isStreamActive are static), so it is reset both before and after each test;
// otherwise one test's stream would show up in the next.
class AudioServerTest : public ::testing::Test {
 protected:
  // server_ is a member, so it is already built when this body runs; the reset therefore also
  // clears whatever its construction put in the shared state.
  AudioServerTest() : installed_(fake_) { test::ResetAudioStreamStateForTest(); }
  ~AudioServerTest() override {
    // A hook may hold references to locals of the test body, which are gone by now, so it is
    // removed before anything here can allocate.
    AudioServer::SetBufferAllocationHookForTesting(nullptr);
    // The body of a destructor runs before the members are destroyed, so the fake PortAudio is
    // still installed while the stream is closed.
    server_.stop_audio();
    test::ResetAudioStreamStateForTest();
  }

  // Host 0 "ALSA": device 0 "out" (0 in / 2 out, 48000 Hz), device 1 "in8" (8 in / 0 out),
  // device 2 "duplex" (2 in / 2 out).
  void UseThreeDevices(int defaultInput = paNoDevice, int defaultOutput = 0) {
    fake_.setHostApis({{"ALSA", paALSA}});
    // Each row is name, host index, inputs, outputs, default rate and two latencies. The position
    // in the list is the device index. The 0.008 that ends "out" is the latency the default start
    // is expected to ask for.
    fake_.setDevices({{"out", 0, 0, 2, 48000.0, 0.005, 0.008},
                      {"in8", 0, 8, 0, 44100.0, 0.004, 0.004},
                      {"duplex", 0, 2, 2, 44100.0, 0.004, 0.004}},
                     defaultInput, defaultOutput);
  }

  // The order of these three matters: members are destroyed in reverse, so the server goes first,
  // then the installation, and the fake that both depend on goes last.
  FakePortAudio fake_;
  test::ScopedFakePortAudio installed_;
  AudioServer server_;
};

TEST_F(AudioServerTest, ConstructionStartsUnconfigured) {
  EXPECT_EQ(server_.getFramesPerBuffer(), 64);
  EXPECT_EQ(server_.getSampleRate(), 0.0);
  // This is true before any select call, so it does not show that a device was chosen explicitly;
  // the explicit indices do.
  EXPECT_TRUE(server_.hasSelectedDevice());
  EXPECT_EQ(server_.explicitInputDeviceIndex, -1);
  EXPECT_EQ(server_.selectedHostApiIndex, -1);
  EXPECT_FALSE(server_.isAudioReady());
  EXPECT_EQ(server_.getCurrentInputBlock(), nullptr);
}

// Nothing is configured here, so the rate of 0.0 is replaced by the 48000 of the default output
// device, while the 64 frames from construction stay. The default input is paNoDevice, which is
// why the stream opens without an input side.
TEST_F(AudioServerTest, DefaultStartOpensOutputOnlyStreamAtDeviceRateWithFullPrefill) {
  UseThreeDevices();
  ASSERT_EQ(server_.start_audio(1), paNoError);
  EXPECT_EQ(fake_.openCalls, 1);
  EXPECT_FALSE(fake_.openedWithInput);
  EXPECT_EQ(fake_.openedRate, 48000.0);
  EXPECT_EQ(fake_.openedFramesPerBuffer, 64u);
  EXPECT_EQ(fake_.openedOutput.channelCount, 2);
  EXPECT_EQ(fake_.openedOutput.sampleFormat, paFloat32);
  EXPECT_DOUBLE_EQ(fake_.openedOutput.suggestedLatency, 0.008);
  EXPECT_TRUE(fake_.streamStarted());
  EXPECT_TRUE(AudioServer::hasStream());
  EXPECT_TRUE(AudioServer::isStreamActive());
  EXPECT_EQ(server_.streamActive.load(), 1);
  EXPECT_EQ(server_.engineEnabled.load(), 1);
  EXPECT_EQ(GetAudioStreamState().streamRunning.load(), 1);
  EXPECT_TRUE(server_.isAudioReady());
  // ceil(48000 x 0.05 / 64) = 38, clamped to 31.
  EXPECT_EQ(server_.outputRingDepth(), 31u);
  EXPECT_EQ(server_.getHostApiName(), "ALSA");
  EXPECT_EQ(server_.getSelectedOutputName(), "out");
  EXPECT_EQ(server_.getSelectedInputName(), "");
}

// One row gives the configured rate, the frames per block and the number of silent blocks expected
// in the output ring right after the start.
struct PrefillCase {
  double rate;
  int fpb;
  uint64_t blocks;
};

// Readable case names in test lists and failure messages: "sr44100_bs64".
void PrintTo(const PrefillCase& c, std::ostream* os) {
  *os << "sr" << static_cast<int>(c.rate) << "_bs" << c.fpb;
}

class AudioServerPrefillTest : public AudioServerTest,
                               public ::testing::WithParamInterface<PrefillCase> {};

// The ring depth is read before the callback runs, because each callback takes one block out of
// the ring. The sample check uses ASSERT, so a failing block stops at its first wrong sample.
TEST_P(AudioServerPrefillTest, PrefillIsFiftyMillisecondsOfSilentBlocksWithinTwoAndThirtyOne) {
  const PrefillCase& c = GetParam();
  UseThreeDevices();
  server_.selectOutputDevice(0);
  ASSERT_TRUE(server_.reconfigure(c.rate, c.fpb));
  ASSERT_EQ(server_.start_audio(0), paNoError);
  EXPECT_EQ(server_.outputRingDepth(), c.blocks);
  auto out = fake_.runCallback();
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

// Blocks are rate x 0.05 / frames, rounded up, then limited. 44100/64 gives 34.5, so 35, cut to
// 31; 48000/2048 gives 1.2, so 2; 44100/512 gives 4.3, so 5; 44100/37 gives 59.6, so 60, cut to
// 31; 96000/1000 gives 4.8, so 5.
INSTANTIATE_TEST_SUITE_P(Rates, AudioServerPrefillTest,
                         ::testing::Values(PrefillCase{44100, 64, 31}, PrefillCase{48000, 2048, 2},
                                           PrefillCase{44100, 512, 5}, PrefillCase{44100, 37, 31},
                                           PrefillCase{96000, 1000, 5}),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// At 44100 Hz and 512 frames the prefill is 5 blocks, and two callbacks leave 3. The second start
// must bring the depth back to 5, not to 3 + 5 = 8, so what was left in the ring does not add to
// the new prefill.
TEST_F(AudioServerTest, SecondStartReusesBuffersClosesOldStreamAndPrefillsAgain) {
  UseThreeDevices();
  server_.selectOutputDevice(0);
  ASSERT_TRUE(server_.reconfigure(44100, 512));
  ASSERT_EQ(server_.start_audio(0), paNoError);
  // The address is kept to tell reuse from replacement: with rate, frames and channels unchanged,
  // a restart has no reason to build new storage.
  float** firstSlot = server_.outputSlots[0];
  fake_.runCallback();
  fake_.runCallback();
  ASSERT_EQ(server_.outputRingDepth(), 3u);
  ASSERT_EQ(server_.start_audio(0), paNoError);
  EXPECT_EQ(server_.outputSlots[0], firstSlot);
  EXPECT_EQ(server_.outputRingDepth(), 5u);
  EXPECT_EQ(fake_.closeCalls, 1);
  EXPECT_EQ(fake_.openCalls, 2);
}

TEST_F(AudioServerTest, FailedBufferAllocationReportsErrorAndOpensNoStream) {
  UseThreeDevices();
  int calls = 0;
  // Ten calls pass and the eleventh throws, so the failure arrives when part of the storage exists
  // already. The null slot and zero channel count checked below show that this part is given back.
  // The lambda refers to the local calls, so it must not stay installed after the test.
  AudioServer::SetBufferAllocationHookForTesting([&calls] {
    if (++calls > 10) throw std::bad_alloc();
  });
  ::testing::internal::CaptureStderr();
  // The bad_alloc must not leave start_audio; it comes back as a PortAudio error code. No open
  // call follows, since a callback could not run without its rings.
  EXPECT_EQ(server_.start_audio(1), paInsufficientMemory);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to allocate audio buffers: "), std::string::npos);
  EXPECT_EQ(fake_.openCalls, 0);
  EXPECT_FALSE(AudioServer::hasStream());
  EXPECT_EQ(server_.streamActive.load(), 0);
  EXPECT_EQ(server_.outputSlots[0], nullptr);
  EXPECT_EQ(server_.allocatedOutputChannels.load(), 0u);

  // Memory back: the next start succeeds.
  AudioServer::SetBufferAllocationHookForTesting(nullptr);
  EXPECT_EQ(server_.start_audio(0), paNoError);
  EXPECT_TRUE(AudioServer::isStreamActive());
}

// Unlike a call with invalid values, which keeps the old rings, a failed allocation leaves none:
// the 256-frame slots built by init are gone too. Code that reads slots after a false result has
// to expect null pointers.
TEST_F(AudioServerTest, ReconfigureAllocationFailureReturnsFalseAndLeavesNoStorage) {
  server_.init(44100, 256, 2, 2);
  AudioServer::SetBufferAllocationHookForTesting([] { throw std::bad_alloc(); });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(server_.reconfigure(48000, 128));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(server_.inputSlots[0], nullptr);
  EXPECT_EQ(server_.outputSlots[0], nullptr);
  EXPECT_FALSE(server_.ringStorageMatchesConfig());
}

// Zero frames, no channels on either side and a zero rate are each refused before any storage is
// touched. The unchanged slot address proves that the rings were not rebuilt with the old values.
TEST_F(AudioServerTest, InvalidInitOrReconfigureChangesNothing) {
  server_.init(44100, 256, 2, 2);
  float** slot = server_.outputSlots[0];
  server_.init(48000, 0, 2, 2);
  server_.init(48000, 128, 0, 0);
  EXPECT_FALSE(server_.reconfigure(0.0, 512));
  EXPECT_FALSE(server_.reconfigure(48000, 0));
  EXPECT_EQ(server_.getSampleRate(), 44100.0);
  EXPECT_EQ(server_.getFramesPerBuffer(), 256);
  EXPECT_EQ(server_.outputSlots[0], slot);
}

// At 120 beats a minute the bar of four beats lasts 2 seconds, so it has 96000 samples at 48000 Hz
// and 192000 at 96000 Hz. Position 0.5 is set before the rate is known and must come out as 48000.
// The refused rate of 0.0 must not reach the metronome.
TEST_F(AudioServerTest, ConfiguredRateReachesTheSongsMetronome) {
  Metro metro(nullptr, 120.0f, false, nullptr);
  auto song = std::make_shared<test::FakeEngineSong>();
  song->metro = &metro;
  server_.setSong(song);
  metro.set_position(0.5);
  server_.init(48000, 256, 2, 2);
  EXPECT_FLOAT_EQ(metro.get_samples_per_bar(), 96000.0f);
  EXPECT_FLOAT_EQ(metro.get_bar_position(), 48000.0f);  // the position keeps its share of the bar
  ASSERT_TRUE(server_.reconfigure(96000, 128));
  EXPECT_FLOAT_EQ(metro.get_samples_per_bar(), 192000.0f);
  EXPECT_FALSE(server_.reconfigure(0.0, 128));
  EXPECT_FLOAT_EQ(metro.get_samples_per_bar(), 192000.0f);
  // The song holds a plain pointer to the local metro, and the fixture still uses the server after
  // this body ends, so the song is detached first.
  server_.setSong(nullptr);
}

// The arguments of init are rate, frames, inputs and outputs. Before any callback has delivered
// input, the current input block is the spare slot, so readers get a valid block and not a null
// pointer.
TEST_F(AudioServerTest, InitBuildsRingsAndPointsInputAtSpareSlot) {
  server_.init(44100, 128, 2, 4);
  EXPECT_TRUE(server_.ringStorageMatchesConfig());
  EXPECT_EQ(server_.currentInputSlot.load(), AudioServer::kSpareInputSlot);
  EXPECT_EQ(server_.getCurrentInputBlock(), server_.inputSlots[AudioServer::kSpareInputSlot]);
  EXPECT_EQ(server_.getCurrentOutputBlock(), server_.outputSlots[0]);
  EXPECT_EQ(server_.masterLeft.size(), 128u);
  // The scratch buffer holds both channels of a block: 128 frames x 2 = 256 samples, while the
  // master and send buffers hold one channel each.
  EXPECT_EQ(server_.stereoScratch.size(), 256u);
  EXPECT_EQ(server_.sendBusRight[3].size(), 128u);
  EXPECT_EQ(server_.getStreamSnapshot().outputChannels, 4);
  server_.currentInputSlot.store(77);  // out of range reads the spare
  EXPECT_EQ(server_.getCurrentInputBlock(), server_.inputSlots[AudioServer::kSpareInputSlot]);
}

// The callback works on the rings, so a stream left open during the exchange could touch freed
// memory. The caller has to start again afterwards, because reconfigure does not reopen the
// stream.
TEST_F(AudioServerTest, ReconfigureWithOpenStreamClosesItBeforeReplacingRings) {
  UseThreeDevices();
  ASSERT_EQ(server_.start_audio(1), paNoError);
  ASSERT_TRUE(server_.reconfigure(44100, 256));
  EXPECT_FALSE(AudioServer::hasStream());
  EXPECT_EQ(fake_.closeCalls, 1);
  EXPECT_EQ(server_.allocatedFramesPerBuffer.load(), 256u);
}

// Choosing the device already in use must not interrupt the sound, so the close count stays at 0.
// Only the change from device 0 to device 2 closes the stream.
TEST_F(AudioServerTest, SelectingSameOutputAgainKeepsTheStreamOpen) {
  UseThreeDevices();
  server_.selectOutputDevice(0);
  ASSERT_TRUE(server_.reconfigure(48000, 256));
  ASSERT_EQ(server_.start_audio(0), paNoError);
  server_.selectOutputDevice(0);
  EXPECT_EQ(fake_.closeCalls, 0);
  EXPECT_TRUE(AudioServer::isStreamActive());
  server_.selectOutputDevice(2);
  EXPECT_EQ(fake_.closeCalls, 1);
  EXPECT_EQ(server_.explicitOutputDeviceIndex, 2);
}

// The device offers 8 inputs, but with no count configured the server takes a stereo pair. The
// count it reports and the one in its PortAudio parameters have to agree.
TEST_F(AudioServerTest, SelectingEightInputDeviceWithNoInputCountTakesTwoChannels) {
  UseThreeDevices();
  server_.selectInputDevice(1);
  EXPECT_EQ(server_.explicitInputDeviceIndex, 1);
  EXPECT_EQ(server_.getInputChannelCount(), 2);
  EXPECT_EQ(server_.inputParameters.channelCount, 2);
  EXPECT_EQ(server_.getSelectedInputName(), "in8");
}

// Device 0 has no inputs, so it cannot become the input choice, yet its host index 1 is still
// taken over. Index 7 is beyond the list of one device and leaves the input unset.
TEST_F(AudioServerTest, SelectingDeviceWithoutThatSideForgetsItButKeepsHost) {
  fake_.setHostApis({{"ALSA", paALSA}, {"JACK Audio Connection Kit", paJACK}});
  fake_.setDevices({{"out", 1, 0, 2}}, paNoDevice, 0);
  server_.selectInputDevice(0);
  EXPECT_EQ(server_.explicitInputDeviceIndex, -1);
  EXPECT_EQ(server_.selectedInputDeviceInfo(), nullptr);
  EXPECT_EQ(server_.selectedHostApiIndex, 1);
  server_.selectInputDevice(7);  // no such device
  EXPECT_EQ(server_.explicitInputDeviceIndex, -1);
}

TEST_F(AudioServerTest, FailedPortAudioInitialisationSkipsSelection) {
  UseThreeDevices();
  fake_.initializeResult = paInternalError;
  EXPECT_FALSE(server_.ensurePortAudioInitialized());
  // The selection tries to initialise PortAudio itself. That makes it the second of the three
  // counted attempts: the failed call above, this one, and the first call that succeeds.
  server_.selectOutputDevice(0);
  EXPECT_EQ(server_.explicitOutputDeviceIndex, -1);
  fake_.initializeResult = paNoError;
  EXPECT_TRUE(server_.ensurePortAudioInitialized());
  EXPECT_TRUE(server_.ensurePortAudioInitialized());
  EXPECT_EQ(fake_.initializeCalls, 3);  // the failed one is tried again, the good one is kept
}

// A device that offers fewer channels than the engine has: the callback must walk the device
// buffer with the width the stream was really opened with.
TEST_F(AudioServerTest, StreamChannelCountsAreThoseTheStreamOpenedWith) {
  UseThreeDevices();
  server_.selectOutputDevice(2);
  server_.selectInputDevice(2);
  // The engine widths are stored before reconfigure, so the rings are built wider than the device.
  // This is what lets the test read channel 2 of a slot although the device has only channels 0
  // and 1.
  server_.engineOutputChannels.store(8);
  server_.engineInputChannels.store(6);
  ASSERT_TRUE(server_.reconfigure(44100, 128));
  server_.applyAudioIoPairs({}, {}, {}, {});
  ASSERT_EQ(server_.start_audio(0), paNoError);
  EXPECT_EQ(fake_.openedOutput.channelCount, 2);
  EXPECT_EQ(fake_.openedInput.channelCount, 2);
  EXPECT_EQ(server_.streamOutputChannels.load(), 2u);
  EXPECT_EQ(server_.streamInputChannels.load(), 2u);
  for (int i = 0; i < 8; ++i) fake_.runCallback(0.5f);  // ASan checks the buffer walks
  EXPECT_EQ(server_.inputWriteIndex.load(), 8u);
  // Slots are indexed by slot, channel and frame. The first callback wrote slot 0: channel 1
  // carries the device's 0.5, and channel 2, which the device does not have, must be silent.
  EXPECT_EQ(server_.inputSlots[0][1][5], 0.5f);
  EXPECT_EQ(server_.inputSlots[0][2][5], 0.0f);
}

// The name selects the fault that the test sets up and also becomes the test's name, so it may
// hold only letters, digits and underscores.
struct OpenErrorCase {
  const char* name;
  int expected;
};

void PrintTo(const OpenErrorCase& c, std::ostream* os) { *os << c.name; }

class AudioServerOpenErrorTest : public AudioServerTest,
                                 public ::testing::WithParamInterface<OpenErrorCase> {};

// Each case starts from a valid setup and then breaks one thing. startPaAudioStream is called
// directly because start_audio fills in a missing rate from the device, which would hide the
// bad_rate case.
TEST_P(AudioServerOpenErrorTest, FailedOpenLeavesNoActiveStream) {
  const std::string which = GetParam().name;
  UseThreeDevices();
  server_.selectOutputDevice(0);
  ASSERT_TRUE(server_.reconfigure(44100, 512));
  if (which == "no_output") server_.selectOutputDevice(-1);
  // The zero is stored straight into the field, since reconfigure refuses such a rate.
  if (which == "bad_rate") server_.sampleRate.store(0.0);
  if (which == "open_fails") fake_.openResult = paDeviceUnavailable;
  if (which == "start_fails") fake_.startResult = paInternalError;
  EXPECT_EQ(server_.startPaAudioStream(), GetParam().expected);
  EXPECT_FALSE(AudioServer::hasStream());
  EXPECT_EQ(server_.streamActive.load(), 0);
  // Only when the start fails has a stream been opened, so only then is there one to close;
  // without that close the open stream would leak.
  EXPECT_EQ(fake_.closeCalls, which == "start_fails" ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioServerOpenErrorTest,
                         ::testing::Values(OpenErrorCase{"no_output", paInvalidChannelCount},
                                           OpenErrorCase{"bad_rate", paInvalidSampleRate},
                                           OpenErrorCase{"open_fails", paDeviceUnavailable},
                                           OpenErrorCase{"start_fails", paInternalError}),
                         [](const auto& info) { return std::string(info.param.name); });

// The start counts are 1 from start_audio and 2 after the first resume; the second resume finds
// the stream active and must not start it again. The stream stays open while paused, so resuming
// needs no new open.
TEST_F(AudioServerTest, PauseStopsStreamAndResumeStartsItAgain) {
  UseThreeDevices();
  ASSERT_EQ(server_.start_audio(1), paNoError);
  server_.pause_engine(false);
  EXPECT_EQ(fake_.stopCalls, 1);
  EXPECT_EQ(fake_.abortCalls, 0);
  EXPECT_EQ(server_.engineEnabled.load(), 0);
  EXPECT_TRUE(AudioServer::hasStream());
  EXPECT_TRUE(AudioServer::isStreamStopped());
  EXPECT_EQ(GetAudioStreamState().streamRunning.load(), 1);  // pause leaves it as it was
  server_.resume_engine();
  EXPECT_EQ(fake_.startCalls, 2);
  EXPECT_TRUE(AudioServer::isStreamActive());
  EXPECT_EQ(server_.engineEnabled.load(), 1);
  server_.resume_engine();  // already active: flags only
  EXPECT_EQ(fake_.startCalls, 2);
}

// Here the fake's abort leaves the stream running. The pause has to look at the state afterwards
// and not rely on the abort call alone, otherwise callbacks would go on after a pause.
TEST_F(AudioServerTest, PauseWithAbortFallsBackToStopWhenAbortLeavesItRunning) {
  UseThreeDevices();
  ASSERT_EQ(server_.start_audio(1), paNoError);
  fake_.abortLeavesRunning = true;
  server_.pause_engine(true);
  EXPECT_EQ(fake_.abortCalls, 1);
  EXPECT_EQ(fake_.stopCalls, 1);
  EXPECT_TRUE(AudioServer::isStreamStopped());
}

// engineEnabled and the stream are separate: the flag can be set with no stream open, and
// PortAudio is not called.
TEST_F(AudioServerTest, ResumeWithoutStreamOnlyEnablesEngine) {
  server_.resume_engine();
  EXPECT_EQ(server_.engineEnabled.load(), 1);
  EXPECT_EQ(fake_.startCalls, 0);
}

// The error is set only after the first start has succeeded, so it hits the restart. The flag must
// then be cleared, or the server would report a stream that is not playing.
TEST_F(AudioServerTest, ResumeFailureClearsStreamActive) {
  UseThreeDevices();
  ASSERT_EQ(server_.start_audio(1), paNoError);
  server_.pause_engine(false);
  fake_.startResult = paInternalError;
  server_.resume_engine();
  EXPECT_EQ(server_.streamActive.load(), 0);
  EXPECT_FALSE(AudioServer::isStreamActive());
}

TEST_F(AudioServerTest, StopAndCloseWithoutStreamReturnsZero) {
  EXPECT_EQ(server_.stopAndCloseStreamIfAny(), 0);
  EXPECT_EQ(fake_.abortCalls + fake_.closeCalls, 0);
}

// Unlike a pause, a stop also clears streamRunning and gives up the stream. The fixture's
// destructor calls stop_audio again, so a second stop with nothing open has to work as well.
TEST_F(AudioServerTest, StopAudioClosesStreamAndClearsFlags) {
  UseThreeDevices();
  ASSERT_EQ(server_.start_audio(1), paNoError);
  EXPECT_EQ(server_.stop_audio(), 0);
  EXPECT_EQ(fake_.closeCalls, 1);
  EXPECT_FALSE(AudioServer::hasStream());
  EXPECT_TRUE(AudioServer::isStreamStopped());
  EXPECT_EQ(server_.streamActive.load(), 0);
  EXPECT_EQ(GetAudioStreamState().streamRunning.load(), 0);
  EXPECT_TRUE(AudioServer::isCallbackIdle());
}

// With no device to give a rate, it falls back to 44100. The rate is set although the start itself
// fails for want of an output.
TEST_F(AudioServerTest, StartWithoutAnyDeviceReportsNoOutput) {
  fake_.setDevices({}, paNoDevice, paNoDevice);
  EXPECT_EQ(server_.start_audio(1), paInvalidChannelCount);
  EXPECT_EQ(server_.getSampleRate(), 44100.0);
  EXPECT_FALSE(AudioServer::hasStream());
}

// PortAudio's ALSA host runs the callback on a thread of normal priority unless asked before the
// start; the other hosts' threads are the host's own (JACK's runs at its server's priority).
struct CallbackHostCase {
  const char* name;
  PaHostApiTypeId type;
  // This is both the expected number of requests and the switch for the order check, which has a
  // meaning only when a request was made.
  int realtimeRequests;
};

class AudioServerCallbackHostTest : public AudioServerTest,
                                    public ::testing::WithParamInterface<CallbackHostCase> {};

TEST_P(AudioServerCallbackHostTest, OnlyAnAlsaStreamAsksForARealTimeCallbackThreadBeforeItStarts) {
  const CallbackHostCase& c = GetParam();
  fake_.setHostApis({{c.name, c.type}});
  fake_.setDevices({{"duplex", 0, 2, 2, 48000.0, 0.005, 0.005}}, 0, 0);
  ASSERT_EQ(server_.start_audio(1), paNoError);
  EXPECT_EQ(fake_.alsaRealtimeRequests, c.realtimeRequests);
  if (c.realtimeRequests > 0) {
    EXPECT_TRUE(fake_.alsaRealtimeAskedBeforeStart);
  }
  EXPECT_EQ(server_.streamHostApiType.load(), static_cast<int32_t>(c.type));
  server_.stop_audio();
  // PortAudio's type ids begin at 0, so -1 cannot be mistaken for a host and marks that no stream
  // is open.
  EXPECT_EQ(server_.streamHostApiType.load(), -1);
}

INSTANTIATE_TEST_SUITE_P(Hosts, AudioServerCallbackHostTest,
                         ::testing::Values(CallbackHostCase{"ALSA", paALSA, 1},
                                           CallbackHostCase{"JACK", paJACK, 0},
                                           CallbackHostCase{"OSS", paOSS, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The callback reports its thread once per start of the stream: the first callback after a start
// (and only that one) stores its thread's scheduling; a close forgets it.
TEST_F(AudioServerTest, TheFirstCallbackAfterEachStartReportsItsThreadOnce) {
  UseThreeDevices();
  // Each call uses a thread of its own, so a repeated report would show a different id. The join
  // makes sure the callback has finished and tid is written before it is read.
  auto callbackOnANewThread = [this] {
    pid_t tid = 0;
    std::thread([&] {
      tid = gettid();
      fake_.runCallback();
    }).join();
    return tid;
  };
  auto reportedThread = [this] {
    pid_t tid = 0;
    const ThreadScheduling s = UnpackThreadScheduling(server_.callbackScheduling.load(), tid);
    // A new thread takes over the scheduling of the one that creates it, so this expects the tests
    // to run at normal priority. The extra parentheses keep the comma inside the braces from
    // splitting the macro's arguments.
    EXPECT_EQ(s, (ThreadScheduling{SCHED_OTHER, 0}));
    return tid;
  };
  ASSERT_EQ(server_.start_audio(1), paNoError);
  EXPECT_EQ(server_.callbackScheduling.load(), 0u) << "no callback has run yet";
  const pid_t first = callbackOnANewThread();
  EXPECT_EQ(reportedThread(), first);
  callbackOnANewThread();
  EXPECT_EQ(reportedThread(), first) << "a later callback read its thread again";

  // A stopped and restarted stream may call back on another thread.
  server_.pause_engine(false);
  // The resume starts the stream again, which asks for a new report; the next callback then
  // replaces the stored thread although the stream was never closed.
  server_.resume_engine();
  const pid_t restarted = callbackOnANewThread();
  EXPECT_EQ(reportedThread(), restarted);

  server_.stop_audio();
  EXPECT_EQ(server_.callbackScheduling.load(), 0u) << "a closed stream's thread is forgotten";
  fake_.runCallback();
  EXPECT_EQ(server_.callbackScheduling.load(), 0u) << "only a start asks for a report";
}

}  // namespace
}  // namespace tw
