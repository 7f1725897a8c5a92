// The VST3 state container: capture, save (replacing the earlier file only when complete),
// and load with its legacy fallbacks and warm-up.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/test_files.h"
#include "plugin_hosts/vst3/vst3_test_fixture.h"

namespace tw::test {
namespace {

// The tests drive one plug-in through capture, save and load, and read the outcome from the
// bundle's control c(), the files in dir_ and the captured log. SaveChunk and
// CaptureProjectSnapshotBytes produce the bytes; LoadChunk takes them back, either from such a
// file or from one built by hand with file() and Container(). Counters in c() accumulate, so tests
// zero the ones an earlier step may have moved. A test that needs another bundle set-up drops p_
// first, then resets bundle_, and only then makes a new plug-in.
class Vst3StateTest : public Vst3Fixture {
 protected:
  void SetUp() override {
    Vst3Fixture::SetUp();
    // Made after the base set-up, so the fake UI thread is already running and LOCALAPPDATA points
    // into dir_ when the plug-in is constructed.
    p_ = make(48000, 64);
  }
  void TearDown() override {
    // The plug-in is destroyed while the fake UI thread still runs; left to the fixture's
    // destructor it would go after the base TearDown has stopped that thread.
    p_.reset();
    Vst3Fixture::TearDown();
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_.path() / name).string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Lays out the 24-byte header by hand: magic at 0, version at 4, processor size at 8, controller
  // size at 16, then the body. The sizes are written as given and not compared with the body, so a
  // test can announce 100 bytes and supply 8. Integers go in host byte order; on a little-endian
  // machine 0x43535456 becomes the letters VTSC.
  static std::string Container(uint32_t magic, uint32_t version, uint64_t processorBytes,
                               uint64_t controllerBytes, const std::string& body) {
    std::string out(24, '\0');
    std::memcpy(out.data(), &magic, 4);
    std::memcpy(out.data() + 4, &version, 4);
    std::memcpy(out.data() + 8, &processorBytes, 8);
    std::memcpy(out.data() + 16, &controllerBytes, 8);
    return out + body;
  }
  std::unique_ptr<Vst3Plugin> p_;
};

TEST_F(Vst3StateTest, SaveAndLoadRoundTrip) {
  c().gain = 0.8;
  const std::string path = (dir_.path() / "state.fxb").string();
  LogCapture log;
  ASSERT_TRUE(p_->SaveChunk(path.c_str()));
  const std::string bytes = ReadFile(path);
  // 40 bytes in all: the header, 12 of processor state and 4 of controller state, which is why the
  // controller's part is looked for at 24 + 12 = 36.
  ASSERT_EQ(bytes.size(), 24u + 12u + 4u);
  EXPECT_EQ(bytes.substr(0, 4), "VTSC");
  EXPECT_EQ(bytes.substr(36, 4), "CTRL");
  // The gain is overwritten and the call record cleared, so that 0.8 can only come back through
  // the file and the order string holds the load's calls alone.
  c().gain = 0.1;
  c().stateCallCount = 0;
  std::memset(c().stateCallOrder, 0, sizeof c().stateCallOrder);
  p_->LoadChunk(path.c_str());
  EXPECT_DOUBLE_EQ(c().gain, 0.8);
  EXPECT_DOUBLE_EQ(c().controllerParam0, 0.8);
  // The component first, then the controller's copy of it, then the controller's own state.
  EXPECT_EQ(std::string(c().stateCallOrder), "SCT");
  EXPECT_EQ(p_->getLatencySamples(), -1) << "a load asks for a latency refresh";
  const std::string text = log.Finish();
  EXPECT_NE(text.find("SaveChunk: saved processor(12 bytes) + controller(4 bytes) -> " + path),
            std::string::npos);
  EXPECT_NE(text.find("[DIAG] PluginChunkLoad mode=structured processorBytes=12 controllerBytes=4 "
                      "controllerApplied=1 componentStateSynced=1"),
            std::string::npos)
      << text;
}

// "Not implemented" from the controller counts as having no state only if it wrote nothing: the
// container is then 36 bytes. If it wrote 4 bytes before giving that result, the whole capture
// fails.
TEST_F(Vst3StateTest, ControllerStateNotProvided) {
  std::string bytes;
  c().controllerStateMode = static_cast<int32_t>(TestControllerStateMode::kNotImplementedEmpty);
  ASSERT_TRUE(p_->CaptureProjectSnapshotBytes(bytes));
  EXPECT_EQ(bytes.size(), 24u + 12u);
  c().controllerStateMode = static_cast<int32_t>(TestControllerStateMode::kNotImplementedAfterWrite);
  LogCapture log;
  // bytes still holds the 36 bytes of the first capture, so finding it empty shows that a failed
  // capture clears its output.
  EXPECT_FALSE(p_->CaptureProjectSnapshotBytes(bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_NE(log.Finish().find("code=controller_state_failed result=0x3 controllerBytes=4"),
            std::string::npos);
}

TEST_F(Vst3StateTest, AProcessorWithoutStateSavesWhatItsControllerGives) {
  struct Case {
    TestControllerStateMode controller;
    size_t bytes;             // of the container
    const char* warning;
    double restoredParameter; // the controller's parameter 0 after the restore
  };
  // In the first row the controller gives 8 bytes, the container is 32 long and 0.3 comes back. In
  // the second nobody gives anything, the file is a bare header and the fresh instance stays at
  // 0.5.
  const Case cases[] = {
      {TestControllerStateMode::kParameters, 24u + 8u, "code=processor_state_not_provided", 0.3},
      {TestControllerStateMode::kNotImplementedEmpty, 24u, "code=no_state_saved name=TwTestGain", 0.5},
  };
  for (const Case& cs : cases) {
    p_.reset();
    bundle_.reset();
    p_ = make(48000, 64);
    c().processorStateMode = static_cast<int32_t>(TestBundleStateMode::kFail);
    c().controllerStateMode = static_cast<int32_t>(cs.controller);
    ASSERT_TRUE(p_->setParameter(0, 0.3));
    const std::string path = (dir_.path() / "stateless.fxb").string();
    LogCapture log;
    ASSERT_TRUE(p_->SaveChunk(path.c_str())) << "the project can still be saved";
    EXPECT_NE(log.Finish().find(cs.warning), std::string::npos) << cs.warning;
    const std::string bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), cs.bytes);
    // Bytes 8 to 15 are the processor size, so eight zero bytes mean a size of 0.
    EXPECT_EQ(bytes.substr(8, 8), std::string(8, '\0')) << "no processor state";

    // A fresh instance gets the values back, controller and processor alike.
    p_.reset();
    bundle_.reset();
    c().controllerStateMode = static_cast<int32_t>(cs.controller);
    p_ = make(48000, 64);
    p_->LoadChunk(path.c_str());
    EXPECT_EQ(c().setStateCalls, 0) << "nothing is handed to the processor as its state";
    EXPECT_DOUBLE_EQ(c().controllerParam0, cs.restoredParameter);
    StereoBlock block(64);
    // The controller's value is checked straight after the load, the processor's gain only after a
    // block, because VST3 hands parameter changes to the processor with the process call.
    ASSERT_NE(p_->processChunk(block.in(), 2, 2, 64), nullptr);
    EXPECT_DOUBLE_EQ(c().gain, cs.restoredParameter);
  }
}

TEST_F(Vst3StateTest, FailedSaveKeepsTheEarlierFileAndLeavesNothingPartial) {
  const std::string path = file("kept.fxb", "earlier content");
  // In this mode the capture fails, so the save has nothing complete to put in place of the
  // earlier file.
  c().controllerStateMode = static_cast<int32_t>(TestControllerStateMode::kNotImplementedAfterWrite);
  EXPECT_FALSE(p_->SaveChunk(path.c_str()));
  EXPECT_EQ(ReadFile(path), "earlier content");
  const std::string missingFolder = (dir_.path() / "no-such-folder" / "x.fxb").string();
  // The mode goes back to 0 so that the missing folder is what fails the second save, as the
  // open_failed code confirms.
  c().controllerStateMode = 0;
  LogCapture log;
  EXPECT_FALSE(p_->SaveChunk(missingFolder.c_str()));
  EXPECT_NE(log.Finish().find("code=open_failed path=\"" + missingFolder + "\""), std::string::npos);
  EXPECT_FALSE(p_->SaveChunk(""));
  size_t files = 0;
  // Adds 1 for each regular file directly in the folder; kept.fxb accounts for the one expected.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "no temporary file left behind";
}

TEST_F(Vst3StateTest, FilesThatAreNotContainersAreWholeProcessorStates) {
  struct Case {
    const char* name;
    std::string bytes;
    int setStateCalls;
    bool refuse;
    const char* mode;
  };
  const std::string gain(8, '\0');
  // The first three rows fail as containers: one byte short of a header, a version other than 1,
  // and 100 processor bytes announced with 8 present. The last is well formed, but the processor
  // refuses its 8 bytes, so the load tries again with the whole file, which makes two setState
  // calls.
  const Case cases[] = {
      {"23 bytes", std::string(23, 'x'), 1, false, "mode=legacy success=1"},
      {"version 2", Container(0x43535456, 2, 8, 0, gain), 1, false, "mode=legacy success=1"},
      {"processor too long", Container(0x43535456, 1, 100, 0, gain), 1, false, "mode=legacy"},
      {"refused processor state", Container(0x43535456, 1, 8, 0, gain), 2, true,
       "mode=legacy success=0"},
  };
  for (const Case& cs : cases) {
    // One plug-in serves all the rows, so the counter and the refusal switch are set anew for
    // each.
    c().setStateCalls = 0;
    c().refuseProcessorState = cs.refuse;
    const std::string path = file("legacy.fxb", cs.bytes);
    LogCapture log;
    p_->LoadChunk(path.c_str());
    EXPECT_EQ(c().setStateCalls, cs.setStateCalls) << cs.name;
    // The last setState call got the whole file, header included: 23 bytes in the first row, 24 +
    // 8 = 32 in the others.
    EXPECT_EQ(c().lastSetStateBytes, static_cast<int32_t>(cs.bytes.size())) << cs.name;
    EXPECT_NE(log.Finish().find(cs.mode), std::string::npos) << cs.name;
  }
}

TEST_F(Vst3StateTest, ContainerWithoutControllerStateStillSyncsTheController) {
  // The controller size is 0, so the controller's own setState is left out, yet it still receives
  // the processor's state once through setComponentState.
  const std::string path = file("nocontroller.fxb", Container(0x43535456, 1, 8, 0, std::string(8, '\0')));
  LogCapture log;
  c().setComponentStateCalls = 0;
  p_->LoadChunk(path.c_str());
  EXPECT_EQ(c().controllerSetStateCalls, 0);
  EXPECT_EQ(c().setComponentStateCalls, 1);
  EXPECT_NE(log.Finish().find("controllerApplied=0 componentStateSynced=1"), std::string::npos);
}

TEST_F(Vst3StateTest, LoadFailuresChangeNothing) {
  struct Case {
    std::string path;
    const char* line;
  };
  // Each row stops the load before the processor is touched: no name, no such file, a file of zero
  // bytes. LoadChunk returns no result here, so the log line is what tells the cases apart.
  const Case cases[] = {
      {"", "[DIAG] PluginSnapshotLoadError scope=vst3 code=invalid_filename"},
      {(dir_.path() / "missing.fxb").string(), "code=restore_snapshot_open_failed snapshot="},
      {file("empty.fxb", ""), "code=empty_file snapshot=\""},
  };
  for (const Case& cs : cases) {
    LogCapture log;
    p_->LoadChunk(cs.path.c_str());
    EXPECT_NE(log.Finish().find(cs.line), std::string::npos) << cs.line;
  }
  // Checked once after the loop, so it covers all three rows together.
  EXPECT_EQ(c().setStateCalls, 0);
}

TEST_F(Vst3StateTest, InstrumentLoadRunsOneSilentWarmUp) {
  p_.reset();
  bundle_.reset();
  // Set before make(), so that the new instance comes up without audio inputs; the assertion below
  // confirms that the host then takes it for an instrument.
  c().inputChannels = 0;
  p_ = make(48000, 64);
  ASSERT_TRUE(p_->isInstrument());
  const std::string path = file("inst.fxb", Container(0x43535456, 1, 8, 0, std::string(8, '\0')));
  // Counted just before the load. The test never calls processChunk itself, so the one extra call
  // is made by LoadChunk.
  const int calls = c().processCalls.load();
  LogCapture log;
  p_->LoadChunk(path.c_str());
  EXPECT_EQ(c().processCalls.load(), calls + 1);
  EXPECT_NE(log.Finish().find("silent process ok reason=snapshot-load forcePlaying=1"),
            std::string::npos);
}

}  // namespace
}  // namespace tw::test
