// Names for the cases of parameterized tests.
#pragma once

#include <cctype>
#include <string>

namespace testsupport {

// A case's description as a test name: every character but letters and
// digits becomes '_'.
inline std::string caseName(std::string text) {
  for (char &ch : text)
    if (!std::isalnum(static_cast<unsigned char>(ch)))
      ch = '_';
  return text;
}

} // namespace testsupport
