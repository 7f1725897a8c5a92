#pragma once
// The prepared metronome click and the error text of its last failed preparation.
#include <string>

namespace tw {

// Returns the text of the last failed click preparation and clears it; empty when the click
// was prepared. Any thread.
std::string TakePendingMetronomeClickError();
// Stores the error text of a failed preparation. Any thread.
void SetPendingMetronomeClickError(std::string text);

}  // namespace tw
