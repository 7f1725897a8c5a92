#pragma once
// The complex FFT shared by the warp renderer's phase vocoder and the layers' real-time
// stretcher.

namespace tw {

enum class FftDirection { Forward, Inverse };

// In-place iterative radix-2 transform of `n` complex values (n a power of two) held as
// separate real and imaginary arrays, single precision. The inverse scales by 1 / n. Allocates
// nothing. Any thread.
void ComplexFft(float* re, float* im, int n, FftDirection direction);

}  // namespace tw
