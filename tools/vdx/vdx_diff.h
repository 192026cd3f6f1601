// vdx diff: what changed between two scene files, by structure.
//
// Blocks are matched by their path of names (group "tree" / group "Cube" /
// object "Cube"); a block that vanished and one that appeared are paired as
// moved (same kind and name, another parent) or renamed (same kind and the
// same content apart from names). What a block holds is compared attribute
// by attribute, numeric arrays by their count, bounds and digest, taken
// while the file is read, so that no array is held twice.
//
// Memory: each file is read without the tree (read and a Visitor), keeping
// per block a small record (its place in the file, digests, its numeric
// arrays' summaries); blocks whose records differ are read a second time
// from their own bytes for the attribute-by-attribute account.
#pragma once

#include "vdx_reader.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::vdx {

struct DiffOptions {
  // Two numbers are equal when they differ by at most `absolute`, or by at
  // most `relative` times the larger of their magnitudes.
  double absolute = 0;
  double relative = 0;
  // Attribute names (as written, without quotes) and statement keywords
  // ("#print", "transform", "flags", "//" for comments, ...) left out of the
  // comparison. "NAME:folder" compares only the last part of NAME's path
  // value (the file name), so that a moved texture folder does not count.
  std::vector<std::string> ignore;
};

// One difference. `change` is "added", "removed", "moved", "renamed" or
// "changed"; `path` is the block's path of names in the second file (the
// first for removed blocks); `item` names what changed inside the block
// ("transform", material "Red" / surface "kel_diffuse" / "diffuse", ...),
// empty for the block as a whole; `a` and `b` say it in the two files.
struct Finding {
  std::string change;
  std::string kind; // "group", "object", "camera", "header", ...
  std::string path;
  std::string item;
  std::string a;
  std::string b;
  std::vector<double> aNumbers; // the numbers behind a and b, where there are any
  std::vector<double> bNumbers;
  std::string note;     // for arrays: how many elements differ, and where first
  std::string category; // what --stat counts it as: group, object, mesh, material, ...
};

struct DiffResult {
  // Set when one of the inputs could not be read: which (0 or 1) and where.
  std::optional<std::size_t> failedInput;
  ParseError error;
  std::vector<Finding> findings;
  bool same() const { return !failedInput && findings.empty(); }
};

// Compares the scenes held by two byte ranges.
DiffResult diffScenes(std::string_view a, std::string_view b, const DiffOptions &options = {});

// The three reports of a result (labels: the files' names).
void printUnified(std::ostream &out, const DiffResult &result, const std::string &labelA,
                  const std::string &labelB);
void printJson(std::ostream &out, const DiffResult &result, const std::string &labelA,
               const std::string &labelB);
void printStat(std::ostream &out, const DiffResult &result, const std::string &labelA,
               const std::string &labelB);

// The line number (from 1) of a byte offset.
std::size_t lineOf(std::string_view bytes, std::size_t offset);

// vdx diff [options] A B (arguments after "diff"). Exit status as diff(1):
// 0 the same, 1 different, 2 trouble (usage, a file that cannot be read).
int runDiff(const std::vector<std::string> &args, std::istream &in, std::ostream &out,
            std::ostream &err);

} // namespace kel::vdx
