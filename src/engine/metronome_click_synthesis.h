#pragma once
// Six of the built-in metronome clicks are computed by short fixed recipes rather than stored:
// a seeded noise source, decaying exponentials and sines, one-pole filters, a soft clipper,
// fades and a final peak normalisation. The noise is seeded per recipe, so every run gives the
// same samples. Any thread (off the audio path: a click is built once per preparation).
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

// For "LOFI", "WOOD_SOFT", "GRAVE_TICK", "RIM_SECO", "BEEP_DIGITAL" and "PULSE_ANALOG" (exact)
// replaces *out with the recipe's samples at sr and returns true when there is at least one.
// False with *out emptied for any other id (the caller decodes the click's WAV image) and for sr
// not above 0; false for a null out.
bool SynthesizeMetronomeClick(const std::string& id, int32_t sr, std::vector<float>* out);

// The recipes, each returning max(1, round(duration x sr)) samples.
std::vector<float> SynthesizePulseAnalogClick(int32_t sr);  // 75 ms, peak 0.92
std::vector<float> SynthesizeWoodSoftClick(int32_t sr);     // 120 ms, peak 0.70
std::vector<float> SynthesizeBeepDigitalClick(int32_t sr);  // 98 ms, peak 0.93
std::vector<float> SynthesizeRimSecoClick(int32_t sr);      // 88 ms, peak 0.91
std::vector<float> SynthesizeLofiClick(int32_t sr);         // 96 ms, peak 0.88
std::vector<float> SynthesizeGraveTickClick(int32_t sr);    // 90 ms, peak 0.90

}  // namespace tw
