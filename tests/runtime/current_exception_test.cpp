#include "runtime/current_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace tw {
namespace {

// A catch-all names what it swallowed: the standard text, or "unknown" for anything else.
TEST(CurrentExceptionMessageTest, NamesTheExceptionBeingHandled) {
  const struct {
    std::function<void()> raise;
    std::string expected;
  } cases[] = {
      {[] { throw std::runtime_error("disk gone"); }, "disk gone"},
      {[] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {[] { throw 42; }, "unknown"},
  };
  for (const auto& c : cases) {
    std::string seen;
    try {
      c.raise();
    } catch (...) {
      seen = CurrentExceptionMessage();
    }
    EXPECT_EQ(seen, c.expected);
  }
}

}  // namespace
}  // namespace tw
