// The VST2 bank file: the header written around the plug-in's chunk, the files accepted on
// loading (bank or raw chunk), and saves that fail without harming an earlier file.
#include <fstream>
#include <iterator>
#include <string>

#include "plugin_hosts/vst2/vst2_test_fixture.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// Binary mode and raw stream iterators keep zero bytes and whitespace, so sizes and offsets taken
// from the result are those of the file.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on file before a
  // test loads it.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Reads four bytes, high byte first, so 00 00 03 E8 gives 1000. The cast through unsigned char
// keeps a byte such as E8 from being sign-extended over the higher ones. The string must reach at
// least to at + 3.
uint32_t Be32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(s[at + 3])};
}

// Builds a 160-byte header followed by the chunk. The declared size is separate from the real one
// so that a test can make them disagree. Fields not set here stay zero, so a bank that loads also
// shows that the loader does not insist on them.
std::string Bank(uint32_t declaredChunk, const std::string& chunk, const char* bankMagic = "FBCh") {
  std::string b(160, '\0');
  b.replace(0, 4, "CcnK");
  b.replace(8, 4, bankMagic);
  // Writes the size high byte first: 20 becomes 00 00 00 14 at offsets 156 to 159.
  for (int i = 0; i < 4; ++i) b[156 + i] = static_cast<char>(declaredChunk >> (24 - 8 * i));
  return b + chunk;
}

using Vst2BankFileTest = Vst2Fixture;

TEST_F(Vst2BankFileTest, SaveWritesTheChunkBehindTheBankHeader) {
  fake_.c().chunkBytes.store(1000);
  auto p = make();
  const fs::path file = dir_.path() / "state.fxb";
  ASSERT_TRUE(p->SaveChunk(file.string().c_str()));
  const std::string bytes = ReadAll(file);
  ASSERT_EQ(bytes.size(), 1160u);
  EXPECT_EQ(bytes.substr(0, 4), "CcnK");
  // 0x480 is 1152, the 1160 bytes of the file less the first eight, which this size does not
  // count.
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x00\x00\x04\x80", 4));
  EXPECT_EQ(bytes.substr(8, 4), "FBCh");
  EXPECT_EQ(Be32(bytes, 12), 2u);
  EXPECT_EQ(Be32(bytes, 16), 0x54774661u);
  EXPECT_EQ(Be32(bytes, 20), 7u);
  EXPECT_EQ(Be32(bytes, 24), 1u);
  EXPECT_EQ(Be32(bytes, 28), 0u);
  EXPECT_EQ(bytes.substr(32, 124), std::string(124, '\0'));
  EXPECT_EQ(bytes.substr(156, 4), std::string("\x00\x00\x03\xE8", 4));
  // The last byte of the chunk is checked as well, so a chunk cut short or shifted would show: 999
  // % 256 is 231.
  EXPECT_EQ(static_cast<unsigned char>(bytes[160 + 999]), 999 % 256);

  // Read back, the plug-in gets exactly its chunk.
  p->LoadChunk(file.string().c_str());
  // A header left in place would give 1160 bytes starting with 'C' instead.
  EXPECT_EQ(fake_.c().lastSetChunkBytes.load(), 1000);
  EXPECT_EQ(fake_.c().lastSetChunkFirst.load(), 0);
}

// A bank is unpacked just when its magic and its declared size both hold. Otherwise the whole file
// goes to the plug-in as a raw chunk: declaring 41 bytes with 40 present hands over all 160 + 40 =
// 200, beginning with the 'C' of the header. An empty file hands over nothing.
TEST_F(Vst2BankFileTest, LoadHandsOverTheBankChunkOrElseTheWholeFile) {
  const std::string chunk100(100, 'x');
  struct Case {
    const char* what;
    std::string content;
    int32_t handedBytes;  // -1: nothing handed over
    int32_t firstByte;
  };
  const Case cases[] = {
      {"bank", Bank(20, std::string("\x05\x06\x07\xff", 4) + std::string(16, 'c')), 20, 5},
      {"raw chunk of 100 bytes", chunk100, 100, 'x'},
      {"chunk size past the data", Bank(41, std::string(40, 'c')), 200, 'C'},
      {"chunk size 0", Bank(0, std::string(40, 'c')), 200, 'C'},
      {"single program file", Bank(40, std::string(40, 'c'), "FxCk"), 200, 'C'},
      {"shorter than a header", std::string("CcnK"), 4, 'C'},
      {"empty file", std::string(), -1, -1},
  };
  for (const Case& cs : cases) {
    // Reset for each case, so a load that hands over nothing cannot pass on the values of the case
    // before.
    fake_.c().lastSetChunkBytes.store(-1);
    fake_.c().lastSetChunkFirst.store(-1);
    auto p = make();
    const fs::path file = dir_.path() / "in.fxb";
    WriteAll(file, cs.content);
    p->LoadChunk(file.string().c_str());
    EXPECT_EQ(fake_.c().lastSetChunkBytes.load(), cs.handedBytes) << cs.what;
    EXPECT_EQ(fake_.c().lastSetChunkFirst.load(), cs.firstByte) << cs.what;
  }
}

// A plug-in may treat its chunk as a C string, so the buffer needs a zero byte after the data,
// while the size passed along must stay 300 and not count it.
TEST_F(Vst2BankFileTest, AChunkReadAsTextEndsAtAZeroBytePastItsSize) {
  fake_.c().chunkReadAsText.store(true);
  const std::string text(300, 'a');  // no zero byte of its own
  // Covers both routes to the plug-in, the chunk taken out of a bank and the whole file.
  for (const std::string& content : {Bank(300, text), text}) {
    fake_.c().lastSetChunkTextLength.store(-1);
    auto p = make();
    const fs::path file = dir_.path() / "text.fxb";
    WriteAll(file, content);
    p->LoadChunk(file.string().c_str());
    EXPECT_EQ(fake_.c().lastSetChunkBytes.load(), 300);
    EXPECT_EQ(fake_.c().lastSetChunkTextLength.load(), 300);
  }
}

TEST_F(Vst2BankFileTest, APluginWithoutChunksIsSavedByItsParameters) {
  fake_.c().flags.store(1 | 16);  // editor, replacing; no program chunks
  // The inner scope below destroys the first plug-in before the fresh one is made, and the file
  // carries the values across.
  const fs::path file = dir_.path() / "params.fxb";
  {
    auto p = make();
    ASSERT_TRUE(p->setParameter(1, 0.8));
    ASSERT_TRUE(p->setParameter(3, 0.25));
    LogCapture log;
    ASSERT_TRUE(p->SaveChunk(file.string().c_str()));
    EXPECT_NE(log.Finish().find("code=saved_as_parameters name=" + p->getName() + " parameters=4"),
              std::string::npos);
  }
  const std::string bytes = ReadAll(file);
  // A bank header without a chunk size takes 156 bytes, the one program's header 56, and four
  // parameters of four bytes each 16: 228 in all.
  ASSERT_EQ(bytes.size(), 156u + 56u + 16u);
  EXPECT_EQ(bytes.substr(8, 4), "FxBk");
  EXPECT_EQ(Be32(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(Be32(bytes, 24), 1u) << "one program";
  EXPECT_EQ(bytes.substr(156, 4), "CcnK");
  EXPECT_EQ(bytes.substr(164, 4), "FxCk");
  EXPECT_EQ(Be32(bytes, 156 + 24), 4u);
  // Values start at 156 + 56, and parameter 1 lies one four-byte float further.
  EXPECT_EQ(Be32(bytes, 156 + 56 + 4), 0x3F4CCCCDu) << "0.8 as a big-endian float";

  auto fresh = make();
  fake_.c().lastSetChunkBytes.store(-1);
  fresh->LoadChunk(file.string().c_str());
  EXPECT_EQ(fake_.c().lastSetChunkBytes.load(), -1) << "no chunk is handed over";
  // Checks the plug-in's own value and, for parameter 3, the snapshot too, since a load has to
  // bring both up to date.
  EXPECT_FLOAT_EQ(Vst2PluginTestAccess::pluginParameter(*fresh, 1), 0.8f);
  EXPECT_FLOAT_EQ(Vst2PluginTestAccess::pluginParameter(*fresh, 3), 0.25f);
  EXPECT_FLOAT_EQ(fresh->snapshotValue(3), 0.25f);
}

TEST_F(Vst2BankFileTest, LoadRefreshesTheParameterSnapshot) {
  auto p = make();
  const fs::path file = dir_.path() / "in.fxb";
  // The fake takes a chunk's fourth byte as parameter 0.
  WriteAll(file, Bank(4, std::string("\x00\x00\x00\xff", 4)));
  p->LoadChunk(file.string().c_str());
  // The byte 0xff gives 1.0. The snapshot can only show it if the values are read again after the
  // chunk has been handed over.
  EXPECT_EQ(p->snapshotValue(0), 1.0f);
}

// The load reports failure through the log alone, so the line must name both the plug-in and the
// snapshot path.
TEST_F(Vst2BankFileTest, AMissingFileRestoresNothingAndIsLogged) {
  auto p = make();
  const std::string missing = (dir_.path() / "missing.fxb").string();
  LogCapture log;
  p->LoadChunk(missing.c_str());
  EXPECT_EQ(fake_.c().lastSetChunkBytes.load(), -1);
  EXPECT_NE(log.Finish().find("[DIAG] PluginError name=" + FakeVst2::path() +
                              " code=restore_snapshot_open_failed snapshot=" + missing),
            std::string::npos);
}

// A plug-in with neither a chunk nor parameters has nothing to keep: its state is an empty
// parameter bank, which loads back without touching it.
TEST_F(Vst2BankFileTest, APluginWithNothingToSaveIsSavedAsAnEmptyBankWithAWarning) {
  fake_.c().flags.store(1 | 16);  // editor, replacing; no program chunks
  fake_.c().numParams.store(0);
  const fs::path file = dir_.path() / "empty.fxb";
  auto p = make();
  LogCapture log;
  ASSERT_TRUE(p->SaveChunk(file.string().c_str()));
  EXPECT_NE(log.Finish().find("[DIAG] PluginSnapshotSaveWarning scope=vst2 code=empty_state name=" + p->getName() +
                              " parameters=0 path=\"" + file.string() + "\""),
            std::string::npos);
  const std::string bytes = ReadAll(file);
  // Just the two headers, 212 bytes, with no values behind them.
  ASSERT_EQ(bytes.size(), 156u + 56u);
  EXPECT_EQ(bytes.substr(8, 4), "FxBk");
  EXPECT_EQ(bytes.substr(164, 4), "FxCk");
  EXPECT_EQ(Be32(bytes, 156 + 24), 0u) << "no values";
  std::string inMemory;
  ASSERT_TRUE(p->CaptureProjectSnapshotBytes(inMemory));
  EXPECT_EQ(inMemory, bytes);

  auto fresh = make();
  fake_.c().lastSetChunkBytes.store(-1);
  // Cleared after the plug-in is made, so any parameter set during its creation is not counted
  // against the load.
  fake_.c().parameterSets.store(0);
  fresh->LoadChunk(file.string().c_str());
  EXPECT_EQ(fake_.c().lastSetChunkBytes.load(), -1);
  EXPECT_EQ(fake_.c().parameterSets.load(), 0);
}

TEST_F(Vst2BankFileTest, TheStateInMemoryIsWhatTheFileHolds) {
  struct Case {
    const char* what;
    int32_t flags;
    int32_t chunkBytes;
  };
  // The flag 32 is what tells the two cases apart: with it the plug-in offers program chunks,
  // without it the state is written from its parameters.
  const Case cases[] = {{"chunk", 1 | 16 | 32, 300}, {"parameters", 1 | 16, 0}};
  for (const Case& cs : cases) {
    fake_.c().flags.store(cs.flags);
    fake_.c().chunkBytes.store(cs.chunkBytes);
    auto p = make();
    const fs::path file = dir_.path() / "state.fxb";
    ASSERT_TRUE(p->SaveChunk(file.string().c_str())) << cs.what;
    std::string bytes;
    ASSERT_TRUE(p->CaptureProjectSnapshotBytes(bytes)) << cs.what;
    // Saving and capturing must agree byte for byte, header included, whichever form the state
    // takes.
    EXPECT_EQ(bytes, ReadAll(file)) << cs.what;
  }
}

TEST_F(Vst2BankFileTest, AFailedSaveKeepsTheEarlierFileAndLeavesNothingPartial) {
  const fs::path file = dir_.path() / "banks" / "state.fxb";
  fs::create_directories(file.parent_path());
  fake_.c().chunkBytes.store(10);
  auto p = make();
  ASSERT_TRUE(p->SaveChunk(file.string().c_str()));
  const std::string earlier = ReadAll(file);
  // The folder "none" is never created, so opening a file in it fails.
  const fs::path missingFolder = dir_.path() / "none" / "state.fxb";
  LogCapture log;
  EXPECT_FALSE(p->SaveChunk(missingFolder.string().c_str()));
  EXPECT_NE(log.Finish().find("[DIAG] PluginSnapshotSaveError scope=vst2 code=open_failed path=\"" +
                              missingFolder.string() + "\""),
            std::string::npos);
  EXPECT_EQ(ReadAll(file), earlier);
  // A single entry means that no working file was left beside state.fxb.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  // A null path is refused with false, like any other failed save.
  EXPECT_FALSE(p->SaveChunk(nullptr));
}

}  // namespace
}  // namespace tw::test
