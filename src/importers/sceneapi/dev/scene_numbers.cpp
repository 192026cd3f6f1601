// The %g text takes the quickest of three exact paths (see putGeneral); the
// %16.16f text of whole numbers is the integer and sixteen zeros, and
// everything else comes from the standard library's exact conversions.
#include "scene_numbers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace scenenumbers {

namespace {

// Exact powers of ten as doubles.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Writes the %g text of digits d1..dn (n at most 6, no trailing zeros) times
// 10^(exponent - n + 1): the fixed form for exponents -4 to 5, else the
// exponent form with at least two exponent digits.
char *putSixDigits(char *out, bool negative, const char *digits, int count, int exponent) {
  if (negative)
    *out++ = '-';
  if (exponent < -4 || exponent >= 6) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
      out += count - 1;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10)
      *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
  }
  if (exponent >= 0) {
    const int whole = exponent + 1;
    if (count <= whole) {
      std::memcpy(out, digits, static_cast<std::size_t>(count));
      out += count;
      for (int i = count; i < whole; ++i)
        *out++ = '0';
    } else {
      std::memcpy(out, digits, static_cast<std::size_t>(whole));
      out += whole;
      *out++ = '.';
      std::memcpy(out, digits + whole, static_cast<std::size_t>(count - whole));
      out += count - whole;
    }
    return out;
  }
  *out++ = '0';
  *out++ = '.';
  for (int i = 1; i < -exponent; ++i)
    *out++ = '0';
  std::memcpy(out, digits, static_cast<std::size_t>(count));
  return out + count;
}

// Writes "%g" (six significant digits, trailing zeros dropped) of a float's
// or a double's value at out and returns the end, by the quickest of three
// exact paths:
// - whole numbers below a million (most values of a transform: 0, 1, -1)
//   are the integer itself;
// - other values from 1e-17 to 1e27 are scaled by an exact power of ten to
//   a number m from 100000 to 999999.5 and rounded to the nearest integer:
//   the scaling is one rounded operation, so m is off by at most 2^-53 of
//   itself (below 1.2e-10), and the rounding is certain unless m lies within
//   1e-9 of a half;
// - those near halves and everything else are rounded to six digits by the
//   exact conversion (as printf does: ties to even on the exact value).
template <typename T> char *putGeneral(char *out, T value) {
  if (value > T(-1e6) && value < T(1e6)) {
    const auto whole = static_cast<std::int32_t>(value);
    if (static_cast<T>(whole) == value) {
      if (whole == 0 && std::signbit(value))
        *out++ = '-';
      return std::to_chars(out, out + kMaxG, whole).ptr;
    }
  }
  const double v = static_cast<double>(value);
  const double a = std::fabs(v);
  if (a >= 1e-17 && a < 1e27) {
    // An estimate of the decimal exponent, corrected below.
    int exponent = (std::ilogb(a) * 1233) >> 12; // log10(2) ~ 1233 / 4096
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int k = 5 - exponent;
      if (k > 22 || k < -22)
        break;
      const double m = k >= 0 ? a * kPowersOfTen[k] : a / kPowersOfTen[-k];
      const double below = std::floor(m);
      const double fraction = m - below;
      // Too near a half to tell, the bounds of the range included.
      if (fraction > 0.5 - 1e-9 && fraction < 0.5 + 1e-9)
        break;
      if (m < 99999.5) {
        exponent -= 1;
        continue;
      }
      if (m >= 999999.5) {
        exponent += 1;
        continue;
      }
      auto digits = static_cast<std::int32_t>(below) + (fraction > 0.5 ? 1 : 0);
      if (digits == 1000000) {
        digits = 100000;
        exponent += 1;
      }
      char text[8];
      std::to_chars(text, text + sizeof text, digits);
      int count = 6;
      while (text[count - 1] == '0')
        --count;
      return putSixDigits(out, v < 0, text, count, exponent);
    }
  }
  return std::to_chars(out, out + kMaxG, v, std::chars_format::general, 6).ptr;
}

} // namespace

char *putG(char *out, float value) {
  return putGeneral(out, value);
}

char *putG(char *out, double value) {
  return putGeneral(out, value);
}

// Whole numbers below 10^15 as the integer and sixteen zeros, other finite
// values rounded as printf does; infinities and NaN, padded to the width, by
// printf itself.
char *putFixed16(char *out, double value) {
  if (value > -1e15 && value < 1e15) {
    const auto whole = static_cast<std::int64_t>(value);
    if (static_cast<double>(whole) == value) {
      if (whole == 0 && std::signbit(value))
        *out++ = '-';
      out = std::to_chars(out, out + 24, whole).ptr;
      std::memcpy(out, ".0000000000000000", 17);
      return out + 17;
    }
  }
  if (std::isfinite(value))
    return std::to_chars(out, out + kMaxFixed16, value, std::chars_format::fixed, 16).ptr;
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%16.16f", value);
  if (n <= 0)
    return out;
  const auto length = std::min(static_cast<std::size_t>(n), sizeof buf - 1);
  std::memcpy(out, buf, length);
  return out + length;
}

void appendFixed16(std::string &s, double value) {
  char buf[kMaxFixed16];
  s.append(buf, static_cast<std::size_t>(putFixed16(buf, value) - buf));
}

} // namespace scenenumbers
