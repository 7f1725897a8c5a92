#pragma once
// Plug-ins that need handling of their own, known only by words in their path or name. Every
// such match in the program asks this table, so that one place lists which plug-ins are treated
// differently and why. Free of shared state, allocates nothing: any thread.
#include <string_view>

namespace tw {

enum class PluginQuirk {
  kHybridInstrument,
  kFragileTeardown,
  kWarmUpAfterStateLoad,
  kOutlivesRelease,
  kHeavyRestore,
  kLiveStateNotSaved,
  kMakerFilesNotProbed,
  kShellContainer,
};

struct PluginQuirkRow {
  PluginQuirk quirk;
  const char* words[3];    // any one of them marks the plug-in; unused entries are null
  const char* alsoNeeded;  // must occur as well (null: nothing more)
  bool anyCase;            // letters compared without case (ASCII), else byte for byte
  const char* why;
};

// The table's row for the quirk.
const PluginQuirkRow& PluginQuirkRowOf(PluginQuirk quirk);

// Whether `text` marks a plug-in with the quirk: it holds one of the row's words and the row's
// also-needed word, compared as the row says. The caller picks the text its rule is about (a
// path, a display name, or both joined).
bool HasPluginQuirk(PluginQuirk quirk, std::string_view text);

}  // namespace tw
