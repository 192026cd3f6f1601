// The %g text of what is not a whole number below a million takes the quicker
// of two exact paths (see putFraction); the %16.16f text of whole numbers is
// the integer and sixteen zeros, and everything else comes from the standard
// library's exact conversions.
#include "scene_numbers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace scenenumbers {

namespace {

// Exact powers of ten as doubles.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Two decimal digits of 0 to 99.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536"
    "37383940414243444546474849505152535455565758596061626364656667686970717273"
    "7475767778798081828384858687888990919293949596979899";

// Copies eight bytes: the fixed forms below copy whole words and then keep
// as many of their bytes as the text needs (out holds kMaxG bytes, enough
// for the widest such word at any place these forms write one).
inline void copyWord(char *to, const char *from) {
  std::memcpy(to, from, 8);
}

// Writes the %g text of six significant digits (100000 to 999999) times
// 10^(exponent - 5), trailing zeros dropped: the fixed form for exponents
// -4 to 5, else the exponent form with at least two exponent digits.
char *putSixDigits(char *out, bool negative, std::uint32_t digits, int exponent) {
  // The digits as text, in a word with room for a copy from any of them.
  char text[16] = {};
  const std::uint32_t high = digits / 10000, rest = digits % 10000;
  const std::uint32_t middle = rest / 100, low = rest % 100;
  std::memcpy(text, kPairs + 2 * high, 2);
  std::memcpy(text + 2, kPairs + 2 * middle, 2);
  std::memcpy(text + 4, kPairs + 2 * low, 2);
  int count = 6; // without the trailing zeros
  while (text[count - 1] == '0')
    --count;

  if (negative)
    *out++ = '-';
  if (exponent >= 0 && exponent < 6) {
    const int whole = exponent + 1; // digits before the point
    copyWord(out, text);
    if (count <= whole)
      return out + whole; // the digits beyond count are zeros
    out[whole] = '.';
    copyWord(out + whole + 1, text + whole);
    return out + count + 1;
  }
  if (exponent < 0 && exponent >= -4) {
    std::memcpy(out, "0.000", 5);
    out += 1 - exponent; // "0." and the zeros after the point
    copyWord(out, text);
    return out + count;
  }
  *out++ = text[0];
  if (count > 1) {
    *out++ = '.';
    copyWord(out, text + 1);
    out += count - 1;
  }
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 100) {
    std::memcpy(out, kPairs + 2 * magnitude, 2);
    return out + 2;
  }
  return std::to_chars(out, out + 4, magnitude).ptr;
}

// The power of two of a positive normal double.
int binaryExponent(double a) {
  return static_cast<int>((std::bit_cast<std::uint64_t>(a) >> 52) & 0x7FF) - 1023;
}

// Writes "%g" (six significant digits, trailing zeros dropped) of a float's
// or a double's value that is not a whole number below a million at out and
// returns the end, by the quicker of two exact paths:
// - values from 1e-17 to 1e27 are scaled by an exact power of ten to a
//   number m from 100000 to 999999.5 and rounded to the nearest integer:
//   the scaling is one rounded operation, so m is off by at most 2^-53 of
//   itself (below 1.2e-10), and the rounding is certain unless m lies within
//   1e-9 of a half;
// - those near halves and everything else are rounded to six digits by the
//   exact conversion (as printf does: ties to even on the exact value).
template <typename T> char *putFraction(char *out, T value) {
  const double v = static_cast<double>(value);
  const double a = std::fabs(v);
  if (a >= 1e-17 && a < 1e27) {
    // An estimate of the decimal exponent, corrected below.
    int exponent = (binaryExponent(a) * 1233) >> 12; // log10(2) ~ 1233 / 4096
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int k = 5 - exponent;
      if (k > 22 || k < -22)
        break;
      const double m = k >= 0 ? a * kPowersOfTen[k] : a / kPowersOfTen[-k];
      // m lies between 1e4 and 1e7 (the estimate is off by one at most): the
      // conversion is its floor.
      const auto below = static_cast<std::int64_t>(m);
      const double fraction = m - static_cast<double>(below);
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
      auto digits = static_cast<std::uint32_t>(below) + (fraction > 0.5 ? 1U : 0U);
      if (digits == 1000000) {
        digits = 100000;
        exponent += 1;
      }
      return putSixDigits(out, v < 0, digits, exponent);
    }
  }
  return std::to_chars(out, out + kMaxG, v, std::chars_format::general, 6).ptr;
}

} // namespace

char *putGeneral(char *out, float value) {
  return putFraction(out, value);
}

char *putGeneral(char *out, double value) {
  return putFraction(out, value);
}

char *putWhole(char *out, std::uint32_t value) {
  if (value < 100) {
    out[0] = kPairs[2 * value];
    out[1] = kPairs[2 * value + 1];
    return out + 2;
  }
  return std::to_chars(out, out + 8, value).ptr;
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

char *putFixed(char *out, double value, int precision) {
  if (std::isfinite(value))
    return std::to_chars(out, out + kMaxFixed16, value, std::chars_format::fixed, precision).ptr;
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", precision, value);
  if (n <= 0)
    return out;
  const auto length = std::min(static_cast<std::size_t>(n), sizeof buf - 1);
  std::memcpy(out, buf, length);
  return out + length;
}

// A float has 24 significant bits and 1000 fewer than 10, so its value times
// 1000 is exact in a double; rounding that to the nearest integer, ties to
// even, is then the rounding printf does on the exact value. Below 2^52,
// adding and taking away 2^52 is that rounding (in the default rounding
// mode, the one printf rounds in too).
char *putFixed3(char *out, float value) {
  const double v = static_cast<double>(value);
  if (!(std::fabs(v) < 1e12))
    return putFixed(out, v, 3);
  constexpr double kTwoTo52 = 4503599627370496.0;
  const double thousandths = (std::fabs(v) * 1000.0 + kTwoTo52) - kTwoTo52;
  if (std::signbit(v)) // negative values round to a negative number or -0
    *out++ = '-';
  const auto magnitude = static_cast<std::uint64_t>(thousandths);
  const auto whole = magnitude / 1000;
  if (whole < 10)
    *out++ = static_cast<char>('0' + whole);
  else
    out = std::to_chars(out, out + 24, whole).ptr;
  const auto fraction = static_cast<unsigned>(magnitude % 1000);
  out[0] = '.';
  out[1] = static_cast<char>('0' + fraction / 100);
  out[2] = static_cast<char>('0' + fraction / 10 % 10);
  out[3] = static_cast<char>('0' + fraction % 10);
  return out + 4;
}

void appendFixed16(std::string &s, double value) {
  char buf[kMaxFixed16];
  s.append(buf, static_cast<std::size_t>(putFixed16(buf, value) - buf));
}

} // namespace scenenumbers
