/*
 * Checks how a marker, named by a folder, a lock file and a marker name, tells its first holder
 * from later ones. The first Create gives kCreated and listens on a socket; a later one gives
 * kAlreadyExists and can send a raise to the first. That raise is delivered through the default
 * GLib main context, so the context must be iterated before the callback runs. A last test covers
 * the message box service without a display.
 */
#include "platform/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/message_box.h"
#include "support/scoped_env.h"

namespace tw::platform {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  test::ScopedTempDir dir_;
  const std::string lock_ = "Tarnwick.SingleInstance.lock";
  const std::string marker_ = "Tarnwick.SingleInstance.Marker.test";
};

TEST_F(SingleInstanceTest, SecondMarkerFindsTheFirstAndItsRaiseReachesTheFirst) {
  int raises = 0;
  SingleInstanceMarker first;
  ASSERT_EQ(first.Create(dir_.path(), lock_, marker_, [&] { ++raises; }),
            SingleInstanceMarker::Result::kCreated);
  EXPECT_TRUE(first.IsListening());
  SingleInstanceMarker second;
  ASSERT_EQ(second.Create(dir_.path(), lock_, marker_, [] {}),
            SingleInstanceMarker::Result::kAlreadyExists);
  EXPECT_FALSE(second.IsListening());
  EXPECT_EQ(second.socketName(), first.socketName());
  ASSERT_TRUE(second.SendRaise());
  // TRUE lets each iteration block until there is something to dispatch, so the 1000 limits the
  // number of iterations and not the time.
  for (int i = 0; i < 1000 && raises == 0; ++i) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(raises, 1);
}

// The marker outlives its creator: with first closed, second still keeps it in existence. A Create
// that finds the marker becomes a holder too, so third must also close before its next Create can
// give kCreated.
TEST_F(SingleInstanceTest, MarkerExistsWhileAnyHolderRemains) {
  SingleInstanceMarker first;
  SingleInstanceMarker second;
  ASSERT_EQ(first.Create(dir_.path(), lock_, marker_, nullptr),
            SingleInstanceMarker::Result::kCreated);
  ASSERT_EQ(second.Create(dir_.path(), lock_, marker_, nullptr),
            SingleInstanceMarker::Result::kAlreadyExists);
  first.Close();
  SingleInstanceMarker third;
  EXPECT_EQ(third.Create(dir_.path(), lock_, marker_, nullptr),
            SingleInstanceMarker::Result::kAlreadyExists);
  third.Close();
  second.Close();
  EXPECT_EQ(third.Create(dir_.path(), lock_, marker_, nullptr),
            SingleInstanceMarker::Result::kCreated);
}

// The lock and marker names are the same in both calls, so the folder alone must make the socket
// names differ.
TEST_F(SingleInstanceTest, OtherPerUserFolderIsAnotherMarker) {
  test::ScopedTempDir other;
  SingleInstanceMarker a;
  SingleInstanceMarker b;
  ASSERT_EQ(a.Create(dir_.path(), lock_, marker_, nullptr), SingleInstanceMarker::Result::kCreated);
  ASSERT_EQ(b.Create(other.path(), lock_, marker_, nullptr), SingleInstanceMarker::Result::kCreated);
  EXPECT_NE(a.socketName(), b.socketName());
  EXPECT_TRUE(b.IsListening());
}

TEST_F(SingleInstanceTest, MissingFolderOrLinkedLockFileFails) {
  SingleInstanceMarker m;
  EXPECT_EQ(m.Create(dir_.path() / "missing", lock_, marker_, nullptr),
            SingleInstanceMarker::Result::kFailed);
  // The link points at a file that does not exist. Opening the lock through it could create that
  // file, so its absence at the end shows that the link was not followed.
  std::filesystem::create_symlink(dir_.path() / "target", dir_.path() / lock_);
  EXPECT_EQ(m.Create(dir_.path(), lock_, marker_, nullptr), SingleInstanceMarker::Result::kFailed);
  EXPECT_FALSE(m.IsOpen());
  EXPECT_FALSE(m.SendRaise());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "target"));
}

TEST(MessageBoxServiceTest, WithoutDisplayReturnsTheDefaultAnswer) {
  MessageBoxRequest request;
  request.caption = "Caption";
  request.text = "Text";
  request.buttons = MessageBoxButtons::YesNo;
  // The expected answer is the one set here, as no user can press a button.
  request.defaultAnswer = MessageBoxResult::No;
  EXPECT_EQ(GetMessageBoxService().Show(request), MessageBoxResult::No);
}

}  // namespace
}  // namespace tw::platform
