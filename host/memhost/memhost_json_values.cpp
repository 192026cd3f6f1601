/*
 * Turns single JSON values into the host's numbers, strings, vectors, matrices, times and
 * parameter ids, and throws Fail for a value that does not fit. Compound readers test the shape
 * first, then pass their elements to number() with the path extended by at(), so a refusal names
 * the innermost bad element, such as /m/offset/1. No state is kept between calls: the caller
 * supplies the path of the value it hands in.
 */
#include "memhost_json_values.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace memhost::jsonload {

// Each character is mapped once, so the '~' written for an escape is not escaped again: "a/b~c"
// becomes "a~1b~0c".
std::string escapeKey(const std::string &key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::string at(const std::string &path, const std::string &key) {
  return path + "/" + escapeKey(key);
}
std::string at(const std::string &path, std::size_t index) {
  return path + "/" + std::to_string(index);
}

std::string inQuotes(const std::string &s) {
  return "\"" + s + "\"";
}

const char *typeName(const json &j) {
  switch (j.type()) {
  case json::value_t::null:
    return "null";
  case json::value_t::boolean:
    return "a boolean";
  case json::value_t::number_integer:
  case json::value_t::number_unsigned:
    return "an integer";
  case json::value_t::number_float:
    return "a floating-point number";
  case json::value_t::string:
    return "a string";
  case json::value_t::array:
    return "an array";
  case json::value_t::object:
    return "an object";
  default:
    return "an unsupported value";
  }
}

// For an array the message carries the length, so a vector with two entries reads "expected an
// array of 3 numbers, found an array of 2 elements".
[[noreturn]] void expected(const json &j, const std::string &path, const std::string &what) {
  std::string found = typeName(j);
  if (j.is_array())
    found += " of " + std::to_string(j.size()) + (j.size() == 1 ? " element" : " elements");
  throw Fail{path, "expected " + what + ", found " + found};
}

// ---------------------------------------------------------------- plain values

void requireObject(const json &j, const std::string &path) {
  if (!j.is_object())
    expected(j, path, "an object");
}

void requireArray(const json &j, const std::string &path) {
  if (!j.is_array())
    expected(j, path, "an array");
}

// Refuses every key of `j` that is not in `allowed` (at most 64); returns
// which of them `j` has, bit i for allowed[i].
std::uint64_t allowKeys(const json &j, const std::string &path,
                        std::initializer_list<const char *> allowed) {
  requireObject(j, path);
  // Bits follow the order of `allowed`, not of the document: with offset, x, y and z allowed, an
  // object holding offset and z returns 1 + 8 = 9.
  std::uint64_t present = 0;
  for (const auto &[key, value] : j.get_ref<const json::object_t &>()) {
    bool ok = false;
    std::uint64_t bit = 1;
    for (const char *a : allowed) {
      if (key == a) {
        ok = true;
        present |= bit;
        break;
      }
      bit <<= 1;
    }
    if (!ok) {
      std::string list;
      for (const char *a : allowed)
        list += (list.empty() ? "" : ", ") + std::string(a);
      throw Fail{at(path, key), "unknown key " + inQuotes(key) + " (allowed here: " + list + ")"};
    }
  }
  return present;
}

double number(const json &j, const std::string &path) {
  if (!j.is_number())
    expected(j, path, "a number");
  const double v = j.get<double>();
  if (!std::isfinite(v))
    throw Fail{path, "the number is not finite"};
  return v;
}

std::int64_t integer(const json &j, const std::string &path, std::int64_t lo, std::int64_t hi) {
  // A number written as 3.0 is a floating-point value to the library and is refused, although it
  // is whole.
  if (!j.is_number_integer() && !j.is_number_unsigned())
    expected(j, path, "an integer");
  // A value above the signed maximum has to be caught before the conversion below, where it would
  // wrap: 18446744073709551615 would come out as -1 and could pass the range test.
  if (j.is_number_unsigned() &&
      j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw Fail{path, "the integer is out of range (" + std::to_string(lo) + " to " +
                         std::to_string(hi) + ")"};
  const std::int64_t v = j.get<std::int64_t>();
  if (v < lo || v > hi)
    throw Fail{path, "the integer " + std::to_string(v) + " is out of range (" +
                         std::to_string(lo) + " to " + std::to_string(hi) + ")"};
  return v;
}

std::int32_t int32(const json &j, const std::string &path) {
  return static_cast<std::int32_t>(integer(j, path, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max()));
}

std::string text(const json &j, const std::string &path) {
  if (!j.is_string())
    expected(j, path, "a string");
  return j.get<std::string>();
}

bool boolean(const json &j, const std::string &path) {
  if (!j.is_boolean())
    expected(j, path, "true or false");
  return j.get<bool>();
}

Vector vector3(const json &j, const std::string &path) {
  // The length is tested first because indexing a const array past its end is undefined in the
  // library.
  if (!j.is_array() || j.size() != 3)
    expected(j, path, "an array of 3 numbers");
  // Braced initialisers are evaluated left to right, so the first bad component is the one
  // reported.
  return {number(j[0], at(path, 0)), number(j[1], at(path, 1)), number(j[2], at(path, 2))};
}

// [u, v] or [u, v, w].
Vector uvw(const json &j, const std::string &path) {
  if (!j.is_array() || (j.size() != 2 && j.size() != 3))
    expected(j, path, "an array of 2 or 3 numbers");
  // With two entries w becomes 0: [0.25, 0.5] gives (0.25, 0.5, 0).
  return {number(j[0], at(path, 0)), number(j[1], at(path, 1)),
          j.size() == 3 ? number(j[2], at(path, 2)) : 0.0};
}

// 12 numbers (offset, X, Y, Z axes) or {"offset", "x", "y", "z"}.
Matrix matrix(const json &j, const std::string &path) {
  Matrix m;
  if (j.is_array()) {
    if (j.size() != 12)
      expected(j, path, "an array of 12 numbers (offset, X axis, Y axis, Z axis)");
    // Entries 0 to 2 are the offset and 3 to 11 the three axes, so index 7 is the second component
    // of the Y axis.
    double v[12];
    for (std::size_t i = 0; i < 12; ++i)
      v[i] = number(j[i], at(path, i));
    m.off = {v[0], v[1], v[2]};
    m.v1 = {v[3], v[4], v[5]};
    m.v2 = {v[6], v[7], v[8]};
    m.v3 = {v[9], v[10], v[11]};
    return m;
  }
  if (!j.is_object())
    expected(j, path, "an array of 12 numbers or an object with offset, x, y and z");
  allowKeys(j, path, {"offset", "x", "y", "z"});
  // A member left out keeps what a default Matrix holds. The contains() tests are needed because
  // operator[] on a const object requires the key to exist.
  if (j.contains("offset"))
    m.off = vector3(j["offset"], at(path, "offset"));
  if (j.contains("x"))
    m.v1 = vector3(j["x"], at(path, "x"));
  if (j.contains("y"))
    m.v2 = vector3(j["y"], at(path, "y"));
  if (j.contains("z"))
    m.v3 = vector3(j["z"], at(path, "z"));
  return m;
}

// Seconds, or [numerator, denominator].
Time timeValue(const json &j, const std::string &path) {
  if (j.is_array()) {
    if (j.size() != 2)
      expected(j, path, "seconds or an array [numerator, denominator]");
    // [1, 25] stands for 1/25 of a second, while a plain 2.5 becomes 2.5 over 1 below.
    return Time(number(j[0], at(path, 0)), number(j[1], at(path, 1)));
  }
  if (!j.is_number())
    expected(j, path, "seconds or an array [numerator, denominator]");
  return Time(number(j, path), 1.0);
}

std::int32_t namedInt(const json &j, const std::string &path, std::initializer_list<Named> names,
                      const char *what) {
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    for (const Named &n : names)
      if (s == n.name)
        return n.id;
    std::string list;
    for (const Named &n : names)
      list += (list.empty() ? "" : ", ") + std::string(n.name);
    throw Fail{path, "unknown " + std::string(what) + " " + inQuotes(s) +
                         " (use a number or one of: " + list + ")"};
  }
  if (!j.is_number_integer() && !j.is_number_unsigned())
    expected(j, path, std::string("a ") + what + " name or number");
  // A number is not checked against `names`; whatever fits 32 bits is returned.
  return int32(j, path);
}

// The id and kind of a parameter key: a decimal id or a name of the tables.
std::pair<std::int32_t, Kind> paramKey(const std::string &key, const std::string &path,
                                       const std::vector<AliasTable> &tables, std::int32_t type) {
  // Searches the tables in order and returns the first alias that fits, looking only at tables for
  // this type or for type 0. The pointer leads into `tables`.
  auto known = [&](auto match) -> const Alias * {
    for (const AliasTable &t : tables)
      if (t.type == 0 || t.type == type)
        for (const Alias &a : t.aliases)
          if (match(a))
            return &a;
    return nullptr;
  };
  // Eleven characters is the length of "-2147483648", so the limit admits that id and keeps
  // std::stoll from overflowing. A lone "-" has no digits and would make it throw. A longer run of
  // digits is looked up as a name instead.
  const bool numeric = !key.empty() && key.size() <= 11 &&
                       std::all_of(key.begin() + (key[0] == '-' ? 1 : 0), key.end(),
                                   [](char c) { return c >= '0' && c <= '9'; }) &&
                       key != "-";
  if (numeric) {
    const long long id = std::stoll(key);
    if (id < std::numeric_limits<std::int32_t>::min() ||
        id > std::numeric_limits<std::int32_t>::max())
      throw Fail{path, "parameter id " + key + " is out of range"};
    // An id missing from the tables is still accepted, with Kind::Any.
    const Alias *a = known([&](const Alias &x) { return x.id == id; });
    return {static_cast<std::int32_t>(id), a ? a->kind : Kind::Any};
  }
  if (const Alias *a = known([&](const Alias &x) { return key == x.name; }))
    return {a->id, a->kind};
  // The list offers just the names that would have been accepted for this type.
  std::string list;
  for (const AliasTable &t : tables)
    if (t.type == 0 || t.type == type)
      for (const Alias &a : t.aliases)
        list += (list.empty() ? "" : ", ") + std::string(a.name);
  throw Fail{path, "unknown parameter name " + inQuotes(key) + " (use a numeric id" +
                       (list.empty() ? std::string() : " or one of: " + list) + ")"};
}

std::string placed(const std::string &source, const std::string &path, const std::string &message) {
  return source + ": " + (path.empty() ? std::string("/") : path) + ": " + message;
}

} // namespace memhost::jsonload
