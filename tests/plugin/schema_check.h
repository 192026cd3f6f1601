// A small JSON Schema check, enough for the schema of the host program's
// report: $ref into $defs, type (one or a list), enum, required,
// properties, additionalProperties (false or a schema), items, minItems,
// maxItems, minimum, oneOf and pattern. Returns the first problem found, as
// a JSON pointer and what is wrong; empty when the value fits.
#pragma once

#include <nlohmann/json.hpp>

#include <regex>
#include <string>

namespace plugintest {

// Walks a schema and a value side by side and stops at the first mismatch. The public check starts
// at the root schema, and the private one calls itself for oneOf options, object members and array
// items, adding a key or index to the path as it goes down. An empty string means success at each
// level, so a caller passes on the first non-empty result. Keywords that the code does not look
// for have no effect.
class SchemaCheck {
public:
  explicit SchemaCheck(nlohmann::json schema) : root_(std::move(schema)) {}

  std::string check(const nlohmann::json &value) const { return check(root_, value, ""); }

private:
  static bool hasType(const nlohmann::json &value, const std::string &type) {
    if (type == "object")
      return value.is_object();
    if (type == "array")
      return value.is_array();
    if (type == "string")
      return value.is_string();
    // A number parsed from 1.0 is stored as floating point, so it fits "number" but not "integer".
    if (type == "integer")
      return value.is_number_integer();
    if (type == "number")
      return value.is_number();
    if (type == "boolean")
      return value.is_boolean();
    if (type == "null")
      return value.is_null();
    // A type name not listed above fits no value, so a misspelt one in the schema shows up as a
    // type problem.
    return false;
  }

  // The target takes the place of the given schema, so keywords written beside $ref are not looked
  // at. The result refers into the argument or root_ and is not a copy.
  const nlohmann::json &resolve(const nlohmann::json &schema) const {
    if (!schema.contains("$ref"))
      return schema;
    const std::string ref = schema["$ref"];
    // Dropping the leading # turns "#/$defs/mesh" into the JSON pointer "/$defs/mesh". at() throws
    // when nothing is there, so a dangling reference is an exception and not a returned problem.
    return root_.at(nlohmann::json::json_pointer(ref.substr(1)));
  }

  std::string check(const nlohmann::json &given, const nlohmann::json &value,
                    const std::string &at) const {
    const nlohmann::json &schema = resolve(given);
    // The root has the empty path, shown as "/" in messages; `at` itself stays empty so that a
    // child becomes "/key" and not "//key".
    const std::string where = at.empty() ? std::string("/") : at;
    if (schema.contains("oneOf")) {
      int fits = 0;
      // Each option is tried on the same value and an empty result adds 1. The options' own
      // messages are dropped; only the count is reported, so both 0 and 2 are failures.
      for (const nlohmann::json &option : schema["oneOf"])
        fits += check(option, value, at).empty();
      if (fits != 1)
        return where + ": fits " + std::to_string(fits) + " of the oneOf schemas";
    }
    if (schema.contains("type")) {
      const nlohmann::json &type = schema["type"];
      bool ok = false;
      if (type.is_string())
        ok = hasType(value, type);
      else
        for (const nlohmann::json &t : type)
          ok = ok || hasType(value, t);
      if (!ok)
        return where + ": " + value.dump() + " is not of type " + type.dump();
    }
    if (schema.contains("enum")) {
      bool ok = false;
      for (const nlohmann::json &e : schema["enum"])
        ok = ok || e == value;
      if (!ok)
        return where + ": " + value.dump() + " is not one of " + schema["enum"].dump();
    }
    // The bound itself is allowed, and a value that is not a number passes here, since refusing it
    // is left to "type".
    if (schema.contains("minimum") && value.is_number() &&
        value.get<double>() < schema["minimum"].get<double>())
      return where + ": " + value.dump() + " is below the minimum";
    // The search accepts a match anywhere in the string; a pattern must carry ^ and $ to cover the
    // whole of it.
    if (schema.contains("pattern") && value.is_string() &&
        !std::regex_search(value.get<std::string>(),
                           std::regex(schema["pattern"].get<std::string>())))
      return where + ": " + value.dump() + " does not match " + schema["pattern"].dump();
    if (value.is_object()) {
      if (schema.contains("required"))
        for (const nlohmann::json &key : schema["required"])
          if (!value.contains(key.get<std::string>()))
            return where + ": the key " + key.dump() + " is missing";
      for (const auto &[key, item] : value.items()) {
        const std::string path = at + "/" + key;
        // A key listed under "properties" is checked by that schema alone; additionalProperties
        // sees only the remaining keys. Without either, a key is accepted.
        if (schema.contains("properties") && schema["properties"].contains(key)) {
          if (std::string problem = check(schema["properties"][key], item, path); !problem.empty())
            return problem;
        } else if (schema.contains("additionalProperties")) {
          const nlohmann::json &extra = schema["additionalProperties"];
          if (extra.is_boolean() && !extra.get<bool>())
            return path + ": a key the schema does not know";
          if (extra.is_object())
            if (std::string problem = check(extra, item, path); !problem.empty())
              return problem;
        }
      }
    }
    if (value.is_array()) {
      if (schema.contains("minItems") && value.size() < schema["minItems"].get<std::size_t>())
        return where + ": fewer items than " + schema["minItems"].dump();
      if (schema.contains("maxItems") && value.size() > schema["maxItems"].get<std::size_t>())
        return where + ": more items than " + schema["maxItems"].dump();
      if (schema.contains("items"))
        for (std::size_t i = 0; i < value.size(); ++i)
          if (std::string problem = check(schema["items"], value[i], at + "/" + std::to_string(i));
              !problem.empty())
            return problem;
    }
    return {};
  }

  // Held by value, because $ref pointers are looked up from this root however deep the check has
  // gone.
  nlohmann::json root_;
};

} // namespace plugintest
