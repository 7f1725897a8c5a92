/*
 * Feeds small JSON entries to the plug-in info reader and checks which numbers it accepts, with
 * refusal seen as a json::type_error.
 */
#include "plugin_api/plugin_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tw {
namespace {

using nlohmann::json;

// The limit applies after the fraction is dropped: 2147483647.9 fits a 32-bit field as 2147483647,
// while 2147483648 does not. Booleans count as numbers, a quoted "7" does not.
TEST(PluginInfoJsonTest, NumbersTheirFieldsCannotHoldAreRefusedLikeOtherKinds) {
  const struct {
    const char* entry;
    bool read;
  } cases[] = {
      {R"({"numPrograms": 12, "fileSize": 18446744073709551615})", true},
      {R"({"numPrograms": 2147483647.9, "id": -2147483648})", true},
      {R"({"numPrograms": true, "fileSize": 0.5})", true},
      {R"({"numPrograms": -5.5e95})", false},
      {R"({"numPrograms": 2147483648})", false},
      {R"({"audioInputCount": -2147483649})", false},
      {R"({"fileSize": -1})", false},
      {R"({"fileSize": -1.0})", false},
      {R"({"lastModified": 1.8446744073709552e19})", false},
      {R"({"numParameters": "7"})", false},
  };
  for (const auto& c : cases) {
    bool read = true;
    // Just type_error counts as a refusal; any other exception escapes and fails the test.
    try {
      (void)PluginInfoFromJson(json::parse(c.entry));
    } catch (const json::type_error&) {
      read = false;
    }
    EXPECT_EQ(read, c.read) << c.entry;
  }
  const PluginInfo info = PluginInfoFromJson(json::parse(R"({"numPrograms": 2147483647.9, "fileSize": 7})"));
  EXPECT_EQ(info.numPrograms, 2147483647);
  EXPECT_EQ(info.fileSize, 7u);
}

}  // namespace
}  // namespace tw
