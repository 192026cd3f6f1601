// Values whose printf texts are easy to get wrong, and a few million more
// at random, for the tests of the writer's number formatting.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

// Values whose %g or %16.16f text is easy to get wrong: ties at the sixth
// digit, the limits of the fixed form (1e-5, 1e-4, 1e6, 1e16), the whole
// numbers around a million, subnormals, negative zero, the limits of float
// and double, infinities and NaN.
inline std::vector<double> hardValues() {
  std::vector<double> v = {0.0,
                           -0.0,
                           1,
                           -1,
                           0.5,
                           2.5,
                           0.15,
                           1.0 / 3,
                           -2.0 / 3,
                           1e-5,
                           -1e-5,
                           1e-4,
                           9.99999e-5,
                           0.000099999995,
                           0.00001234565,
                           1234565,
                           1234575,
                           123456.5,
                           999999,
                           -999999,
                           999999.4,
                           999999.5,
                           999999.9,
                           1e6,
                           -1e6,
                           1000000.5,
                           9.999995,
                           99999.95,
                           0.1234565,
                           1e15,
                           1e16,
                           -1e16,
                           123456789,
                           2147483648.0,
                           4294967296.0,
                           9007199254740993.0,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::min() / 3,
                           std::numeric_limits<double>::max(),
                           static_cast<double>(std::numeric_limits<float>::denorm_min()),
                           static_cast<double>(std::numeric_limits<float>::min()),
                           static_cast<double>(std::numeric_limits<float>::min()) / 3,
                           static_cast<double>(std::numeric_limits<float>::max()),
                           static_cast<double>(std::nextafter(1e-4f, 0.0f)),
                           std::nextafter(1e-4, 0.0),
                           std::nextafter(1e6, 0.0),
                           std::nextafter(1e6, 2e6),
                           HUGE_VAL,
                           -HUGE_VAL,
                           std::nan(""),
                           -std::nan("")};
  for (double d : {1.0, 10.0, 1e5, 1e-3})
    for (double half = 0.5; half < 10; half += 1)
      v.push_back(d * (123456 + half) / 1e5); // ties at the sixth digit (exact or nearly)
  return v;
}

// A few million values: random bit patterns, decimals of up to eight digits
// at random scales (where shortest digits and six-digit rounding meet), and
// whole numbers around a million.
inline std::vector<double> randomValues(std::mt19937_64 &random, bool asFloats) {
  std::vector<double> v;
  v.reserve(1800000);
  for (int i = 0; i < 600000; ++i) {
    const std::uint64_t bits = random();
    double d;
    if (asFloats) {
      const auto low = static_cast<std::uint32_t>(bits);
      float f;
      std::memcpy(&f, &low, sizeof f);
      d = static_cast<double>(f);
    } else {
      std::memcpy(&d, &bits, sizeof d);
    }
    if (std::isfinite(d))
      v.push_back(d);
  }
  static const double kPowers[] = {1e-12, 1e-9, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1,
                                   10,    100,  1e3,  1e4,  1e5,  1e6,  1e7,  1e9,  1e12};
  for (int i = 0; i < 600000; ++i) {
    const double digits = static_cast<double>(random() % 100000000) + 1;
    const double scale = kPowers[random() % std::size(kPowers)] / 1e4;
    const double d = (random() & 1 ? -1 : 1) * digits * scale;
    v.push_back(asFloats ? static_cast<double>(static_cast<float>(d)) : d);
  }
  // Near ties at the sixth digit, and near the rounding up to a seventh
  // digit (9999995, 99999.95), at scales from 1e-10 to 1e10.
  for (int i = 0; i < 300000; ++i) {
    const double six = i % 3 == 0   ? 999999.0
                       : i % 3 == 1 ? 99999.0
                                    : static_cast<double>(100000 + random() % 900000);
    const double scale = kPowers[random() % std::size(kPowers)] / 1e2;
    const double d = (six + 0.5) * scale;
    v.push_back(asFloats ? static_cast<double>(static_cast<float>(d)) : d);
  }
  for (int i = 0; i < 300000; ++i)
    v.push_back(static_cast<double>(static_cast<std::int64_t>(random() % 4000000) - 2000000) /
                (random() % 3 == 0 ? 2 : 1));
  return v;
}
