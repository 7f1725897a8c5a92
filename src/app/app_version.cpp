/*
 * Joins product name, version and release type with single spaces.
 */
#include "app/app_version.h"

namespace tw {

std::string BuildAppVersionLabel() {
  return std::string(kProductName) + " " + kVersionText + " " + kReleaseType;
}

}  // namespace tw
