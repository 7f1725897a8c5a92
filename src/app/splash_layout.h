#pragma once
// Where everything of the splash window goes: a pure function of the splash texts, the scan
// progress and the window size, so that the drawing code only paints what it is given. Also
// the search for "splash.png" and the lenient text conversion the
// splash texts go through.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tw {

inline constexpr int kSplashWidth = 512;
inline constexpr int kSplashHeight = 384;

// Pixel rectangle: left and top inside, right and bottom outside.
struct SplashRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const SplashRect&) const = default;
};

// What the splash shows (UTF-8 texts).
struct SplashContent {
  std::string title;
  std::string status = "Starting";
  std::string detail;
  std::string hookStatus;
  int32_t scanIndex = 0;
  int32_t scanTotal = 0;  // below 1: unknown
  bool indeterminate = true;
  int32_t tickCount = 0;
};

enum class SplashFont { Title, Small };

struct SplashTextBox {
  bool visible = false;
  SplashFont font = SplashFont::Small;
  SplashRect rect;
  std::string text;  // one line, cut with an ellipsis where it does not fit
};

struct SplashLayout {
  bool paint = false;  // false for an empty window: nothing is drawn
  int width = 0;       // the client area
  int height = 0;
  SplashTextBox title;
  SplashTextBox hookStatus;
  SplashTextBox detail;
  SplashTextBox status;
  SplashRect barOutline;  // drawn as a one-pixel outline
  bool fillVisible = false;
  SplashRect fill;  // the black part of the bar
};

// Lays the splash out for a client area of width x height. Any thread.
SplashLayout ComputeSplashLayout(const SplashContent& content, int width, int height);

// status, then " (index/total)" when total >= 1, or " (index)" when total < 1 and index > 0.
std::string FormatSplashStatusLine(const std::string& status, int32_t index, int32_t total);

// The first "splash.png" that exists (file or folder) among: the working folder, its "web",
// "dist" and "SessionView-mock/dist" subfolders, then the same four below the executable's
// folder. Empty when none exists. UI thread.
std::filesystem::path FindSplashImagePath();
// The same search with the two base folders given; an empty base is skipped.
std::filesystem::path FindSplashImagePath(const std::filesystem::path& workingFolder,
                                          const std::filesystem::path& executableFolder);

// UTF-8 to UTF-16; when the input is not valid UTF-8, every byte becomes one UTF-16 unit of
// the same value (Latin-1). Empty input gives an empty result. Any thread.
std::u16string Utf8ToWideLenient(const std::string& utf8);

}  // namespace tw
