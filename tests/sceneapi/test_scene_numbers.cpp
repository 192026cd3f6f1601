// The writer's number texts against printf in the C locale, value by value:
// the hard cases, a few million values at random, a sweep over the floats'
// bit patterns and the values of rotation and animation matrices.
#include "number_cases.h"
#include "scene_numbers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

std::string printed(const char *format, double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

template <typename T> std::string general(T v) {
  char buf[scenenumbers::kMaxG];
  return std::string(buf, scenenumbers::putG(buf, v));
}

std::string fixed16(double v) {
  char buf[scenenumbers::kMaxFixed16];
  return std::string(buf, scenenumbers::putFixed16(buf, v));
}

// Counts the values whose text differs and reports the first few.
struct Mismatches {
  int count = 0;
  void check(const std::string &got, const std::string &want, double v, const char *what) {
    if (got == want)
      return;
    if (++count <= 5)
      ADD_FAILURE() << what << " of " << printed("%.17g", v) << ": " << got << ", printf " << want;
  }
};

// What the exports hold most: whole numbers of every size, the entries of
// rotation matrices (sines and cosines of degrees and of radians, their
// products, round-off next to 0 and 1), times in thirtieths of a second,
// and values a few units of the last place from round ones.
std::vector<double> sceneValues() {
  std::vector<double> v;
  for (std::int64_t i = -1100000; i <= 1100000; i += 7)
    v.push_back(static_cast<double>(i));
  for (double p = 1; p < 1e19; p *= 3)
    for (double s : {-1.0, 1.0})
      v.push_back(s * std::floor(p));
  for (int d = -7200; d <= 7200; ++d) {
    const double r = d * M_PI / 1800;
    for (double x : {std::sin(r), std::cos(r), std::sin(r) * std::cos(r / 3), std::tan(r / 7),
                     10 * std::sin(r + 1), 1 + 0.5 * std::sin(r), d / 30.0, d * 0.01})
      v.push_back(x);
  }
  for (double round : {0.0, 1.0, -1.0, 0.5, 10.0, 100.0, 1e-3, 250.0}) {
    double up = round, down = round;
    for (int i = 0; i < 40; ++i) {
      v.push_back(up = std::nextafter(up, HUGE_VAL));
      v.push_back(down = std::nextafter(down, -HUGE_VAL));
    }
  }
  for (double e : {5.55112e-17, 1.38778e-17, 2.77556e-17, 1.11022e-16})
    for (double s : {-1.0, 1.0})
      v.push_back(s * e);
  return v;
}

TEST(SceneNumbers, GeneralFormOfDoublesAndFloatsMatchesPrintf) {
  std::mt19937_64 random(20270103);
  std::vector<double> values = hardValues();
  for (const auto &more : {randomValues(random, false), randomValues(random, true), sceneValues()})
    values.insert(values.end(), more.begin(), more.end());
  Mismatches doubles, floats;
  for (double d : values) {
    doubles.check(general(d), printed("%g", d), d, "%g of a double");
    const float f = static_cast<float>(d);
    floats.check(general(f), printed("%g", static_cast<double>(f)), static_cast<double>(f),
                 "%g of a float");
  }
  EXPECT_EQ(doubles.count, 0);
  EXPECT_EQ(floats.count, 0);
}

TEST(SceneNumbers, EveryKindOfFloatMatchesPrintf) {
  // Every 641st bit pattern: all exponents, both signs, subnormals,
  // infinities and NaNs.
  Mismatches floats;
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 641) {
    const auto pattern = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &pattern, sizeof f);
    floats.check(general(f), printed("%g", static_cast<double>(f)), static_cast<double>(f),
                 "%g of a float");
  }
  EXPECT_EQ(floats.count, 0);
}

TEST(SceneNumbers, FixedFormMatchesPrintf) {
  std::mt19937_64 random(17);
  std::vector<double> values = hardValues();
  const std::vector<double> scene = sceneValues();
  values.insert(values.end(), scene.begin(), scene.end());
  for (int i = 0; i < 300000; ++i)
    values.push_back(std::ldexp(static_cast<double>(random() % 1000000007) / 1e9 - 0.5,
                                static_cast<int>(random() % 120) - 60));
  // Progress values: floats from 0 to 1, the ties of the third decimal
  // among them (0.0625 is one).
  for (int i = 0; i <= 200000; ++i)
    values.push_back(static_cast<double>(static_cast<float>(i / 200000.0)));
  for (int i = 0; i <= 16384; ++i)
    values.push_back(i / 16384.0);
  Mismatches fixed, fixed3;
  for (double d : values) {
    fixed.check(fixed16(d), printed("%16.16f", d), d, "%16.16f");
    char buf[scenenumbers::kMaxFixed16];
    fixed3.check(std::string(buf, scenenumbers::putFixed(buf, d, 3)), printed("%.3f", d), d,
                 "%.3f");
  }
  EXPECT_EQ(fixed.count, 0);
  EXPECT_EQ(fixed3.count, 0);
}

TEST(SceneNumbers, ThreeDecimalsOfFloatsMatchPrintf) {
  std::vector<float> values;
  // Every 997th bit pattern, progress fractions, and the ties of the third
  // decimal that a float holds exactly (0.0625, 0.1875, ...).
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 997) {
    const auto pattern = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &pattern, sizeof f);
    values.push_back(f);
  }
  for (int i = 0; i <= 100000; ++i)
    values.push_back(static_cast<float>(i) / 100000.0f);
  for (int i = -2000; i <= 2000; ++i)
    values.push_back(static_cast<float>(i) / 16.0f);
  Mismatches fixed3;
  for (float f : values) {
    char buf[scenenumbers::kMaxFixed16];
    fixed3.check(std::string(buf, scenenumbers::putFixed3(buf, f)),
                 printed("%.3f", static_cast<double>(f)), static_cast<double>(f), "%.3f");
  }
  EXPECT_EQ(fixed3.count, 0);
}

TEST(SceneNumbers, FloatValuesOutsideTheFloatRangeAreMinusOne) {
  std::string s;
  for (float f : {HUGE_VALF, -HUGE_VALF, NAN, FLT_MAX, -FLT_MAX, 0.25f}) {
    scenenumbers::appendFloatValue(s, f);
    s += ' ';
  }
  EXPECT_EQ(s, "-1 -1 -1 -1 -1 0.25 ");
}

} // namespace
