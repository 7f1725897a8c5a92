/*
 * Joins the TW_TEST_FIXTURES_DIR folder and a bare file name with a slash.
 */
#include "support/test_fixtures.h"

namespace tw::test {

std::string Fixture(const std::string& name) {
  return std::string(TW_TEST_FIXTURES_DIR) + "/" + name;
}

}  // namespace tw::test
