// The live-link log: a small leveled logger writing one line per message to
// "sceneapi.log" in the renderer's support folder.
//
//   KEL_LOG(kel::LogLevel::Debug) << "shared_library_open: " << path;
//
// A line reads "<source base name>:<line> - <hh:mm:ss.mmm> <LEVEL>:  <message>".
// The file is opened at the first message and stays open; it is started over
// when it has grown to 20 MiB.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

namespace kel {

enum class LogLevel : int {
  Error = 0,
  Warning = 1,
  Info = 2,
  Debug = 3,
  Debug1 = 4,
  Debug2 = 5,
  Debug3 = 6,
  Debug4 = 7,
  None = 8 // a name only; nothing is logged at this level
};

// "ERROR", "WARNING", ... "NONE".
const char *logLevelName(LogLevel level);

// The time stamp of a line: the time of day as "%X" formats it, a dot and the
// milliseconds in three digits.
std::string formatLogTime(const char *timeOfDay, long microseconds);
std::string logTimeNow();

// A log file of this size or more is started over instead of appended to.
constexpr long kLogSizeLimit = 20971520;

// The text of a pointer in a log line; a null pointer reads 0x0.
std::string formatPointer(const void *pointer);

template <typename OutputPolicy> class Log {
public:
  Log() = default;
  virtual ~Log();
  Log(const Log &) = delete;
  Log &operator=(const Log &) = delete;

  // Writes the line prefix and returns the stream for the message.
  std::ostringstream &beginLine(LogLevel level, const char *file, int line);

  // Every level up to this one is written. Fixed at Debug4.
  static LogLevel reportingLevel() { return LogLevel::Debug4; }

protected:
  std::ostringstream os_;
};

// The output policy: one process-wide file, opened lazily.
class Output2FILE {
public:
  // Opens the log at the first call that finds no open file, and returns the
  // handle, which stays null when the file cannot be opened.
  static std::FILE *&stream();
  // Writes one finished line and flushes it.
  static void output(const std::string &line);
  // Closes the file; the next message opens it anew (for tests and tools).
  static void close();
  // Where the log lives for the installation found now.
  static std::string path();

private:
  static std::FILE *&handle();
};

class FILELog : public Log<Output2FILE> {};

template <typename OutputPolicy>
std::ostringstream &Log<OutputPolicy>::beginLine(LogLevel level, const char *file, int line) {
  std::string base = file != nullptr ? file : "";
  const auto cut = base.find_last_of("/\\");
  if (cut != std::string::npos)
    base.erase(0, cut + 1);
  os_ << base << ":" << line << " "
      << "- " << logTimeNow() << " " << logLevelName(level) << ": "
      << " ";
  return os_;
}

template <typename OutputPolicy> Log<OutputPolicy>::~Log() {
  os_ << os_.widen('\n');
  os_.flush();
  OutputPolicy::output(os_.str());
}

} // namespace kel

// Logs one message when its level is reported and the log file can be opened;
// otherwise nothing is built or written.
#define KEL_LOG(level)                                                                             \
  if ((level) > ::kel::FILELog::reportingLevel() || ::kel::Output2FILE::stream() == nullptr) {     \
  } else                                                                                           \
    ::kel::FILELog().beginLine((level), __FILE__, __LINE__)
