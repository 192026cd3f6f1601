// Finding the installed renderer and starting it.
//
// The renderer's releases live in fixed application folders, one per major
// version, in a regular and a "floating" variant:
//   /Applications/Trevask<v>.app/Contents/MacOS/
//   /Applications/Trevask<v>_floating.app/Contents/MacOS/
// and keep their support files (the live-link log among them) in
//   /Library/Application Support/Trevask<v>/
// Every one of these paths is looked up below one file-system root: the
// exporter sets it from the host's answer (Host::installRoot, "/" in the host
// application) with setInstallRoot before each live link, so that a whole
// installation tree can live in any folder.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace kel {

// The file-system root below which the installation paths are looked up.
// "" and "/" both mean the real root. A trailing slash is ignored.
void setInstallRoot(const std::string &root);
// The root as set, without a trailing slash ("" for the real root).
const std::string &installRoot();
// An absolute installation path ("/Applications/...") below the root.
std::string underInstallRoot(const std::string &absolutePath);

// The folder that holds the plugin library; the live library loader tries it
// after the installation folder. Given the path of an existing file (the
// library itself), the file's folder is taken. Empty until set: then there is
// no second place.
void setPluginFolder(const std::string &path);
const std::string &pluginFolder();

// The installation folder of a major version, ending in a slash, below the root.
std::string installFolder(int version, bool floating);
// The support folder of a major version, ending in a slash, below the root
// (the version may be -1 when nothing is installed).
std::string supportFolder(int version);
// The executable's file name inside the installation folder of a version.
std::string executableName(int version, bool floating);

// Live-library folder search: the regular folders from maxVersion down to
// minVersion, then the floating folders from 20 down to 5, a floating one
// replacing the regular one only with a higher version. Returns the folder
// (ending in a slash) or "" and sets foundVersion to the version taken; the
// caller sets foundVersion to -1 beforehand.
std::string findLiveLibraryFolder(int minVersion, int maxVersion, int &foundVersion);

// The version whose support folder receives the log: the highest regular
// installation of versions 20 down to 5, else the highest floating one, else -1.
int findLogFolderVersion();

// The renderer executable of the highest version in minVersion..maxVersion
// whose regular (else floating) folder exists; "" when there is none.
std::string findExecutable(int minVersion, int maxVersion);

// The environment variables removed from the renderer's environment.
const std::vector<std::string> &launchFilteredVariables();

// Starts the installed renderer of the highest version in the range as a new
// process, with no arguments and the filtered environment. Fails when no
// executable is found, when a process cannot be made or when the executable
// cannot be run. The renderer is detached: it never becomes a zombie of the
// host, and the host never waits for it to end.
bool launchTrevask(int minVersion, int maxVersion);

// The process environment without the entries of the given variables, without
// duplicates and in byte order, as an execve environment array.
class FilterEnv {
public:
  explicit FilterEnv(const std::vector<std::string> &names);
  // The same, filtering the given null-terminated environment array instead of
  // the process's own.
  FilterEnv(const std::vector<std::string> &names, const char *const *environment);
  virtual ~FilterEnv();
  FilterEnv(const FilterEnv &) = delete;
  FilterEnv &operator=(const FilterEnv &) = delete;

  // Null-terminated; valid until this object is destroyed.
  char *const *envp() const { return array_; }
  const std::set<std::string> &entries() const { return entries_; }

private:
  std::set<std::string> entries_;
  char **array_ = nullptr;
};

} // namespace kel
