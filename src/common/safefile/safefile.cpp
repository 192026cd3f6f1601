/*
 * Output takes one file from open or openIn through write to commit: the bytes go to an unnamed or
 * temporarily named file in the target's folder, and place then gives that file the target's name.
 * Devices, pipes and standard output are written directly instead. A failure records its error and
 * abandons the output. A process-wide registry of device and inode pairs, filled by protectInput
 * and by the commit of a placed file, is asked before a target is replaced. The reading half
 * checks a file by its descriptor, then reads it under a byte limit.
 */
#include "safefile.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

namespace safefile {

namespace {

// Ends a ring of links: after 40 hops followTrustedLinks gives up with ELOOP.
constexpr int kMaxLinkHops = 40;

#ifdef O_PATH
// O_PATH asks for no read permission on the folder; the descriptor only serves as the base of the
// *at calls.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

std::unordered_map<Identity, std::string, IdentityHash> &registry() {
  static std::unordered_map<Identity, std::string, IdentityHash> files;
  return files;
}

// Keeps a name from leaving its folder: "a/b", ".." and the empty name are all refused.
bool oneComponent(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A link in a folder everyone may add to but only owners may remove from
// (sticky and world-writable, as /tmp) is trusted only when this user or the
// folder's owner made it: anyone else may have planted it there.
bool trustedLink(const std::string &link, const struct stat &linkStat) {
  struct stat folder;
  // A folder that cannot be examined makes the link untrusted.
  if (::stat(folderOf(link).c_str(), &folder) != 0)
    return false;
  // Mode 1777 has both bits and counts as shared; 0755 has neither, so the link's owner is then
  // not looked at.
  const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  return !shared || linkStat.st_uid == ::geteuid() || linkStat.st_uid == folder.st_uid;
}

} // namespace

std::string folderOf(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  // Cutting "/a" at position 0 would give an empty path instead of the root.
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// A path ending in a slash gives an empty name, which callers must rule out first.
std::string nameOf(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool followTrustedLinks(std::string &path, int &err, std::string &why) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    // A name that does not exist, or that lstat cannot examine, also ends the walk with true; the
    // caller's next calls on the path meet the error.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return true;
    if (!trustedLink(path, st)) {
      err = EACCES;
      why = "is a symbolic link that another user made in a shared folder";
      return false;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      err = errno;
      return false;
    }
    // readlink writes no terminating zero, so the returned length alone tells where the target
    // ends.
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) {
      err = ENOENT;
      return false;
    }
    // A relative target counts from the link's own folder: "/tmp/a" leading to "b" becomes
    // "/tmp/b". The next hop examines that name in turn.
    path = target.front() == '/' ? target : folderOf(path) + "/" + target;
  }
  err = ELOOP;
  return false;
}

std::string temporaryName(const std::string &name) {
  static std::uint64_t counter = 0;
  static std::uint64_t state =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 40);
  // The names need not be unique: callers create them exclusively and try another when one is
  // taken.
  state = state * 6364136223846793005ULL + 1442695040888963407ULL + ++counter;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%08llx.tmp",
                static_cast<unsigned long long>((state >> 24) & 0xFFFFFFFFULL));
  // At most 1 + 64 + 13 = 78 bytes, below the usual limit of 255 for a name, however long the
  // target's own name is.
  return "." + name.substr(0, 64) + suffix;
}

namespace {

bool cannotAddTo(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

std::string tooLarge(std::uint64_t limit) {
  return "larger than the limit of " + std::to_string(limit) + " bytes";
}

// Checks an opened file for reading: a regular file within the limit, and
// the one looked at before it was opened (when `before` is given).
int checkOpened(int fd, struct stat &st, std::string &reason, std::uint64_t maxBytes,
                const struct stat *before) {
  // The callers pass the result of open straight in, so errno still belongs to it. From here on
  // the descriptor is closed on each refusal, and the caller has nothing to close after -1.
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    reason = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // Another file may have taken the path between the caller's stat and its open; the device and
  // inode show the swap.
  if (!S_ISREG(st.st_mode) ||
      (before && (st.st_dev != before->st_dev || st.st_ino != before->st_ino))) {
    reason = S_ISDIR(st.st_mode) ? "is a folder" : "not a regular file";
    ::close(fd);
    return -1;
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    reason = tooLarge(maxBytes);
    ::close(fd);
    return -1;
  }
  // Regular files never block; later reads need no special care.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0)
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

} // namespace

Identity identityOf(const struct stat &st) {
  return Identity{st.st_dev, st.st_ino};
}

bool protectInput(const std::string &path, const std::string &what) {
  struct stat st;
  // stat follows links, so the file itself is marked and is recognised later under another path or
  // hard link.
  if (path.empty() || path == "-" || ::stat(path.c_str(), &st) != 0)
    return false;
  protect(identityOf(st), what);
  return true;
}

void protect(Identity id, const std::string &what) {
  // A file registered twice keeps the later description.
  registry()[id] = what;
}

std::string protectedAs(Identity id) {
  const auto found = registry().find(id);
  return found == registry().end() ? std::string() : found->second;
}

void forget(const std::string &what) {
  // The description is the only key here, so all files registered under the same words are
  // forgotten together.
  std::erase_if(registry(), [&](const auto &entry) { return entry.second == what; });
}

void clearRegistry() {
  registry().clear();
}

// --- Output ------------------------------------------------------------------

Output::~Output() {
  abandon();
}

bool Output::fail(int err, const std::string &why) {
  // err holds a copy of errno, which the close and unlink calls in abandon may overwrite. The
  // result is false in every case, so callers can return it directly.
  error_ = err;
  reason_ = why.empty() ? std::strerror(err) : why;
  abandon();
  return false;
}

void Output::closeQuietly() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  // The unlink needs folder_, so abandon closes the folder only after this. An unnamed file needs
  // no unlink: the system frees it with its last descriptor.
  if (!tempName_.empty() && folder_ >= 0)
    ::unlinkat(folder_, tempName_.c_str(), 0);
  tempName_.clear();
}

void Output::abandon() {
  closeQuietly();
  if (folder_ >= 0)
    ::close(folder_);
  folder_ = -1;
  // Makes a later commit fail instead of placing anything.
  done_ = true;
}

bool Output::open(const std::string &path, const WriteOptions &options) {
  // An Output may be opened again: an unfinished earlier file is dropped first, then the state is
  // reset.
  abandon();
  options_ = options;
  done_ = false;
  error_ = 0;
  reason_.clear();
  direct_ = unnamed_ = hadEarlier_ = false;
  if (path == "-" && options.dashIsStandardOutput) {
    // A copy, so that commit closes it and descriptor 1 stays open; numbering from 3 keeps the
    // copy off the standard streams' numbers.
    fd_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0)
      return fail(errno);
    direct_ = true;
    return true;
  }
  if (path.empty())
    return fail(ENOENT);
  std::string target = path;
  int err = 0;
  std::string why;
  if (!followTrustedLinks(target, err, why))
    return fail(err, why);
  // A trailing slash would leave nameOf with an empty name.
  if (target.back() == '/')
    return fail(EISDIR, "is a folder");

  // A device or pipe the links lead to (a /proc/self/fd link to a pipe names
  // no path) is opened as itself, through the same trusted links.
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // ENOENT is no failure here: a new file, or a trusted link to a name not yet made, goes on to
  // openTarget.
  if (!exists && errno != ENOENT)
    return fail(errno);
  if (exists && S_ISDIR(st.st_mode))
    return fail(EISDIR, "is a folder");
  if (exists && !S_ISREG(st.st_mode)) {
    // The registry is asked before the special option, so a pipe registered as an input is refused
    // even under WriteThrough.
    if (!protectedAs(identityOf(st)).empty())
      return fail(EEXIST, "is " + protectedAs(identityOf(st)));
    if (options.special == WriteOptions::Special::Refuse)
      return fail(EINVAL, "not a regular file");
    // Without O_CREAT, a device or pipe that has vanished is not replaced by a new regular file.
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0)
      return fail(errno);
    struct stat opened;
    // What was opened must be what stat saw; a regular file swapped in would otherwise be
    // overwritten in place.
    if (::fstat(fd_, &opened) != 0 || S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode) ||
        opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
      return fail(EAGAIN, "changed while it was opened");
    direct_ = true;
    return true;
  }

  // The temporary file and the rename both go through this descriptor, so they stay in one folder
  // even if the path comes to lead elsewhere.
  folder_ = ::open(folderOf(target).c_str(), kFolderFlags);
  if (folder_ < 0)
    return fail(errno);
  return openTarget(folder_, nameOf(target));
}

bool Output::openIn(int folder, const std::string &name, const WriteOptions &options) {
  abandon();
  options_ = options;
  done_ = false;
  error_ = 0;
  reason_.clear();
  direct_ = unnamed_ = hadEarlier_ = false;
  if (!oneComponent(name))
    return fail(EINVAL, "not a name inside its folder");
  // abandon closes folder_, so it must be a copy; the caller's descriptor stays open and stays the
  // caller's.
  folder_ = ::fcntl(folder, F_DUPFD_CLOEXEC, 3);
  if (folder_ < 0)
    return fail(errno);
  return openTarget(folder_, name);
}

bool Output::openTarget(int folder, const std::string &name) {
  name_ = name;
  const bool keep = options_.existing == WriteOptions::Existing::Keep;
  struct stat st;
  // Not following links lets a link show as itself, to be refused below rather than written
  // through.
  bool exists = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT)
    return fail(errno);
  if (exists) {
    if (keep)
      return fail(EEXIST, "the name is taken");
    const std::string as = protectedAs(identityOf(st));
    if (!as.empty())
      return fail(EEXIST, "is " + as);
    if (S_ISLNK(st.st_mode))
      return fail(ELOOP, "is a symbolic link");
    if (S_ISDIR(st.st_mode))
      return fail(EISDIR, "is a folder");
    if (!S_ISREG(st.st_mode)) {
      if (options_.special == WriteOptions::Special::Refuse)
        return fail(EINVAL, "not a regular file");
      fd_ = ::openat(folder, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
      if (fd_ < 0)
        return fail(errno);
      direct_ = true;
      return true;
    }
    // The earlier file must be writable, as it would be for writing in place.
    const int probe =
        ::openat(folder, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    // A rename asks permission of the folder, not of the file: without this probe a file of mode
    // 0444 could be replaced by its ordinary owner.
    if (probe < 0)
      return fail(errno);
    ::close(probe);
    hadEarlier_ = true;
  }

  int err = 0;
#ifdef O_TMPFILE
  // place names the unnamed file through /proc/self/fd, so without that folder a named temporary
  // file is used from the start.
  if (::access("/proc/self/fd", X_OK) == 0) {
    fd_ = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, options_.mode);
    if (fd_ >= 0)
      unnamed_ = true;
    else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      err = errno; // the folder itself refuses: no named file would do better
  }
#endif
  // Runs only when no unnamed file was made and the folder did not refuse. O_EXCL never opens an
  // existing file; only a taken name is tried again, and another error ends the loop.
  for (int attempt = 0; fd_ < 0 && err == 0 && attempt < 100; ++attempt) {
    const std::string candidate = temporaryName(name);
    fd_ = ::openat(folder, candidate.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, options_.mode);
    if (fd_ >= 0)
      tempName_ = candidate;
    else if (errno != EEXIST)
      err = errno;
  }
  if (fd_ < 0) {
    // No error noted means that all 100 names were taken.
    if (err == 0)
      err = EEXIST;
    // The probe found the earlier file writable, so the bare system text would not tell that the
    // folder is what refuses.
    if (hadEarlier_ && cannotAddTo(err))
      return fail(err,
                  std::string(std::strerror(err)) +
                      ": its folder does not allow the temporary file in which the file is "
                      "completed before it replaces the earlier file, which was left as it is");
    return fail(err);
  }
  // The umask does not apply to fchmod: an earlier file of mode 0664 gets 0664 again under umask
  // 022, where openat alone would give 0644.
  if (hadEarlier_) {
    ::fchmod(fd_, st.st_mode & 07777);
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
        // Best effort: only a privileged process may give a file away.
      }
    }
  }
  return true;
}

bool Output::write(const void *data, std::size_t size) {
  // After a failure the first error is kept; an Output never opened, or already committed, gets
  // EBADF.
  if (fd_ < 0)
    return error_ == 0 ? fail(EBADF) : false;
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    // The system may take fewer bytes than asked; the loop goes on with the rest.
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(errno);
    }
    // No progress without an error would repeat forever, so it counts as a full device.
    if (n == 0)
      return fail(ENOSPC);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool Output::place() {
  const bool keep = options_.existing == WriteOptions::Existing::Keep;
  // What took the target's name since it was opened is checked again: the
  // run's own files are never replaced.
  struct stat now;
  if (::fstatat(folder_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
    const std::string as = protectedAs(identityOf(now));
    if (!as.empty())
      return fail(EEXIST, "is " + as);
    if (keep)
      return fail(EEXIST, "the name is taken");
  }
  if (unnamed_) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    if (keep) {
      // AT_SYMLINK_FOLLOW links the open file behind the /proc entry, not the entry itself. linkat
      // never replaces a name, so a file that appeared since the check above is kept.
      if (::linkat(AT_FDCWD, self, folder_, name_.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return fail(errno, errno == EEXIST ? "the name is taken" : std::string());
      return true;
    }
    // Since linkat cannot replace, the unnamed file first gets a temporary name, which the rename
    // below then moves over the target.
    for (int attempt = 0; attempt < 100 && tempName_.empty(); ++attempt) {
      const std::string candidate = temporaryName(name_);
      if (::linkat(AT_FDCWD, self, folder_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
        tempName_ = candidate;
      else if (errno != EEXIST)
        return fail(errno);
    }
    if (tempName_.empty())
      return fail(EEXIST);
  }
  if (keep) {
    // A rename would replace a file that has just appeared; a second link fails with EEXIST
    // instead, and the temporary name is removed after success.
    if (::linkat(folder_, tempName_.c_str(), folder_, name_.c_str(), 0) != 0)
      return fail(errno, errno == EEXIST ? "the name is taken" : std::string());
    ::unlinkat(folder_, tempName_.c_str(), 0);
    tempName_.clear();
    return true;
  }
  // The rename swaps the name in one step: whoever opens it finds the earlier file or the complete
  // new one.
  if (::renameat(folder_, tempName_.c_str(), folder_, name_.c_str()) != 0)
    return fail(errno);
  // The name is gone from the folder; cleared, so that closeQuietly does not try to unlink it.
  tempName_.clear();
  return true;
}

bool Output::commit() {
  if (done_ || fd_ < 0)
    return error_ == 0 ? fail(EBADF) : false;
  if (direct_) {
    const int fd = fd_;
    // Cleared before the close, so that abandon inside fail does not close the same number twice,
    // which could hit a descriptor opened since.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR)
      return fail(errno);
    abandon();
    return true;
  }
  // Without the sync, a crash after the rename could leave the name on a file whose bytes never
  // reached the disk. EINVAL comes from files that cannot be synced and is let pass.
  if (hadEarlier_ && options_.syncReplacement && ::fsync(fd_) != 0 && errno != EINVAL)
    return fail(errno);
  struct stat st;
  // Taken while the descriptor is open; linking and renaming leave device and inode unchanged, so
  // it still identifies the placed file.
  if (::fstat(fd_, &st) != 0)
    return fail(errno);
  // A named file closes first, so that a failed close keeps the target; an
  // unnamed one needs its descriptor for its name.
  if (!unnamed_) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR)
      return fail(errno);
  }
  if (!place())
    return false;
  written_ = identityOf(st);
  // From now on a later output of this run that leads to the same file is refused.
  protect(written_, options_.role);
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  // Closes the folder and marks the output done; tempName_ is empty by now, so nothing is removed.
  abandon();
  error_ = 0;
  return true;
}

bool writeFile(const std::string &path, std::string_view bytes, std::string &reason,
               const WriteOptions &options) {
  Output out;
  // The chain stops at the first step that fails, which has already cleaned up and left its
  // reason.
  if (out.open(path, options) && out.write(bytes) && out.commit())
    return true;
  reason = out.reason();
  return false;
}

bool writeFileIn(int folder, const std::string &name, std::string_view bytes, std::string &reason,
                 const WriteOptions &options) {
  Output out;
  if (out.openIn(folder, name, options) && out.write(bytes) && out.commit())
    return true;
  reason = out.reason();
  return false;
}

// --- Folders -----------------------------------------------------------------

int openFolder(const std::string &path, bool create, mode_t mode, bool *made) {
  if (made)
    *made = false;
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::string folder = path;
  // With its slash, lstat on "link/" would see the folder behind the link and miss the check
  // below, and folderOf("a/b/") would give "a/b" instead of "a".
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !trustedLink(folder, st)) {
    errno = EACCES;
    return -1;
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT || !create)
    return fd;
  const std::string parent = folderOf(folder);
  // Works from the top down: "a/b/c" makes "a", then "a/b", then the folder itself. The root and
  // the current folder end the recursion.
  if (parent != folder && parent != "." && parent != "/") {
    const int up = openFolder(parent, true, mode, nullptr);
    if (up < 0)
      return -1;
    ::close(up);
  }
  if (::mkdir(folder.c_str(), mode) == 0) {
    // EEXIST means that someone else made it meanwhile; it is used all the same, but made stays
    // false.
    if (made)
      *made = true;
  } else if (errno != EEXIST) {
    return -1;
  }
  // O_NOFOLLOW refuses a link put in the new folder's place since the mkdir.
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

int openPrivateFolder(const std::string &path, std::string &reason) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    reason = std::strerror(errno);
    return -1;
  }
  // The owner and mode are read from this descriptor, so they belong to the very folder that is
  // returned.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    reason = errno == ENOTDIR || errno == ELOOP ? "is not a folder of its own (a link or a file)"
                                                : std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    reason = std::strerror(errno);
  } else if (st.st_uid != ::geteuid()) {
    reason = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  } else if (st.st_mode & 077) {
    // The mask 077 keeps the group's and others' bits: 0750 leaves 050 and is refused, 0700 leaves
    // 0 and passes.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    reason = std::string("is open to other users (mode ") + mode + ")";
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

// rmdir itself refuses a folder with entries, so no check comes first, and a failure is ignored.
void removeIfEmpty(const std::string &path) {
  ::rmdir(path.c_str());
}

// --- Reading -----------------------------------------------------------------

int openForReading(const std::string &path, struct stat &st, std::string &reason,
                   std::uint64_t maxBytes) {
  struct stat before;
  if (::stat(path.c_str(), &before) != 0) {
    reason = std::strerror(errno);
    return -1;
  }
  if (S_ISDIR(before.st_mode)) {
    reason = "is a folder";
    return -1;
  }
  // Refused before the open, since opening a device can itself have effects.
  if (!S_ISREG(before.st_mode)) {
    reason = "not a regular file";
    return -1;
  }
  if (static_cast<std::uint64_t>(before.st_size) > maxBytes) {
    reason = tooLarge(maxBytes);
    return -1;
  }
  // O_NONBLOCK matters if a pipe takes the path after the stat: the open returns at once and
  // checkOpened refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  return checkOpened(fd, st, reason, maxBytes, &before);
}

int openForReadingIn(int folder, const std::string &name, struct stat &st, std::string &reason,
                     std::uint64_t maxBytes) {
  if (!oneComponent(name)) {
    reason = "not a name inside its folder";
    return -1;
  }
  const int fd =
      ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  // No stat came before, so there is nothing to compare with; the type and size are still checked.
  return checkOpened(fd, st, reason, maxBytes, nullptr);
}

bool readAll(int fd, std::string &bytes, std::string &reason, std::uint64_t maxBytes,
             std::uint64_t sizeHint) {
  bytes.clear();
  // The hint only saves reallocations; a wrong one changes nothing in the result.
  if (sizeHint > 0 && sizeHint <= maxBytes)
    bytes.reserve(static_cast<std::size_t>(sizeHint));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      reason = std::strerror(errno);
      return false;
    }
    if (n == 0)
      return true;
    // Tested before the append, so bytes never grows past the limit: with 100000 allowed, 65536
    // held and 40000 just read, 105536 is refused and the 65536 stay in bytes.
    if (bytes.size() + static_cast<std::uint64_t>(n) > maxBytes) {
      reason = tooLarge(maxBytes);
      return false;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

bool readFile(const std::string &path, std::string &bytes, std::string &reason,
              std::uint64_t maxBytes, Identity *identity) {
  struct stat st;
  const int fd = openForReading(path, st, reason, maxBytes);
  if (fd < 0)
    return false;
  const bool ok = readAll(fd, bytes, reason, maxBytes, static_cast<std::uint64_t>(st.st_size));
  ::close(fd);
  // Set only after a full read, and from the fstat of the descriptor that was read.
  if (ok && identity)
    *identity = identityOf(st);
  return ok;
}

} // namespace safefile
