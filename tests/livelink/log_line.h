// Splits a line of the live-link log into its parts, checking its form:
// "<file>:<line> - <hh:mm:ss.mmm> <LEVEL>:  <message>".
#pragma once

#include <cctype>
#include <optional>
#include <string>

namespace testtree {

struct LogLine {
  std::string file;
  int line = 0;
  std::string time;
  std::string level;
  std::string message;
};

// Gives nothing as soon as one part departs from the form. The first colon ends the file name, so
// a name containing a colon is not supported.
inline std::optional<LogLine> parseLogLine(const std::string &text) {
  LogLine result;
  const auto colon = text.find(':');
  const auto dash = text.find(" - ");
  if (colon == std::string::npos || dash == std::string::npos || dash <= colon + 1)
    return std::nullopt;
  result.file = text.substr(0, colon);
  const std::string number = text.substr(colon + 1, dash - colon - 1);
  for (const char c : number)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return std::nullopt;
  result.line = std::stoi(number);
  result.time = text.substr(dash + 3, 12);
  const char *form = "dd:dd:dd.ddd";
  if (result.time.size() != 12)
    return std::nullopt;
  // A d in the form stands for any digit and every other character for itself. Only the shape is
  // checked, so 99:99:99.999 passes.
  for (int i = 0; i < 12; ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(result.time[i])) != 0;
    if (form[i] == 'd' ? !digit : result.time[i] != form[i])
      return std::nullopt;
  }
  const auto levelStart = dash + 3 + 12;
  if (text.size() <= levelStart || text[levelStart] != ' ')
    return std::nullopt;
  // The first colon with two spaces ends the level, so the message may contain the same sequence.
  // " WARNING:  first 1" gives the level WARNING and the message "first 1".
  const auto levelEnd = text.find(":  ", levelStart + 1);
  if (levelEnd == std::string::npos)
    return std::nullopt;
  result.level = text.substr(levelStart + 1, levelEnd - levelStart - 1);
  result.message = text.substr(levelEnd + 3);
  return result;
}

} // namespace testtree
