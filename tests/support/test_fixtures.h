#pragma once
// The small data files in tests/fixtures.
#include <string>

namespace tw::test {

// Full path of the file `name` in tests/fixtures.
std::string Fixture(const std::string& name);

}  // namespace tw::test
