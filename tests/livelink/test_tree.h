// A renderer installation tree in a temporary folder, made the install root
// for the life of the object.
#pragma once

#include "Log.h"
#include "files.h"
#include "trevask_install.h"
#include "trevasklive_loader.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace testtree {

namespace fs = std::filesystem;

using testsupport::readFile;

// Creates the parent folders first, so a path may name folders that do not exist yet. An existing
// file is replaced whole.
inline void writeFile(const std::string &path, const std::string &text, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner scope closes the stream, so the whole text is on disk before the mode changes and
    // before a caller reads or runs the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (executable)
    ::chmod(path.c_str(), 0755);
}

// getline drops the line ends, and a final newline adds no empty entry: "a\n\nb\n" gives "a", ""
// and "b", and an empty text gives an empty list.
inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    result.push_back(line);
  return result;
}

class TempTree {
public:
  TempTree() {
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the X characters in place, so the pattern must be a writable string.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trevask-tree-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    kel::setInstallRoot(root_);
    kel::setPluginFolder("");
    kel::Output2FILE::close();
  }
  ~TempTree() {
    // The live link and the log are closed while the root still names this tree; the folder goes
    // last.
    kel_release_live();
    kel::Output2FILE::close();
    kel::setInstallRoot("/");
    kel::setPluginFolder("");
    // With an error code remove_all does not throw, which would end the program in a destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // A copy would remove the same folder a second time.
  TempTree(const TempTree &) = delete;
  TempTree &operator=(const TempTree &) = delete;

  const std::string &root() const { return root_; }

  // The installation folder of a version, made; ends in a slash.
  std::string install(int version, bool floating = false) const {
    const std::string folder = kel::installFolder(version, floating);
    fs::create_directories(folder);
    return folder;
  }
  std::string support(int version) const {
    const std::string folder = kel::supportFolder(version);
    fs::create_directories(folder);
    return folder;
  }
  std::string logText() const { return readFile(kel::Output2FILE::path()); }

private:
  std::string root_;
};

} // namespace testtree
