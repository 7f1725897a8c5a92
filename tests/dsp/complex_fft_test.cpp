#include "dsp/complex_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace tw {
namespace {

// The stretcher's size, the phase vocoder's, and one whose longest stage is past the staged
// twiddle table.
TEST(ComplexFftTest, ForwardThenInverseRestoresTheInputAndFindsATone) {
  for (const int n : {1024, 4096, 8192}) {
    SCOPED_TRACE(n);
    std::vector<float> re(n), im(n), re0(n), im0(n);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
      re[i] = re0[i] = dist(rng);
      im[i] = im0[i] = dist(rng);
    }
    ComplexFft(re.data(), im.data(), n, FftDirection::Forward);
    ComplexFft(re.data(), im.data(), n, FftDirection::Inverse);
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(re[i], re0[i], 1e-5) << i;
      ASSERT_NEAR(im[i], im0[i], 1e-5) << i;
    }
    // A cosine at bin 37 lands in bins 37 and n - 37 with amplitude n / 2, nowhere else.
    for (int i = 0; i < n; ++i) {
      re[i] = static_cast<float>(std::cos(2.0 * std::numbers::pi * 37.0 * i / n));
      im[i] = 0.0f;
    }
    ComplexFft(re.data(), im.data(), n, FftDirection::Forward);
    for (int b = 0; b < n; ++b) {
      const double mag = std::hypot(re[b], im[b]);
      if (b == 37 || b == n - 37) {
        EXPECT_NEAR(mag, n / 2.0, 0.01) << b;
      } else {
        ASSERT_LT(mag, 0.01) << b;
      }
    }
  }
}

}  // namespace
}  // namespace tw
