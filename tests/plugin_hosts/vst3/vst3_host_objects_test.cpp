// The host's own VST3 objects and the module loader.
#include <cstring>
#include <filesystem>

#include "plugin_hosts/vst3/vst3_host_objects.h"
#include "plugin_hosts/vst3/vst3_module.h"
#include "plugin_hosts/vst3/vst3_plugin.h"
#include "support/scoped_env.h"
#include "support/vst3_test_bundle.h"

namespace tw::test {
namespace {

using namespace tw::vst3;
namespace fs = std::filesystem;

// One position serves reads and writes. After six bytes it stands at 6; two back from the end is
// 4, and asking for 8 bytes there succeeds with the 2 that remain.
TEST(Vst3HostObjectsTest, MemoryStreamReadsWritesAndSeeks) {
  MemoryStream* s = MemoryStream::create();
  char text[] = "abcdef";
  int32_t n = 0;
  ASSERT_EQ(s->write(text, 6, &n), kResultOk);
  EXPECT_EQ(n, 6);
  int64_t pos = -1;
  ASSERT_EQ(s->seek(-2, kIBSeekEnd, &pos), kResultOk);
  EXPECT_EQ(pos, 4);
  char out[8] = {};
  ASSERT_EQ(s->read(out, 8, &n), kResultOk);
  EXPECT_EQ(n, 2) << "a read past the end gives what is there";
  EXPECT_EQ(std::string(out, 2), "ef");
  // A target before the start is refused. The null result pointer is allowed, as the next seek
  // shows by taking effect.
  EXPECT_EQ(s->seek(-1, kIBSeekSet, nullptr), kInvalidArgument);
  // Seeking past the end is accepted. The single byte then lands at offset 10, which makes the
  // size 11 with offsets 6 to 9 as the gap.
  s->seek(10, kIBSeekSet, nullptr);
  ASSERT_EQ(s->write(text, 1, &n), kResultOk);
  EXPECT_EQ(s->bytes().size(), 11u) << "writing past the end fills the gap";
  s->release();
}

TEST(Vst3HostObjectsTest, HostApplicationNamesItselfAndMakesMessages) {
  FUnknown* context = Vst3Plugin::hostContext();
  auto app = QueryAs<IHostApplication>(context, kIHostApplicationIid);
  // The query holds a reference of its own, so the application object outlives the release of the
  // context.
  context->release();
  ASSERT_TRUE(app);
  String128 name{};
  ASSERT_EQ(app->getName(name), kResultOk);
  EXPECT_EQ(Utf16ToUtf8(name, 128), "Tarnwick");
  auto support = QueryAs<IPlugInterfaceSupport>(app.get(), kIPlugInterfaceSupportIid);
  ASSERT_TRUE(support);
  // Support is reported for an interface the host looks for in plug-ins, the view, and denied for
  // the stream, which the host itself implements.
  UidBytes view(kIPlugViewIid), stream(kIBStreamIid);
  EXPECT_EQ(support->isPlugInterfaceSupported(view.bytes), kResultTrue);
  EXPECT_EQ(support->isPlugInterfaceSupported(stream.bytes), kResultFalse);

  UidBytes message(kIMessageIid);
  // createInstance takes both ids as non-const arrays, so they are copied into local buffers. For
  // a message, the class id and the interface id are the same.
  char cid[16], iid[16];
  std::memcpy(cid, message.bytes, 16);
  std::memcpy(iid, message.bytes, 16);
  void* obj = nullptr;
  ASSERT_EQ(app->createInstance(cid, iid, &obj), kResultOk);
  auto* msg = static_cast<IMessage*>(obj);
  msg->setMessageID("hello");
  EXPECT_STREQ(msg->getMessageID(), "hello");
  // The attribute list belongs to its message and is not released separately. Both calls return
  // the same contents, so 42 can be read back.
  ASSERT_EQ(msg->getAttributes()->setInt("n", 42), kResultOk);
  int64_t v = 0;
  ASSERT_EQ(msg->getAttributes()->getInt("n", v), kResultOk);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(msg->getAttributes()->getInt("missing", v), kResultFalse);
  msg->release();
}

// The same bundle is loaded by its real path and through a directory link while the first result
// is still held. Equal pointers show that one module serves both.
TEST(Vst3HostObjectsTest, OneModuleIsSharedPerCanonicalPath) {
  ScopedTempDir dir;
  fs::create_directories(dir.path() / "links");
  const fs::path link = dir.path() / "links" / "TwTestGain.vst3";
  fs::create_directory_symlink(Vst3TestBundleDir(), link);
  std::string error;
  auto a = Module::Load(Vst3TestBundleDir(), error);
  ASSERT_TRUE(a) << error;
  auto b = Module::Load(link.string(), error);
  EXPECT_EQ(a, b) << "the link resolves to the same module file";
  // The path kept is that of the shared object inside the bundle, with links resolved, and not the
  // bundle directory passed in.
  EXPECT_EQ(a->modulePath(),
            fs::canonical(fs::path(Vst3TestBundleDir()) / "Contents" / "x86_64-linux" / "TwTestGain.so")
                .string());
  // A bundle that does not exist gives a null module and a reason in error.
  EXPECT_FALSE(Module::Load((dir.path() / "Nothing.vst3").string(), error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tw::test
