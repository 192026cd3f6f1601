/*
 * Finds the known option closest to a mistyped one and words it as a hint to append to an error
 * message. The known names can be picked out of a usage text; they are views into it, so that text
 * must outlive them. The search compares by edit distance, leading dashes aside, and falls back to
 * an unambiguous beginning only when no name is close enough.
 */
#include "suggest.h"

#include <algorithm>

namespace cli {

namespace {

// Edits from a to b: insertions, deletions, substitutions and swaps of two
// neighbouring letters (each letter in at most one swap).
std::size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] holds the edits that turn the first i letters of a into the first j of b; column 0 is
  // all deletions, row 0 all insertions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The name without its leading dashes.
std::string_view core(std::string_view name) {
  while (!name.empty() && name.front() == '-')
    name.remove_prefix(1);
  return name;
}

} // namespace

std::string nearest(std::string_view given, const std::vector<std::string_view> &known) {
  const std::string_view word = core(given);
  // The limit bounds the table that editDistance builds for each known name.
  if (word.empty() || word.size() > 64)
    return {};
  std::string_view best;
  std::size_t bestDistance = 0;
  for (std::string_view name : known) {
    const std::string_view other = core(name);
    // One edit in every three letters, at most three.
    const std::size_t allowed = std::clamp<std::size_t>(other.size() / 3, 1, 3);
    const std::size_t distance = editDistance(word, other);
    // A four-letter name allows one edit, enough for "siez" to reach "size" by a swap. On a tie
    // the earlier name stays.
    if (distance <= allowed && (best.empty() || distance < bestDistance)) {
      best = name;
      bestDistance = distance;
    }
  }
  if (!best.empty())
    return std::string(best);
  // A beginning of one name only ("--out" for "--output").
  std::string_view only;
  if (word.size() >= 2)
    for (std::string_view name : known)
      if (core(name).starts_with(word)) {
        // A second match makes the beginning ambiguous, so nothing is suggested; a name listed
        // twice counts as two.
        if (!only.empty())
          return {};
        only = name;
      }
  return std::string(only);
}

std::vector<std::string_view> optionsIn(std::string_view usage) {
  std::vector<std::string_view> names;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (std::size_t at = usage.find("--"); at != std::string_view::npos;
       at = usage.find("--", at + 2)) {
    // Dashes inside or after a word do not start an option.
    if (at > 0 && (letter(usage[at - 1]) || usage[at - 1] == '-'))
      continue;
    std::size_t end = at + 2;
    while (end < usage.size() && (letter(usage[end]) || usage[end] == '-'))
      ++end;
    const std::string_view name = usage.substr(at, end - at);
    // A bare "--" is dropped.
    if (name.size() > 2 && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  return names;
}

std::string didYouMean(std::string_view given, const std::vector<std::string_view> &known) {
  const std::string name = nearest(given, known);
  return name.empty() ? std::string() : "; did you mean " + name + "?";
}

} // namespace cli
