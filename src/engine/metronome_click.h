#pragma once
// The prepared metronome click and the error text of its last failed preparation.
#include <string>

namespace tw {

// Which click sound the metronome plays: a built-in id ("ORIGINAL", the default, "HIHAT", ...)
// or "USER" for the user's sample, and that sample's display name.
struct MetronomeClickChoice {
  std::string soundId = "ORIGINAL";
  std::string userSampleName;
};

// Prepares the chosen click: a built-in id (an empty one counts as "ORIGINAL") always succeeds;
// "USER" needs the file "MetronomeUser.wav" in the "samples" folder of the application base
// folder. On failure message and the pending error become "No se pudo preparar la claqueta
// activa."; on success message is empty and the pending error is cleared. Any thread.
bool PrepareActiveMetronomeClick(const MetronomeClickChoice& choice, std::string& message);

// Reads the click choice of the per-user preferences file into out ahead of the full load; what
// is missing or unreadable keeps out's values. Any thread.
void ReadEarlyMetronomePreferences(MetronomeClickChoice& out);

// Returns the text of the last failed click preparation and clears it; empty when the click
// was prepared. Any thread.
std::string TakePendingMetronomeClickError();
// Stores the error text of a failed preparation. Any thread.
void SetPendingMetronomeClickError(std::string text);

}  // namespace tw
