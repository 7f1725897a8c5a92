/*
 * Turns the splash texts, progress numbers and window size into boxes for a painter, searches for
 * the picture file, and converts text of doubtful encoding to UTF-16. The layout holds no state:
 * title and hook status hang from the top edge, while detail, status and bar stand on the bottom
 * edge. The status box takes its text from FormatSplashStatusLine, and the bar's fill comes from
 * the same scan numbers.
 */
#include "app/splash_layout.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/paths.h"

namespace tw {

SplashLayout ComputeSplashLayout(const SplashContent& content, int width, int height) {
  SplashLayout layout;
  if (width <= 0 || height <= 0) return layout;
  layout.paint = true;
  layout.width = width;
  layout.height = height;
  const int right = width;
  const int bottom = height;

  layout.title = {true, SplashFont::Title, {14, 12, right - 14, 48}, content.title};
  layout.hookStatus = {!content.hookStatus.empty(), SplashFont::Small, {14, 48, right - 14, 72},
                       content.hookStatus};
  layout.detail = {!content.detail.empty(), SplashFont::Small, {12, bottom - 56, right - 12, bottom - 36},
                   content.detail};
  layout.status = {true, SplashFont::Small, {12, bottom - 36, right - 12, bottom - 18},
                   FormatSplashStatusLine(content.status, content.scanIndex, content.scanTotal)};

  layout.barOutline = {12, bottom - 16, right - 12, bottom - 8};
  // The fill lives between x = 13 and right - 13, inside the outline. A window 26 pixels wide or
  // less has no room there and keeps fillVisible false.
  if (right - 13 <= 13) return layout;
  const int innerWidth = right - 26;
  int left = 13;
  int fillRight = 13;
  if (content.indeterminate || content.scanTotal < 1) {
    // A block slides through the bar, 7 pixels a tick. At width 512 the inside is 486, the block
    // 81 and the travel 405, so tick 60 gives 420 % 405 = 15 and a fill from 28 to 109. The lower
    // bound of 1 on travel keeps the modulo from dividing by zero.
    const int block = std::max(innerWidth / 6, 12);
    const int travel = std::max(innerWidth - block, 1);
    // The tick count only grows; keep the modulo non-negative should it ever wrap.
    const int64_t step = (static_cast<int64_t>(content.tickCount) * 7) % travel;
    left = 13 + static_cast<int>(step < 0 ? step + travel : step);
    fillRight = std::min(left + block, right - 13);
  } else {
    // Whole percent, rounded down, in 64 bits so that index * 100 cannot overflow. At width 512, 1
    // of 3 gives 33, then 486 * 33 / 100 = 160 and a right edge of 173. A negative index counts as
    // 0 below.
    const int64_t percent =
        content.scanIndex < content.scanTotal
            ? static_cast<int64_t>(content.scanIndex) * 100 / content.scanTotal
            : 100;
    const int64_t w = static_cast<int64_t>(innerWidth) * std::max<int64_t>(percent, 0) / 100;
    fillRight = w < 1 ? 13 : 13 + static_cast<int>(w);
  }
  if (left < fillRight) {
    layout.fillVisible = true;
    layout.fill = {left, bottom - 15, fillRight, bottom - 9};
  }
  return layout;
}

std::string FormatSplashStatusLine(const std::string& status, int32_t index, int32_t total) {
  if (total >= 1) return status + " (" + std::to_string(index) + "/" + std::to_string(total) + ")";
  if (index > 0) return status + " (" + std::to_string(index) + ")";
  return status;
}

std::filesystem::path FindSplashImagePath(const std::filesystem::path& workingFolder,
                                          const std::filesystem::path& executableFolder) {
  std::vector<std::filesystem::path> candidates;
  for (const auto& base : {workingFolder, executableFolder}) {
    if (base.empty()) continue;
    candidates.push_back(base / "splash.png");
    candidates.push_back(base / "web" / "splash.png");
    candidates.push_back(base / "dist" / "splash.png");
    candidates.push_back(base / "SessionView-mock" / "dist" / "splash.png");
  }
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With the error code, a failed check counts as not found and the search goes on instead of
    // throwing.
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return {};
}

std::filesystem::path FindSplashImagePath() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // An unreadable working folder becomes an empty base, which the other overload skips.
  return FindSplashImagePath(ec ? std::filesystem::path() : cwd, GetExecutableDirectory());
}

std::u16string Utf8ToWideLenient(const std::string& utf8) {
  if (utf8.empty()) return {};
  std::u16string wide = Utf8ToWide(utf8);
  // Valid UTF-8 survives the round trip unchanged; anything else was replaced on the way.
  if (WideToUtf8(wide) == utf8) return wide;
  std::u16string bytes;
  bytes.reserve(utf8.size());
  // Unsigned, so that byte 0xE9 becomes unit 0x00E9 and is not sign-extended to 0xFFE9.
  for (unsigned char c : utf8) bytes.push_back(static_cast<char16_t>(c));
  return bytes;
}

}  // namespace tw
