// kel::LightFileFactory: the scene file behind an Export.
//
// A scene never replaces the user's earlier file until it is complete: it is
// written into a temporary file beside the target and renamed over it only
// when every byte was written and the close succeeded; an abandoned export
// (discard) removes it and leaves the target alone. "-" writes straight to
// standard output, and descriptor 1 is then joined to standard error so that
// nothing else the process prints lands in the scene stream.
#include "LightFileFactory.h"

#include "kelScene_api_file.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {

namespace {

constexpr std::size_t kStreamBuffer = std::size_t{1} << 20;
constexpr int kMaxLinkHops = 40;

[[noreturn]] void failOpen(const std::string &path, int err) {
  errno = err;
  std::perror("opening file");
  throw FileError("could not open file: \"" + path + "\"", err);
}

std::string folderOf(const std::string &path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string &path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows a chain of symbolic links to the path of the file it names (which
// need not exist yet). Returns false with err set on a loop.
bool followLinks(std::string &path, int &err) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return true;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      err = errno;
      return false;
    }
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) {
      err = ENOENT;
      return false;
    }
    path = target.front() == '/' ? target : folderOf(path) + "/" + target;
  }
  err = ELOOP;
  return false;
}

// Creates a new, empty file beside the target; the process's umask applies to
// it as it would to the target itself.
int createTemporary(const std::string &target, std::string &tempPath, int &err) {
  static std::uint64_t counter = 0;
  const std::string stem = folderOf(target) + "/." + nameOf(target).substr(0, 64) + ".";
  std::uint64_t state =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 40);
  for (int attempt = 0; attempt < 100; ++attempt) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL + ++counter;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%08llx.tmp",
                  static_cast<unsigned long long>((state >> 24) & 0xFFFFFFFFULL));
    std::string name = stem + suffix;
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      tempPath = name;
      return fd;
    }
    if (errno != EEXIST) {
      err = errno;
      return -1;
    }
  }
  err = EEXIST;
  return -1;
}

} // namespace

LightFileFactory::LightFileFactory(const std::string &path) : path_(path) {
  if (path == "-") {
    int fd = ::dup(1);
    if (fd < 0)
      failOpen(path, errno);
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
      int err = errno;
      ::close(fd);
      failOpen(path, err);
    }
    ::dup2(2, 1);
    targetWritten_ = true;
  } else {
    if (path.empty())
      failOpen(path, ENOENT);
    target_ = path;
    int err = 0;
    if (!followLinks(target_, err))
      failOpen(path, err);
    if (target_.back() == '/')
      failOpen(path, EISDIR);

    struct stat st;
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
      failOpen(path, errno);
    if (exists && S_ISDIR(st.st_mode))
      failOpen(path, EISDIR);
    hadEarlierFile_ = exists;

    bool direct = exists && !S_ISREG(st.st_mode); // a device or a pipe cannot be replaced
    if (exists && !direct) {
      // The earlier file must be writable, as it would be for writing in place.
      int probe = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (probe < 0)
        failOpen(path, errno);
      ::close(probe);
    }
    if (!direct) {
      int fd = createTemporary(target_, tempPath_, err);
      if (fd < 0) {
        // A writable file in a folder we may not add to is written in place.
        if (exists && (err == EACCES || err == EPERM))
          direct = true;
        else
          failOpen(path, err);
      } else {
        if (exists) {
          ::fchmod(fd, st.st_mode & 07777);
          if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
            if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
              // Best effort: only a privileged process may give a file away.
            }
          }
        }
        file_ = ::fdopen(fd, "wb+");
        if (!file_) {
          err = errno;
          ::close(fd);
          ::unlink(tempPath_.c_str());
          tempPath_.clear();
          failOpen(path, err);
        }
      }
    }
    if (direct) {
      file_ = std::fopen(target_.c_str(), "wb+");
      if (!file_)
        failOpen(path, errno);
      targetWritten_ = true;
    }
  }

  buffer_ = std::make_unique<char[]>(kStreamBuffer);
  std::setvbuf(file_, buffer_.get(), _IOFBF, kStreamBuffer);
  try {
    writer_ = new kelScene_api_file(file_, true);
  } catch (...) {
    std::fclose(file_);
    file_ = nullptr;
    if (!tempPath_.empty())
      ::unlink(tempPath_.c_str());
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
  for (const char *line : kHeader) {
    char buffer[4096];
    std::snprintf(buffer, sizeof buffer, "%s", line);
    writer_->writeRaw(buffer);
  }
}

void LightFileFactory::releaseApi() {
  int writeError = 0;
  if (writer_) {
    writer_->flush();
    writeError = writer_->writeError();
  }
  delete writer_;
  writer_ = nullptr;
  if (!file_)
    return;

  std::FILE *file = file_;
  file_ = nullptr;
  bool failed = false;
  int err = 0;
  if (std::fflush(file) != 0) {
    failed = true;
    err = errno;
  } else if (std::ferror(file)) {
    failed = true; // an earlier write failed
    err = writeError != 0 ? writeError : EIO;
  }
  const bool replacing = !tempPath_.empty();
  if (!failed && replacing && ::fsync(::fileno(file)) != 0 && errno != EINVAL) {
    failed = true;
    err = errno;
  }
  if (std::fclose(file) != 0 && !failed) {
    failed = true;
    err = errno;
  }
  buffer_.reset();
  if (!failed && replacing && commitCheck_ && commitCheck_()) {
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
    throw FileError("the export was cancelled", ECANCELED);
  }
  if (!failed && replacing) {
    if (std::rename(tempPath_.c_str(), target_.c_str()) == 0)
      targetWritten_ = true;
    else {
      failed = true;
      err = errno;
    }
  }
  if (failed && replacing)
    ::unlink(tempPath_.c_str());
  tempPath_.clear();

  if (failed) {
    errno = err;
    std::perror("closing file");
    throw FileError("could not close file", err);
  }
}

bool LightFileFactory::discard() {
  // The writer hands its last bytes to the stream as it goes; for a temporary
  // file they are thrown away with it.
  delete writer_;
  writer_ = nullptr;
  if (!file_)
    return !targetWritten_;
  std::FILE *file = file_;
  file_ = nullptr;
  std::fclose(file); // whatever the close reports, the output is abandoned
  buffer_.reset();
  if (!tempPath_.empty())
    ::unlink(tempPath_.c_str());
  tempPath_.clear();
  return !targetWritten_;
}

} // namespace kel
