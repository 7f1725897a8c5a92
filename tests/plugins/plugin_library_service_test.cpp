// The plug-in library scan over temporary folders of test-bundle copies, probing in the probe
// program, and the cache file.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "plugins/plugin_library_service.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_files.h"
#include "support/vst3_test_bundle.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// Drives a PluginLibraryService over copies of a test bundle in a temporary folder and checks
// three results: the plug-in list, the log text and the JSON cache. A typical test lays out
// bundles, calls scan(), then reads getPlugins() or the cache file. Several swap the probe program
// or rewrite the cache between two scans, which shows whether an entry came from a fresh probe or
// from the file. The service must be given a cache path through loadMetadata() before it scans,
// because the scan reads and writes the remembered path.
class PluginLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<ScopedEnv>("LOCALAPPDATA", (dir_.path() / "user").string());
    fs::create_directories(dir_.path() / "user");
    plugins_ = dir_.path() / "plugins";
    fs::create_directories(plugins_);
    library_.setProbeProgram(PluginProbeProgram());
    // A wide limit, so that a slow machine does not turn an ordinary probe into a timeout; the
    // test with a hanging module lowers it.
    library_.setProbeSilenceLimitMs(20000);
    library_.setPluginDirectories({plugins_.string()});
    cache_ = (dir_.path() / "cache.json").string();
  }
  // Scans inline, the cache file in the test folder.
  void scan() {
    // Runs on each call, so text that a test wrote to the cache since the last scan is read before
    // the next one begins.
    library_.loadMetadata(cache_);  // remembers the cache path for the scan
    library_.scan(false);
  }
  // Keeps the last path component in library order, extension included, so expectations such as
  // "Beta.vst3" need no temporary path.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& p : library_.getPlugins()) out.push_back(fs::path(p.path).filename().string());
    return out;
  }

  // Declared first and so destroyed last: the service and the environment override are gone before
  // the folder is. The service is also constructed before SetUp() runs, so its constructor sees
  // the outer LOCALAPPDATA.
  ScopedTempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
  fs::path plugins_;
  std::string cache_;
  PluginLibraryService library_;
};

TEST_F(PluginLibraryTest, ScanDescribesBundlesAndWritesTheCache) {
  TestBundle::CopyTo(plugins_, "Alpha");
  TestBundle::CopyTo(plugins_ / "nested", "Beta");
  fs::create_directories(plugins_ / "Empty.vst3" / "Contents");  // no module: no entry
  std::ofstream(plugins_ / "Old.dll") << "x";                       // never scanned
  LogCapture log;
  scan();
  EXPECT_FALSE(library_.isScanActive());
  EXPECT_EQ(library_.getScanStatusText(), "Scan complete");
  // Counts candidates rather than plug-ins: Alpha, the nested Beta and Empty.vst3 make 3, Old.dll
  // is left out, and only the first two become entries.
  EXPECT_EQ(library_.progressTotal.load(), 3);
  const auto plugins = library_.getPlugins();
  ASSERT_EQ(plugins.size(), 2u);
  for (const auto& p : plugins) {
    EXPECT_TRUE(p.isValid);
    EXPECT_TRUE(p.isBundle);
    EXPECT_EQ(p.type, "VST3");
    // Both entries carry the same name because it comes from the module; the folder names Alpha
    // and Beta show only in the path.
    EXPECT_EQ(p.name, "TwTestGain");
    EXPECT_EQ(p.architecture, "x64");
    EXPECT_EQ(p.audioInputCount, 1);
    EXPECT_EQ(p.eventInputCount, 1);
    EXPECT_TRUE(p.supportsMIDI);
    EXPECT_EQ(p.classFlags, "17");
    EXPECT_EQ(p.subcategories, (std::vector<std::string>{"Fx", "Dynamics"}));
    struct stat st {};
    ASSERT_EQ(::stat(p.path.c_str(), &st), 0);
    // The stamp is that of the listed bundle folder in whole nanoseconds: 2 s and 5 ns would give
    // 2000000005. Dropping the nanosecond part would make two changes within one second look
    // alike.
    EXPECT_EQ(p.lastModified, static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                                  static_cast<uint64_t>(st.st_mtim.tv_nsec));
    EXPECT_EQ(p.path, fs::canonical(p.path).string());
  }
  const std::string text = log.Finish();
  EXPECT_NE(text.find("VST3 bundle sin binario esperado: "), std::string::npos) << text;
  EXPECT_NE(text.find("VST3 Plugin loaded successfully: TwTestGain"), std::string::npos);
  const std::string cache = ReadFile(cache_);
  EXPECT_EQ(cache.find("    \"plugins\": ["), 0u + cache.find("    \"plugins\""));
  // A JSON parser would accept another member order or a final newline, so these text checks are
  // what hold the written form fixed.
  EXPECT_LT(cache.find("\"architecture\""), cache.find("\"vst_version\""));
  EXPECT_NE(cache.back(), '\n');
}

TEST_F(PluginLibraryTest, UnchangedPluginsAreNotProbedAgain) {
  TestBundle::CopyTo(plugins_, "Alpha");
  scan();
  ASSERT_EQ(library_.getPlugins().size(), 1u);
  const auto before = fs::last_write_time(cache_);
  // With a program that does not exist, a second probe could only fail, so an entry that survives
  // must have come from the cache.
  library_.setProbeProgram((dir_.path() / "no-such-probe").string());
  LogCapture log;
  scan();
  EXPECT_EQ(library_.getPlugins().size(), 1u) << "kept from the cache";
  EXPECT_NE(log.Finish().find("[incremental] No metadata changes detected"), std::string::npos);
  // An equal time stamp shows that a scan without changes leaves the file alone instead of writing
  // the same content again.
  EXPECT_EQ(fs::last_write_time(cache_), before);
}

TEST_F(PluginLibraryTest, AnEntryCachedWhereItsLinkLedIsListedWhereTheScanFindsIt) {
  const std::string target = TestBundle::CopyTo(dir_.path() / "elsewhere", "Linked");
  const fs::path link = plugins_ / "Linked.vst3";
  fs::create_directory_symlink(target, link);
  scan();
  ASSERT_EQ(library_.getPlugins().size(), 1u);
  EXPECT_EQ(library_.getPlugins()[0].path, link.string());
  // A cache that names the link's target, as one written before did; unchanged, so not probed.
  nlohmann::json cache = nlohmann::json::parse(ReadFile(cache_));
  // Puts the target's path where the scan had written the link's, leaving the other members, so
  // the entry still matches an unchanged bundle.
  cache["plugins"][0]["path"] = fs::canonical(target).string();
  std::ofstream(cache_, std::ios::trunc) << cache.dump(4);
  library_.setProbeProgram((dir_.path() / "no-such-probe").string());
  scan();
  ASSERT_EQ(library_.getPlugins().size(), 1u);
  EXPECT_EQ(library_.getPlugins()[0].path, link.string());
  // The corrected path must reach the file too, although nothing was probed; otherwise each later
  // start would read the target's path again.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(cache_))["plugins"][0]["path"], link.string());
}

TEST_F(PluginLibraryTest, DeletedPluginLeavesTheListAndTheCache) {
  const std::string alpha = TestBundle::CopyTo(plugins_, "Alpha");
  TestBundle::CopyTo(plugins_, "Beta");
  scan();
  ASSERT_EQ(library_.getPlugins().size(), 2u);
  fs::remove_all(alpha);
  scan();
  EXPECT_EQ(names(), std::vector<std::string>{"Beta.vst3"});
  // An entry left in the file would return to the library with the next loadMetadata().
  EXPECT_EQ(ReadFile(cache_).find("Alpha"), std::string::npos);
}

TEST_F(PluginLibraryTest, CrashingAndHangingModulesLeaveTheScanComplete) {
  // The three calls differ only in the name, and the copy's behaviour follows from it, so renaming
  // one changes what is tested.
  TestBundle::CopyTo(plugins_, "CrashOnInit");
  TestBundle::CopyTo(plugins_, "HangOnInit");
  TestBundle::CopyTo(plugins_, "Good");
  // The hanging module uses up this whole limit before the scan can go on, so it sets the least
  // time the test takes.
  library_.setProbeSilenceLimitMs(4000);
  LogCapture log;
  scan();
  EXPECT_FALSE(library_.isScanActive());
  EXPECT_EQ(names(), std::vector<std::string>{"Good.vst3"});
  const std::string text = log.Finish();
  EXPECT_NE(text.find("HangOnInit.so outcome=timeout"), std::string::npos) << text;
  // The crash is matched without its exact outcome, while the hang above must be reported as a
  // timeout.
  EXPECT_NE(text.find("CrashOnInit.so outcome="), std::string::npos) << text;
  EXPECT_NE(text.find("stage=scan-invalid path="), std::string::npos);
}

TEST_F(PluginLibraryTest, ProbeProgramFailuresCountAsModulesThatDoNotLoad) {
  TestBundle::CopyTo(plugins_, "Alpha");
  struct Case {
    const char* script;
    const char* outcome;
  };
  // Two kinds of failure: an answer that cannot be used, where valid JSON with a number as its
  // record counts the same as plain text, and a process that ends badly. The shell's $$ is its own
  // process id, so the last script kills itself and is reported by signal number, 11 for SIGSEGV.
  const Case cases[] = {
      {"#!/bin/sh\necho '{\"record\": 5}'\n", "outcome=bad_answer"},
      {"#!/bin/sh\necho 'not json'\n", "outcome=bad_answer"},
      {"#!/bin/sh\nexit 3\n", "outcome=exit code=3"},
      {"#!/bin/sh\nkill -SEGV $$\n", "outcome=crashed signal=11"},
  };
  for (const Case& cs : cases) {
    const fs::path script = dir_.path() / "probe.sh";
    // The temporary stream closes at the end of the statement. That matters because Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(script) << cs.script;
    // A newly created file has no execute permission, so without this the probe could not start
    // and each case would show the wrong failure.
    fs::permissions(script, fs::perms::owner_all);
    library_.setProbeProgram(script.string());
    fs::remove(cache_);
    LogCapture log;
    scan();
    EXPECT_TRUE(library_.getPlugins().empty()) << cs.outcome;
    EXPECT_NE(log.Finish().find(cs.outcome), std::string::npos) << cs.outcome;
  }
}

TEST_F(PluginLibraryTest, AProbeThatFailsAfterAnsweringKeepsItsAnswer) {
  TestBundle::CopyTo(plugins_, "Alpha");
  // A complete answer, then the exit a leak checker gives at the end, or a crash while the
  // module is unloaded.
  for (const char* ending : {"exit 23", "kill -SEGV $$"}) {
    const fs::path script = dir_.path() / "probe.sh";
    // The script passes its first argument, the module path, to the real probe, whose output
    // becomes the script's own, and then ends with a failure. The quotes keep paths with spaces in
    // one piece.
    std::ofstream(script) << "#!/bin/sh\n\"" << PluginProbeProgram() << "\" \"$1\"\n" << ending << "\n";
    fs::permissions(script, fs::perms::owner_all);
    library_.setProbeProgram(script.string());
    // With the first round's cache still there, the unchanged bundle would be taken from it and
    // the second ending would never be run.
    fs::remove(cache_);
    scan();
    const auto plugins = library_.getPlugins();
    ASSERT_EQ(plugins.size(), 1u) << ending;
    EXPECT_EQ(plugins[0].name, "TwTestGain") << ending;
  }
}

TEST_F(PluginLibraryTest, AClassWithoutVendorTakesTheFactorysVendor) {
  TestBundle::CopyTo(plugins_, "NoClassVendor");
  scan();
  const auto plugins = library_.getPlugins();
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].vendor, "Tarnwick Tests");
}

TEST_F(PluginLibraryTest, AClassDescribedOnlyInUnicodeIsListedWithItsUtf8Name) {
  TestBundle::CopyTo(plugins_, "UnicodeOnly");
  scan();
  const auto plugins = library_.getPlugins();
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_TRUE(plugins[0].isValid);
  // The escapes are UTF-8: a two-byte character, then a four-byte one, which UTF-16 can only hold
  // as a surrogate pair. A conversion that handles single units alone would fail on the second.
  EXPECT_EQ(plugins[0].name, "TwTestGain \xC3\x9C\xF0\x9D\x84\x9E");
  EXPECT_EQ(plugins[0].vendor, "Tarnwick T\xC3\xA9sts");
}

TEST_F(PluginLibraryTest, ADamagedCacheIsKeptAsideWithAFixedCodeAndANewOneWritten) {
  TestBundle::CopyTo(plugins_, "Alpha");
  library_.loadMetadata(cache_);  // not there yet; remembers the path
  std::string large = R"({"plugins": []})";
  // 16 << 20 is 16777216, so the text is 16777217 bytes long. The padding is spaces, which leaves
  // the JSON valid and makes size the only ground for refusal.
  large.resize((16u << 20) + 1, ' ');
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  };
  // Sixteen lists inside the root object make 17 levels for the depth case. An empty file, an
  // empty object and a null list all count as damage, whereas a file holding just null is a valid
  // empty library, as CacheReadingRules shows.
  const Case cases[] = {
      {"cut off", R"({"plugins": [{"type": "VST3", "name": "Alp)", "syntaxError"},
      {"empty", "", "syntaxError"},
      {"a root that is no object", "[1, 2]", "wrongKind"},
      {"an object without its list", R"({"plugin": [{"type": "VST3", "name": "Alpha"}]})", "wrongKind"},
      {"an empty object", "{}", "wrongKind"},
      {"an object whose list is null", R"({"plugins": null})", "wrongKind"},
      {"an entry that is no object", R"({"plugins": [3]})", "wrongKind"},
      {"a member of the wrong kind", R"({"plugins": [{"type": "VST3", "id": "seven"}]})", "wrongKind"},
      {"a number its field cannot hold", R"({"plugins": [{"type": "VST3", "id": 1e73}]})", "wrongKind"},
      {"nested too deep", R"({"plugins": )" + std::string(16, '[') + std::string(16, ']') + "}", "tooDeep"},
      {"too large", large, "tooLarge"},
  };
  auto keptAside = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      // Calling rfind with position 0 tests for a prefix; the rest of the name is left open.
      if (entry.path().filename().string().rfind("cache.json.corrupt-", 0) == 0) found.push_back(entry.path());
    }
    return found;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the copy from the round before, so that exactly one can be expected below. The list
    // is complete before the first removal, so no folder is changed while it is being walked.
    for (const fs::path& old : keptAside()) fs::remove(old);
    std::ofstream(cache_, std::ios::binary | std::ios::trunc) << c.text;
    LogCapture log;
    // Calls the service directly because the fixture's scan() would read the file through
    // loadMetadata() first. Here the scan's own read has to find the damage and report it.
    library_.scan(false);
    const std::string text = log.Finish();
    EXPECT_NE(text.find("[DIAG] PluginCacheDamaged reason=" + std::string(c.reason) + " path=" + cache_ + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[DIAG] PluginScanError code=cache_unreadable\n"), std::string::npos);
    EXPECT_EQ(text.find("json.exception"), std::string::npos) << "the JSON library's own text: " << text;
    const std::vector<fs::path> aside = keptAside();
    ASSERT_EQ(aside.size(), 1u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on failure, and one
    // case is over 16 MiB.
    EXPECT_TRUE(ReadFile(aside[0]) == c.text) << "kept byte for byte";
    EXPECT_NE(text.find("[DIAG] PluginCacheKeptAside path=" + aside[0].string()), std::string::npos);
    EXPECT_NE(ReadFile(cache_).find("Alpha.vst3"), std::string::npos) << "a new cache of what the scan found";
    EXPECT_EQ(library_.getPlugins().size(), 1u);
  }
}

TEST_F(PluginLibraryTest, ADamagedCacheThatCannotBeKeptAsideIsNeverReplaced) {
  TestBundle::CopyTo(plugins_, "Alpha");
  // So long a name that no longer one fits beside it in the folder.
  const std::string cache = (dir_.path() / (std::string(240, 'c') + ".json")).string();
  // The name has 240 + 5 = 245 characters. Adding ".corrupt-" brings it to 254, so more than one
  // further character passes the usual limit of 255 bytes.
  std::ofstream(cache) << "{ damaged";
  LogCapture log;
  EXPECT_EQ(library_.loadMetadata(cache), PluginLibraryService::CacheRead::kDamaged);
  library_.scan(false);
  // An empty argument stands for the remembered path. The refusal must hold for this separate save
  // as well as for the scan's own.
  library_.saveMetadata("");  // as the preferences request does
  EXPECT_EQ(ReadFile(cache), "{ damaged");
  EXPECT_NE(log.Finish().find("[DIAG] PluginCacheRewriteRefused reason=damaged_file_not_kept_aside path=" + cache),
            std::string::npos);
  EXPECT_EQ(library_.getPlugins().size(), 1u) << "the scan still lists what it found";
  // Once the damaged file is gone, the library is saved again.
  fs::remove(cache);
  library_.saveMetadata("");
  EXPECT_NE(ReadFile(cache).find("Alpha.vst3"), std::string::npos);
}

TEST_F(PluginLibraryTest, CacheReadingRules) {
  const std::string file = (dir_.path() / "read.json").string();
  std::ofstream(file) << R"({"plugins": [
      {"type": "VST3", "name": "Zed", "fileSize": 1.5},
      {"type": "VST2", "name": "Old"},
      {"name": "NoType"},
      {"type": "VST3", "name": "alpha synth", "nameShown": "Shown", "enabled": false,
       "isExtractedFromShell": false}
    ]} trailing text)";
  // Reading stops after the first complete JSON value, so the trailing text does no harm. Of the
  // four entries, the VST2 one and the one without a type are dropped, and the other two keep
  // their file order.
  library_.loadMetadata(file);
  const auto plugins = library_.getPlugins();
  ASSERT_EQ(plugins.size(), 2u);
  // Zed's entry has few members, so the checks from here show the defaults: the display name falls
  // back to the name, both flags are true and the id is -1. The fraction in 1.5 is cut off to give
  // 1.
  EXPECT_EQ(plugins[0].nameShown, "Zed");
  EXPECT_EQ(plugins[0].fileSize, 1u);
  EXPECT_TRUE(plugins[0].enabled);
  EXPECT_TRUE(plugins[0].isExtractedFromShell);
  EXPECT_EQ(plugins[0].id, -1);
  EXPECT_EQ(plugins[1].nameShown, "Shown");
  EXPECT_FALSE(plugins[1].enabled);
  EXPECT_TRUE(plugins[1].isSynth) << "classified from its name";
  // Saving sorts by display name and writes every member.
  library_.setPluginEnabled("Zed", false);
  library_.saveMetadata(file);
  const auto reread = nlohmann::json::parse(ReadFile(file));
  ASSERT_EQ(reread["plugins"].size(), 2u);
  EXPECT_EQ(reread["plugins"][0]["nameShown"], "Shown");
  // Both entries were read with only a few members, yet all 27 are written. A member added to the
  // cache format changes this count.
  EXPECT_EQ(reread["plugins"][0].size(), 27u);
  EXPECT_EQ(reread["plugins"][1]["enabled"], false);
  // An entry whose path cannot even be examined is written as it is, with the others.
  PluginInfo unexamined;
  unexamined.type = "VST3";
  unexamined.nameShown = "Long";
  // Over 5000 characters exceeds what Linux accepts for a name or a path, so any file query on it
  // fails with an error rather than a plain "not found".
  unexamined.path = "/" + std::string(5000, 'x') + ".vst3";
  std::vector<PluginInfo> withLong = library_.getPlugins();
  withLong.push_back(unexamined);
  library_.setPluginsForTesting(withLong);
  library_.saveMetadata(file);
  const auto withLongRead = nlohmann::json::parse(ReadFile(file));
  ASSERT_EQ(withLongRead["plugins"].size(), 3u);
  // Index 0 because the display names sort as Long, Shown, Zed.
  EXPECT_EQ(withLongRead["plugins"][0]["path"], unexamined.path);
  // An empty library is written as null, and reading null empties the library.
  library_.loadMetadata((dir_.path() / "missing.json").string());
  std::ofstream(file, std::ios::trunc) << "null";
  library_.loadMetadata(file);
  EXPECT_TRUE(library_.getPlugins().empty());
  library_.saveMetadata(file);
  EXPECT_EQ(ReadFile(file), "null");
}

TEST_F(PluginLibraryTest, CacheUpToSixteenMebibytesLoadsAndOneByteMoreIsRefused) {
  const std::string file = (dir_.path() / "big.json").string();
  const std::string name(40000, 'n');  // a value that spans several reads
  std::string text = R"({"plugins": [{"type": "VST3", "name": ")" + name + R"("}]})";
  text.resize(16u << 20, ' ');
  std::ofstream(file, std::ios::binary) << text;
  library_.loadMetadata(file);
  ASSERT_EQ(library_.getPlugins().size(), 1u);
  EXPECT_EQ(library_.getPlugins()[0].nameShown, name);
  std::ofstream(file, std::ios::binary | std::ios::app) << ' ';
  // The added byte is a space and the JSON stays valid, so size alone decides. Going from 16777216
  // to 16777217 bytes is enough.
  EXPECT_EQ(library_.loadMetadata(file), PluginLibraryService::CacheRead::kDamaged);
  ASSERT_EQ(library_.getPlugins().size(), 1u) << "the library as it was";
}

TEST_F(PluginLibraryTest, SixtyFourBitImagesAreRecognised) {
  auto pe = [](int32_t lfanew, uint16_t machine, bool goodSignature) {
    std::string bytes(std::max<int32_t>(lfanew, 64) + 264 + 8, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    std::memcpy(bytes.data() + 60, &lfanew, 4);
    // Offsets 63 and -1 are only stored, never written to: with -1 the copy would start before the
    // buffer. Those images therefore carry neither signature nor machine value, whatever arguments
    // were passed.
    if (lfanew >= 64) {
      if (goodSignature) std::memcpy(bytes.data() + lfanew, "PE\0\0", 4);
      std::memcpy(bytes.data() + lfanew + 4, &machine, 2);
    }
    return bytes;
  };
  std::string elf(64, '\0');
  elf[0] = 0x7F;
  elf[1] = 'E';
  elf[2] = 'L';
  elf[3] = 'F';
  // In an ELF header, byte 4 set to 2 marks a 64-bit file, and the two-byte machine field at 18
  // holds 62 for x86-64. It is little-endian, so byte 19 stays 0.
  elf[4] = 2;
  elf[18] = 62;
  struct Case {
    const char* name;
    std::string bytes;
    bool expected;
  };
  const Case cases[] = {
      {"x64 PE", pe(64, 0x8664, true), true},
      {"x86 PE", pe(64, 0x14C, true), false},
      {"lfanew 63", pe(63, 0x8664, true), false},
      {"lfanew -1", pe(-1, 0x8664, true), false},
      {"bad signature", pe(128, 0x8664, false), false},
      {"short file", std::string("MZ"), false},
      {"x86-64 ELF", elf, true},
  };
  for (const Case& cs : cases) {
    const std::string path = (dir_.path() / "image.bin").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << cs.bytes;
    EXPECT_EQ(PluginLibraryService::Is64BitDLL(path), cs.expected) << cs.name;
  }
  EXPECT_FALSE(PluginLibraryService::Is64BitDLL((dir_.path() / "missing").string()));
}

TEST_F(PluginLibraryTest, OutsideVendorFilesAreNotLoaded) {
  // The bundle is an ordinary test copy, so only the folder name above it can lead to a different
  // treatment.
  const std::string path = TestBundle::CopyTo(plugins_ / "HALion Sonic", "Sonic");
  const std::string module = path + "/Contents/x86_64-linux/Sonic.so";
  const PluginInfo info = library_.loadPluginInfo(module);
  EXPECT_TRUE(info.isValid);
  EXPECT_EQ(info.vendor, "Steinberg");
  EXPECT_EQ(info.type, "VST3");
  EXPECT_EQ(info.id, -1);
  // Loading the module would have given "TwTestGain"; the file's own stem shows that the
  // description was made from the path.
  EXPECT_EQ(info.name, "Sonic");
}

}  // namespace
}  // namespace tw::test
