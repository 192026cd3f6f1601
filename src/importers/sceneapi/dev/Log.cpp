// The live-link log file and its line format.
#include "Log.h"

#include "trevask_install.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace kel {

// Formats the parts of a log line and holds the process-wide log file. KEL_LOG calls stream()
// first, which opens the file if needed, and the finished line then reaches output(), which writes
// nothing without a handle. A level outside 0 to 8 is named "NONE".
const char *logLevelName(LogLevel level) {
  static const char *const names[] = {"ERROR",  "WARNING", "INFO",   "DEBUG", "DEBUG1",
                                      "DEBUG2", "DEBUG3",  "DEBUG4", "NONE"};
  const int index = static_cast<int>(level);
  return index >= 0 && index <= 8 ? names[index] : "NONE";
}

// Integer division drops the rest: 7999 microseconds after "12:00:00" give "12:00:00.007".
std::string formatLogTime(const char *timeOfDay, long microseconds) {
  char result[100];
  std::snprintf(result, sizeof result, "%s.%03ld", timeOfDay, microseconds / 1000);
  return result;
}

std::string logTimeNow() {
  // Room for ten characters and the terminator. A locale whose %X is longer makes strftime return
  // 0 and leaves the contents undefined, hence the reset to an empty string.
  char buffer[11];
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  if (std::strftime(buffer, sizeof buffer, "%X", &local) == 0)
    buffer[0] = '\0';
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  return formatLogTime(buffer, static_cast<long>(tv.tv_usec));
}

std::string formatPointer(const void *pointer) {
  if (pointer == nullptr)
    return "0x0";
  std::ostringstream os;
  os << pointer;
  return os.str();
}

// Returned by reference so that stream() and close() replace the one shared handle.
std::FILE *&Output2FILE::handle() {
  static std::FILE *file = nullptr;
  return file;
}

std::string Output2FILE::path() {
  return supportFolder(findLogFolderVersion()) + "/" + "sceneapi.log";
}

std::FILE *&Output2FILE::stream() {
  std::FILE *&file = handle();
  if (file != nullptr)
    return file;
  const std::string logPath = path();
  // Stays 0 for a missing or unreadable file, which selects append mode.
  long size = 0;
  if (std::FILE *existing = std::fopen(logPath.c_str(), "rb")) {
    if (std::fseek(existing, 0, SEEK_END) == 0) {
      const long end = std::ftell(existing);
      if (end > 0)
        size = end;
    }
    std::fclose(existing);
  }
  // Opened close-on-exec: a renderer launched from the host must not inherit
  // the log.
  const bool append = size < kLogSizeLimit;
  const int fd =
      ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
  file = fd >= 0 ? ::fdopen(fd, append ? "a" : "w") : nullptr;
  const int openError = errno;
  if (file == nullptr && fd >= 0)
    ::close(fd);
  if (file == nullptr) {
    std::fputs("could not open log file:\n", stderr);
    std::fflush(stderr);
    // Writing to stderr may change errno, so the saved value is put back for perror.
    errno = openError;
    std::perror("opening log");
  }
  return file;
}

void Output2FILE::output(const std::string &line) {
  std::FILE *file = handle();
  if (file == nullptr)
    return;
  std::fputs(line.c_str(), file);
  std::fflush(file);
}

void Output2FILE::close() {
  std::FILE *&file = handle();
  if (file != nullptr)
    std::fclose(file);
  file = nullptr;
}

} // namespace kel
