// kel::LightFileFactory: the scene file behind an Export.
//
// A scene never replaces the user's earlier file until it is complete: it is
// written into a temporary file in the target's folder and renamed over the
// target only when every byte was written, synced and closed; an abandoned
// export (discard) removes it and leaves the target alone. Where the system
// offers it (Linux), the temporary file has no name while the scene is
// written (O_TMPFILE): it vanishes with the process however that ends, a
// SIGKILL included, and is given a name only for the rename at the end.
// Elsewhere it is a hidden file beside the target, ".<name>.<8 hex>.tmp".
//
// An earlier file whose folder takes no temporary file (a folder the user may
// not add to, a read-only mount) is refused before anything is written:
// writing it in place would leave a cut scene under the user's name when the
// disk fills or the process is killed, and copying a scene completed
// elsewhere over it has the same window. Nothing changes then, and the reason
// says what to do.
//
// "-" writes straight to standard output, and descriptor 1 is then joined to
// standard error so that nothing else the process prints lands in the scene
// stream. Devices and pipes are written as they are.
#include "LightFileFactory.h"

#include "kelScene_api_file.h"
#include "safefile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {

namespace {

// How much of a scene that replaces an earlier file is written before its
// write-back to the disk is started.
constexpr std::size_t kWriteBackPiece = std::size_t{8} << 20;

[[noreturn]] void failOpen(const std::string &path, int err, const std::string &why = {}) {
  errno = err;
  std::perror("opening file");
  throw FileError("could not open file: \"" + path + "\"" + why, err);
}

using safefile::folderOf;
using safefile::nameOf;

// Writes the next candidate name of a temporary file beside the target into
// name, whose characters keep their place (its capacity was reserved).
void nextTemporaryName(const std::string &target, std::string &name) {
  name.clear(); // appending keeps the reserved characters in place
  name += folderOf(target);
  name += '/';
  name += safefile::temporaryName(nameOf(target));
}

// Calls make with fresh temporary names beside the target until it succeeds,
// or fails (errno) for another reason than the name being taken; on failure
// err holds the reason and name is empty.
template <class Make>
bool withFreshTemporaryName(const std::string &target, std::string &name, int &err, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    nextTemporaryName(target, name);
    if (make(name))
      return true;
    if (errno != EEXIST) {
      err = errno;
      name.clear();
      return false;
    }
  }
  name.clear();
  err = EEXIST;
  return false;
}

bool cannotAddTo(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

} // namespace

LightFileFactory::LightFileFactory(const std::string &path, Temporary temporary) : path_(path) {
  if (path == "-") {
    fd_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0)
      failOpen(path, errno);
    ::dup2(2, 1);
    targetWritten_ = true;
  } else {
    if (path.empty())
      failOpen(path, ENOENT);
    target_ = path;
    // A link the user made is followed to the file it names; one that
    // another user planted in a shared folder is refused.
    int err = 0;
    std::string why;
    if (!safefile::followTrustedLinks(target_, err, why))
      failOpen(path, err, why.empty() ? std::string() : ": " + why);
    if (target_.back() == '/')
      failOpen(path, EISDIR);

    struct stat st;
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
      failOpen(path, errno);
    if (exists && S_ISDIR(st.st_mode))
      failOpen(path, EISDIR);
    hadEarlierFile_ = exists;

    if (exists && !S_ISREG(st.st_mode)) {
      // A device or a pipe cannot be replaced: it gets the bytes as they come.
      fd_ = ::open(target_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd_ < 0)
        failOpen(path, errno);
      targetWritten_ = true;
    } else {
      if (exists) {
        // The earlier file must be writable, as it would be for writing in place.
        int probe = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (probe < 0)
          failOpen(path, errno);
        ::close(probe);
      }
      // The name's characters must not move once a signal handler may read
      // them (temporaryPath).
      tempPath_.reserve(target_.size() + 96);
#ifdef O_TMPFILE
      if (temporary == Temporary::Unnamed && ::access("/proc/self/fd", X_OK) == 0) {
        // The umask applies to it as it would to the target itself.
        fd_ = ::open(folderOf(target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ >= 0)
          unnamed_ = true;
        else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
          err = errno; // the folder itself refuses: no named file would do better
      }
#else
      (void)temporary;
#endif
      if (fd_ < 0 && err == 0)
        createNamedTemporary(err);
      if (fd_ < 0) {
        if (exists && cannotAddTo(err))
          failOpen(path, err,
                   ": its folder does not allow the temporary file in which the scene is "
                   "completed before it replaces the earlier file, which was left as it is; "
                   "export to another folder, or make this one writable");
        failOpen(path, err);
      }
      if (exists) {
        ::fchmod(fd_, st.st_mode & 07777);
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
          if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
            // Best effort: only a privileged process may give a file away.
          }
        }
      }
    }
  }

  try {
    writer_ = new kelScene_api_file(fd_, true);
    // The scene that replaces an earlier file is synced before the rename;
    // its write-back starts as it is written, beside the translation.
    if (hadEarlierFile_ && !targetWritten_)
      writer_->startWriteBackEvery(kWriteBackPiece);
    // A temporary file is complete only at its rename, so nothing reads it
    // before; standard output, a pipe or a device may be read as it comes.
    writer_->flushAtTopLevelBlocks(targetWritten_);
  } catch (...) {
    closeOutput();
    throw;
  }
}

LightFileFactory::~LightFileFactory() {
  try {
    releaseApi();
  } catch (...) {
    // The "closing file" line on standard error is the report.
  }
}

// Creates a new, empty file beside the target; the process's umask applies to
// it as it would to the target itself.
bool LightFileFactory::createNamedTemporary(int &err) {
  return withFreshTemporaryName(target_, tempPath_, err, [this](const std::string &name) {
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    return fd_ >= 0;
  });
}

// Gives the unnamed temporary file a name beside the target, for the rename.
bool LightFileFactory::nameUnnamed(int &err) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
  return withFreshTemporaryName(target_, tempPath_, err, [&self](const std::string &name) {
    return ::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  });
}

// Closes the output without a word and removes a named temporary file.
void LightFileFactory::closeOutput() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  if (!tempPath_.empty())
    ::unlink(tempPath_.c_str());
  tempPath_.clear();
}

kelScene_api *LightFileFactory::createApi() {
  return writer_;
}

void LightFileFactory::writeHeader(kelSceneapi_oo &) {
  if (!writer_)
    return;
  static const char *const kHeader[] = {
      "//---zentho:dal:7---\n",
      "//---import:dal:1---\n",
      "//---id:1---\n",
      "// This is a Trevask scene file\n\n",
  };
  for (const char *line : kHeader)
    writer_->writeRaw(line);
}

void LightFileFactory::releaseApi() {
  int err = 0;
  if (writer_) {
    writer_->flush();
    err = writer_->writeError();
  }
  delete writer_;
  writer_ = nullptr;
  if (fd_ < 0)
    return;

  bool failed = err != 0;
  const bool replacing = !targetWritten_;
  if (!failed && replacing) {
    // The sync protects an earlier file: without it a crash soon after the
    // rename could leave the target empty or cut, where the earlier file was
    // whole. Where no file is at the target a crash can lose only the new
    // scene, which the next export makes again, so the sync is left out.
    struct stat st;
    const bool fileAtTarget = hadEarlierFile_ || ::lstat(target_.c_str(), &st) == 0;
    if (fileAtTarget && ::fsync(fd_) != 0 && errno != EINVAL) {
      failed = true;
      err = errno;
    }
  }
  if (!failed && replacing && commitCheck_ && commitCheck_()) {
    // Cancelled while the scene was completed: it never takes the target's
    // place (an unnamed file vanishes with its descriptor).
    ::close(fd_);
    fd_ = -1;
    if (!tempPath_.empty())
      ::unlink(tempPath_.c_str());
    tempPath_.clear();
    throw FileError("the export was cancelled", ECANCELED);
  }
  if (!failed && unnamed_ && !nameUnnamed(err))
    failed = true;
  const auto takeThePlace = [&] {
    if (!failed && replacing) {
      if (std::rename(tempPath_.c_str(), target_.c_str()) == 0) {
        targetWritten_ = true;
        tempPath_.clear();
      } else {
        failed = true;
        err = errno;
      }
    }
  };
  // An unnamed file has its name only for the rename, which follows at once,
  // so that a kill between the two leaves as little behind as it can; its
  // descriptor closes after (closing it unnamed would have thrown it away).
  // A named file closes first, so that a failed close keeps the target.
  if (unnamed_)
    takeThePlace();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && !failed && errno != EINTR) {
    failed = true;
    err = errno;
  }
  if (!unnamed_)
    takeThePlace();
  if (!tempPath_.empty())
    ::unlink(tempPath_.c_str());
  tempPath_.clear();

  if (failed) {
    errno = err;
    std::perror("closing file");
    throw FileError("could not close file", err);
  }
}

bool LightFileFactory::discard() {
  // The writer hands its bytes to the output as it goes; for a temporary
  // file they are thrown away with it.
  delete writer_;
  writer_ = nullptr;
  closeOutput();
  return !targetWritten_;
}

} // namespace kel
