/*
 * Answers whether a text marks a plug-in as needing special handling, from a constant table with
 * one row per quirk. A query picks its row by the enum value, tests the additional word if there
 * is one, then looks for any of the row's words. Matching is by substring, so a short word also
 * catches longer names: "massive" is found in "Massive X" too.
 */
#include "plugin_hosts/plugin_quirks.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iterator>

namespace tw {
namespace {

// In enum order: PluginQuirkRowOf indexes it by the quirk's value.
constexpr PluginQuirkRow kQuirks[] = {
    {PluginQuirk::kHybridInstrument, {"reaktor", "solaris", nullptr}, nullptr, true,
     "Instruments whose buses (a main input, or only auxiliary outputs) would class them as effects: with an event "
     "input and any audio output they are taken as instruments (VST3 host; path and class name)."},
    {PluginQuirk::kFragileTeardown, {"massive", nullptr, nullptr}, nullptr, true,
     "Its blocking teardown calls can hang: closing it skips the warm-up, setProcessing(false), "
     "setActive(false), terminate and the module unload (VST3 host; path and class name)."},
    {PluginQuirk::kWarmUpAfterStateLoad, {"massive", nullptr, nullptr}, nullptr, true,
     "Needs a silent warm-up block after a state load, as instruments get, whatever its buses class it as (VST3 "
     "host; path and class name)."},
    {PluginQuirk::kOutlivesRelease, {"massive", nullptr, nullptr}, nullptr, true,
     "Known to crash in its teardown: an instance the undo history lets go of is kept until the process ends, as "
     "every VST3 instance is (path, or display name)."},
    {PluginQuirk::kHeavyRestore, {"massive x", nullptr, nullptr}, nullptr, true,
     "Heavy to restore: after its load in a project restore, the next queued plug-in load waits before it starts "
     "(path)."},
    {PluginQuirk::kLiveStateNotSaved, {"massive x", nullptr, nullptr}, ".vst3", true,
     "Its live state is not captured the usual way: only a manual save on the UI thread has it write its own "
     "state file; every other save reuses the previous one and tells the performer (path)."},
    {PluginQuirk::kMakerFilesNotProbed, {"Steinberg", "Groove Agent", "HALion"}, nullptr, false,
     "That maker's files are listed from their path alone, without probing them (path, exact case)."},
    {PluginQuirk::kShellContainer, {"WaveShell", "Shell", nullptr}, nullptr, false,
     "Shell plug-ins hold several plug-ins in one file: library entries from one are marked as extracted from a "
     "shell (path, exact case)."},
};

// Evaluated at compile time by the assertion below, so a row out of place stops the build instead
// of giving one quirk the words of another.
constexpr bool RowsInEnumOrder() {
  for (size_t i = 0; i < std::size(kQuirks); ++i) {
    if (static_cast<size_t>(kQuirks[i].quirk) != i) return false;
  }
  // Names the last enumerator: a quirk added after it needs its row and a change here, or the
  // count no longer proves the table complete.
  return std::size(kQuirks) == static_cast<size_t>(PluginQuirk::kShellContainer) + 1;
}
static_assert(RowsInEnumOrder(), "one row per quirk, in enum order");

bool SameLetter(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

bool Holds(std::string_view text, const char* word, bool anyCase) {
  const std::string_view w(word);
  // An empty word would otherwise be found in every text and mark every plug-in.
  if (w.empty()) return false;
  if (!anyCase) return text.find(w) != std::string_view::npos;
  return std::search(text.begin(), text.end(), w.begin(), w.end(), SameLetter) != text.end();
}

}  // namespace

// Has no bounds check; the assertion on the table's order and size makes every named enumerator a
// valid index.
const PluginQuirkRow& PluginQuirkRowOf(PluginQuirk quirk) { return kQuirks[static_cast<int>(quirk)]; }

// For kLiveStateNotSaved, "/p/Massive X.vst3" holds ".vst3" and "massive x" and matches, while
// "/p/Massive X.so" fails at the additional word.
bool HasPluginQuirk(PluginQuirk quirk, std::string_view text) {
  const PluginQuirkRow& row = PluginQuirkRowOf(quirk);
  if (row.alsoNeeded && !Holds(text, row.alsoNeeded, row.anyCase)) return false;
  // The null test must come before Holds, which builds a string_view from the pointer, and that is
  // undefined for null.
  return std::any_of(std::begin(row.words), std::end(row.words),
                     [&](const char* word) { return word && Holds(text, word, row.anyCase); });
}

}  // namespace tw
