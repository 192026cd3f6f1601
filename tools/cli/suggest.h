// The nearest known name to a misspelt one, for the command lines of our
// programs: "unknown option --outptu; did you mean --output?".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The known name nearest to `given`: the one fewest edits away (a letter
// added, dropped, changed, or two neighbours swapped), when that is close
// for the name's length, or else the only known name that `given` begins.
// Empty when none is near. Ties go to the first in `known`.
std::string nearest(std::string_view given, const std::vector<std::string_view> &known);

// The long options a usage text names ("--limit", "--ascii", ...), each once,
// in the order met; they point into `usage`.
std::vector<std::string_view> optionsIn(std::string_view usage);

// "; did you mean --output?", or "" when no known name is near.
std::string didYouMean(std::string_view given, const std::vector<std::string_view> &known);

} // namespace cli
