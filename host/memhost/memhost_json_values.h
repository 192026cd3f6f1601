// Reading the values of a JSON document as the in-memory host's types, and
// refusing a value with the place where it is (a JSON pointer) and what is
// wrong with it. Shared by the parser and the document building.
#pragma once

#include "memhost.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace memhost::jsonload {

using json = nlohmann::json;

// A refusal: where and why.
struct Fail {
  std::string path;
  std::string message;
};

constexpr const char *kNoMemory = "not enough memory to load the document";

// "source: /json/pointer: message" (the root named "/").
std::string placed(const std::string &source, const std::string &path, const std::string &message);

// JSON pointers: a key escaped as a token, and a path extended by a key or
// an index.
std::string escapeKey(const std::string &key);
std::string at(const std::string &path, const std::string &key);
std::string at(const std::string &path, std::size_t index);
std::string inQuotes(const std::string &s);

// "an integer", "an array", ... for messages.
const char *typeName(const json &j);
// Refuses `j` for not being `what`.
[[noreturn]] void expected(const json &j, const std::string &path, const std::string &what);

void requireObject(const json &j, const std::string &path);
void requireArray(const json &j, const std::string &path);
// Refuses every key of `j` that is not in `allowed` (at most 64); returns
// which of them `j` has, bit i for allowed[i].
std::uint64_t allowKeys(const json &j, const std::string &path,
                        std::initializer_list<const char *> allowed);
// A finite number.
double number(const json &j, const std::string &path);
std::int64_t integer(const json &j, const std::string &path, std::int64_t lo, std::int64_t hi);
std::int32_t int32(const json &j, const std::string &path);
std::string text(const json &j, const std::string &path);
bool boolean(const json &j, const std::string &path);
Vector vector3(const json &j, const std::string &path);
// [u, v] or [u, v, w].
Vector uvw(const json &j, const std::string &path);
// 12 numbers (offset, X, Y, Z axes) or {"offset", "x", "y", "z"}.
Matrix matrix(const json &j, const std::string &path);
// Seconds, or [numerator, denominator].
Time timeValue(const json &j, const std::string &path);

struct Named {
  const char *name;
  std::int32_t id;
};

// A number, or one of the names.
std::int32_t namedInt(const json &j, const std::string &path, std::initializer_list<Named> names,
                      const char *what);

enum class Kind { Any, Int, Float, Vector, String, Filename, Link, Gradient };

struct Alias {
  const char *name;
  std::int32_t id;
  Kind kind;
};

// Parameter names by node kind; `type` 0 applies to every node of the kind.
struct AliasTable {
  std::int32_t type;
  std::vector<Alias> aliases;
};

// The id and kind of a parameter key: a decimal id or a name of the tables.
std::pair<std::int32_t, Kind> paramKey(const std::string &key, const std::string &path,
                                       const std::vector<AliasTable> &tables, std::int32_t type);

} // namespace memhost::jsonload
