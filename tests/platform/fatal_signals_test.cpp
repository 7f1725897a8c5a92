/*
 * Checks how a code address is turned into the path of the file mapped there, and how a fault's
 * address is taken from the signal information. Both helpers use 0 to say that they have no
 * answer.
 */
#include "platform/fatal_signals.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <unistd.h>

#include "support/test_files.h"

namespace tw::platform {
namespace {

int FunctionInThisProgram() { return 7; }

using test::ExecutablePath;

TEST(FindMappedFilePathTest, CodeAddressNamesTheExecutable) {
  char path[PATH_MAX];
  const auto address = reinterpret_cast<uintptr_t>(&FunctionInThisProgram);
  // The string is built from the returned length, so this comparison also fails if the length is
  // off by one.
  const size_t n = FindMappedFilePath(address, path, sizeof(path));
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(path, n), ExecutablePath());
}

TEST(FindMappedFilePathTest, AddressesOutsideAnyFileGiveNothing) {
  char path[PATH_MAX];
  int onStack = 0;
  struct Case {
    const char* name;
    uintptr_t address;
  } cases[] = {
      {"null", 0},
      {"stack", reinterpret_cast<uintptr_t>(&onStack)},
      {"top of the address space", UINTPTR_MAX - 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindMappedFilePath(c.address, path, sizeof(path)), 0u);
    // The buffer starts uninitialised, so an empty string here shows that a failed lookup still
    // writes the terminator.
    EXPECT_STREQ(path, "");
  }
}

TEST(FindMappedFilePathTest, PathLongerThanTheBufferGivesNothing) {
  // Room for three characters and the terminator: too short for the executable's absolute path,
  // which must not come back cut off.
  char path[4];
  const auto address = reinterpret_cast<uintptr_t>(&FunctionInThisProgram);
  EXPECT_EQ(FindMappedFilePath(address, path, sizeof(path)), 0u);
}

TEST(FaultInstructionAddressTest, FallsBackToTheDataAddressWithoutContext) {
  siginfo_t info{};
  int target = 0;
  info.si_addr = &target;
  EXPECT_EQ(FaultInstructionAddress(&info, nullptr), reinterpret_cast<uintptr_t>(&target));
  EXPECT_EQ(FaultInstructionAddress(nullptr, nullptr), 0u);
}

}  // namespace
}  // namespace tw::platform
