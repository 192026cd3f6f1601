// Number formatting of the text scene writer: the printf texts the scene
// format fixes ("%g", "%16.16f", "%d"), made exactly as printf makes them in
// the C locale, on the common values without printf. Independent of the
// process's locale (always a decimal point) and of the writer.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace scenenumbers {

// The most characters putG writes ("-1.23457e-308").
constexpr std::size_t kMaxG = 16;
// The most characters putFixed16 writes (the largest double has 309 digits
// before the point).
constexpr std::size_t kMaxFixed16 = 330;

// The largest float, as a double: Float values outside (-max, +max) are
// written as -1 (infinities and NaN included).
constexpr double kFloatMax = 3.4028234663852886e38;
inline bool inFloatRange(double v) {
  return v > -kFloatMax && v < kFloatMax;
}

// The cases of putG below that are not whole numbers below a million.
char *putGeneral(char *out, float value);
char *putGeneral(char *out, double value);
// Whole numbers from 10 to 999,999.
char *putWhole(char *out, std::uint32_t value);

// "%g" of the value (for a float, of its value as a double) at out, which
// holds kMaxG bytes; returns the end. Whole numbers below a million (most
// values of a transform: 0, 1, -1) are the integer itself, here; the rest
// is putGeneral's.
template <typename T> inline char *putG(char *out, T value) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
  // The most common values by far, 0 and then 1 (a transform's diagonal),
  // told by their bits.
  using Bits = std::conditional_t<std::is_same_v<T, float>, std::uint32_t, std::uint64_t>;
  const auto bits = std::bit_cast<Bits>(value);
  if (bits == 0) {
    *out = '0';
    return out + 1;
  }
  if (bits == std::bit_cast<Bits>(T(1))) {
    *out = '1';
    return out + 1;
  }
  if (value == T(0)) { // -0
    *out++ = '-';
    *out = '0';
    return out + 1;
  }
  if (value > T(-1e6) && value < T(1e6)) {
    const auto whole = static_cast<std::int32_t>(value);
    if (static_cast<T>(whole) == value) {
      if (std::signbit(value))
        *out++ = '-';
      const auto magnitude = static_cast<std::uint32_t>(whole < 0 ? -whole : whole);
      if (magnitude < 10) {
        *out = static_cast<char>('0' + magnitude);
        return out + 1;
      }
      return putWhole(out, magnitude);
    }
  }
  return putGeneral(out, value);
}
// "%16.16f" of the value at out, which holds kMaxFixed16 bytes; returns the
// end.
char *putFixed16(char *out, double value);
// "%.3f" (precision 3) or any other precision from 0 to 16 ("%.16f") of the
// value at out, which holds kMaxFixed16 bytes; returns the end.
char *putFixed(char *out, double value, int precision);
// "%.3f" of a float's value (progress fractions), at out, which holds
// kMaxFixed16 bytes; returns the end.
char *putFixed3(char *out, float value);
// "%d" or "%u".
template <typename Int> char *putInt(char *out, Int value) {
  return std::to_chars(out, out + 24, value).ptr;
}

// The same, appended to a string.
template <typename T> void appendG(std::string &s, T value) {
  char buf[kMaxG];
  s.append(buf, static_cast<std::size_t>(putG(buf, value) - buf));
}
// "%g" with the -1 substitution of Float values.
inline void appendFloatValue(std::string &s, float value) {
  if (inFloatRange(static_cast<double>(value)))
    appendG(s, value);
  else
    s += "-1";
}
void appendFixed16(std::string &s, double value);
template <typename Int> void appendInt(std::string &s, Int value) {
  char buf[24];
  s.append(buf, static_cast<std::size_t>(putInt(buf, value) - buf));
}

} // namespace scenenumbers
