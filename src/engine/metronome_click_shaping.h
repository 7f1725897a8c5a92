#pragma once
// Sample shaping shared by the click preparation and the built-in click recipes. Every function
// works in place on a mono buffer in single precision; sr is the buffer's sample rate. Rounding
// is to the nearest integer with halves away from zero. Any thread (the buffer is the caller's).
#include <vector>

namespace tw {

// The rate every click sound is prepared at, before it is resampled to the device rate.
inline constexpr int kClickRate = 44100;

// Fade-in over n = round(sr x fadeInSeconds) samples (sample i of them times (i + 1) / n), then
// fade-out over m = round(sr x fadeOutSeconds) samples (the j-th of the last m times 1 - j / m,
// so the last sample becomes 0); each length limited to the buffer, nothing when below 1.
void ApplyClickFades(std::vector<float>& samples, int sr, double fadeInSeconds, double fadeOutSeconds);
// The fade-out of ApplyClickFades over max(1, round(sr x seconds)) samples; seconds not above 0
// count as 0.006.
void ApplyClickFadeOut(std::vector<float>& samples, int sr, double seconds);
// Sharpens the onset: over the first max(1, round(sr x seconds)) samples each becomes
// x[i] + amount x (x[i] - x[i-1]) x exp(-i / h), h = max(1, 0.45 x seconds x sr), kept within
// [-1, 1] (x as it was before, x[-1] = 0). Nothing for an empty buffer or a value not above 0.
void EmphasizeClickTransient(std::vector<float>& samples, int sr, double amount, double seconds);
// Scales the buffer so that its largest magnitude is target (kept within [0, 1]), every sample
// kept within [-1, 1]; nothing when the peak is at most 1e-6.
void NormalizeClickPeak(std::vector<float>& samples, double target);

}  // namespace tw
