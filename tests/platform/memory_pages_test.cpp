#include "platform/memory_pages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace tw::platform {
namespace {

TEST(MemoryPagesTest, PrefaultingARangeLeavesEveryByteAsItWas) {
  std::vector<unsigned char> bytes(5 * 4096 + 123);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  const std::vector<unsigned char> before = bytes;
  // A range that starts and ends inside pages, and an empty one.
  PrefaultPages(bytes.data() + 17, bytes.size() - 40);
  PrefaultPages(bytes.data(), 0);
  PrefaultPages(nullptr, 100);
  EXPECT_EQ(bytes, before);
}

}  // namespace
}  // namespace tw::platform
