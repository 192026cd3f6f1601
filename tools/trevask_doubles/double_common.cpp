// Registry, registration records and socket helpers of the renderer doubles.
#include "double_common.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trevaskdouble {

namespace {

// Creates each parent in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the empty name
// before a leading slash. Results are ignored because existing folders fail too; writeRegistration
// notices a missing folder when its file does not open.
void makeFolders(const std::string &folder) {
  for (std::size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/')
      ::mkdir(folder.substr(0, i).c_str(), 0755);
  }
}

long remainingMs(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Never negative, because poll takes a negative timeout as waiting without end.
  return std::max<long>(0, static_cast<long>(left.count()));
}

// The time left is worked out anew on each pass, so interrupting signals cannot stretch the
// deadline. True may also mean a hang-up or socket error, which the recv that follows reports.
bool waitReadable(int fd, std::chrono::steady_clock::time_point end) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(remainingMs(end)));
    if (r > 0)
      return true;
    if (r == 0 || errno != EINTR)
      return false;
  }
}

} // namespace

// The last match counts: "/tmp/r/Applications/Trevask24.app/x" gives "/tmp/r". The result is empty
// both without a match and when the path begins with it.
std::string rootOfInstalledFile(const std::string &path) {
  const auto at = path.rfind("/Applications/");
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// Both "Trevask24.app/" and "Trevask24_floating.app/" give 24. Without digits, or with anything
// else after them, the answer is 0.
int versionOfInstalledFile(const std::string &path) {
  const auto at = path.rfind("/Applications/Trevask");
  if (at == std::string::npos)
    return 0;
  const char *digits = path.c_str() + at + std::strlen("/Applications/Trevask");
  char *end = nullptr;
  const long v = std::strtol(digits, &end, 10);
  if (end == digits ||
      (std::strncmp(end, ".app/", 5) != 0 && std::strncmp(end, "_floating.app/", 14) != 0))
    return 0;
  return static_cast<int>(v);
}

std::string registryFolder(const std::string &root) {
  return root + "/Library/Application Support/Trevask/instances";
}

std::string registrationPath(const std::string &root, std::int64_t processId) {
  return registryFolder(root) + "/" + std::to_string(processId) + ".instance";
}

bool writeRegistration(const std::string &root, const Registration &registration) {
  makeFolders(registryFolder(root));
  const std::string path = registrationPath(root, registration.processId);
  // Written under another name and then renamed, so a reader never meets a half-written file;
  // readRegistrations passes over ".part" names by their suffix. The inner block closes the
  // stream, and so flushes it, before the rename.
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "pid=" << registration.processId << "\nversion=" << registration.version
        << "\nport=" << registration.port << "\nstarted=" << registration.started << "\n";
    if (!out)
      return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The text needs no terminating null, as each line is cut out by size. Unknown keys and
// out-of-range values are skipped and leave the default: "port=70000" changes nothing. Only a
// valid pid is required, a repeated key takes the last valid value, and `registration` is
// untouched on failure.
bool parseRegistration(const char *text, std::size_t size, Registration &registration) {
  Registration r;
  std::size_t at = 0;
  while (at < size) {
    std::size_t end = at;
    while (end < size && text[end] != '\n')
      ++end;
    const std::string line(text + at, end - at);
    at = end + 1;
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    const std::string key = line.substr(0, eq);
    // strtoll sets errno on overflow but does not clear it, so an older error would make a good
    // line look bad.
    errno = 0;
    const long long value = std::strtoll(line.c_str() + eq + 1, nullptr, 10);
    if (errno != 0)
      continue;
    if (key == "pid" && value > 0 && value <= 0x7fffffff)
      r.processId = value;
    else if (key == "version" && value >= 0 && value <= 1000)
      r.version = static_cast<int>(value);
    else if (key == "port" && value >= 0 && value <= 65535)
      r.port = static_cast<int>(value);
    else if (key == "started")
      r.started = value;
  }
  if (r.processId <= 0)
    return false;
  registration = r;
  return true;
}

std::vector<Registration> readRegistrations(const std::string &root) {
  std::vector<Registration> result;
  const std::string folder = registryFolder(root);
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr)
    return result;
  while (const dirent *entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const std::string suffix = ".instance";
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // A named pipe or a device must not block the listing, nor a link lead
    // elsewhere.
    const int fd = ::open((folder + "/" + name).c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
      continue;
    struct stat st {};
    char text[kMaxRegistrationSize];
    std::size_t size = 0;
    // Checked on the open descriptor, so the file tested is the file read. Reading stops at
    // kMaxRegistrationSize, and whatever lies beyond is ignored.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      for (;;) {
        const ssize_t n = ::read(fd, text + size, sizeof text - size);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          break;
        size += static_cast<std::size_t>(n);
        if (size == sizeof text)
          break;
      }
    }
    ::close(fd);
    Registration r;
    // Files left behind by processes that have ended are dropped here, though not deleted.
    if (size > 0 && parseRegistration(text, size, r) && processAlive(r.processId))
      result.push_back(r);
  }
  ::closedir(dir);
  // Oldest first; the process id settles equal start times, so the order does not depend on the
  // folder listing.
  std::sort(result.begin(), result.end(), [](const Registration &a, const Registration &b) {
    return a.started != b.started ? a.started < b.started : a.processId < b.processId;
  });
  return result;
}

bool processAlive(std::int64_t processId) {
  if (processId <= 0)
    return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means that the process exists
  // but may not be signalled by this user.
  if (::kill(static_cast<pid_t>(processId), 0) != 0)
    return errno == EPERM;
  std::ifstream stat("/proc/" + std::to_string(processId) + "/stat");
  std::string text;
  if (!std::getline(stat, text))
    return true; // no /proc: trust kill
  // The state letter stands two places after the closing parenthesis of the process name. The name
  // may hold parentheses itself, as in "41 (a (b)) Z", hence the search from the end. A zombie,
  // state Z, counts as ended.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Port 0 lets the system choose a free port, which boundPort then tells. Returns -1 on failure,
// with the socket closed.
int listenOnLoopback(int port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set before listen, because accepted connections take their buffer size from the listening
  // socket.
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
    return -1;
  return ntohs(address.sin_port);
}

int connectTo(const char *host, int port, int timeoutMs) {
  if (host == nullptr || port <= 0 || port > 65535)
    return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (::getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
    return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(found);
    return -1;
  }
  // Non-blocking only while connecting, so that timeoutMs can bound the wait; the old flags are
  // put back before the descriptor is returned. The name lookup above is not covered by the
  // timeout.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    r = ::poll(&p, 1, timeoutMs) == 1 ? 0 : -1;
    int error = 0;
    socklen_t length = sizeof error;
    // A socket also becomes writable when connecting fails, so SO_ERROR has to tell the two apart.
    if (r == 0 && (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0))
      r = -1;
  }
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  return fd;
}

// Reads single bytes so that nothing after the newline is taken from the next reader. The newline
// is not stored, and a line of exactly maxLength still passes. The timeout covers the whole line;
// on failure `line` keeps what had arrived.
bool readLine(int fd, std::string &line, std::size_t maxLength, int timeoutMs) {
  line.clear();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (!waitReadable(fd, end))
      return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    if (c == '\n')
      return true;
    if (line.size() >= maxLength)
      return false;
    line += c;
  }
}

namespace {

// True only once the peer has closed its side. With `idle` each block received restarts the clock;
// without it timeoutMs limits the whole read. Data is appended, and a block that would pass
// maxBytes is left out.
bool readUntilEnd(int fd, std::string &data, std::size_t maxBytes, int timeoutMs, bool idle) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[65536];
  for (;;) {
    if (!waitReadable(fd, end))
      return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    if (data.size() + static_cast<std::size_t>(n) > maxBytes)
      return false;
    data.append(buffer, static_cast<std::size_t>(n));
    if (idle)
      end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  }
}

const char kEndMarkerStart[] = "//---end of scene:";
const char kEndMarkerFinish[] = "---\n";

} // namespace

bool readAll(int fd, std::string &data, std::size_t maxBytes, int timeoutMs) {
  return readUntilEnd(fd, data, maxBytes, timeoutMs, false);
}

bool readStream(int fd, std::string &data, std::size_t maxBytes, int idleMs) {
  return readUntilEnd(fd, data, maxBytes, idleMs, true);
}

// MSG_DONTWAIT moves the waiting into poll, where stallMs limits each pause but not the whole
// transfer: a slow peer that keeps taking bytes is served to the end.
bool sendAll(int fd, const void *data, std::size_t size, int stallMs) {
  const char *p = static_cast<const char *>(data);
  int flags = MSG_DONTWAIT;
#ifdef MSG_NOSIGNAL
  // Makes a closed peer an error return instead of a SIGPIPE, which would end the process. Not
  // every platform defines the flag.
  flags |= MSG_NOSIGNAL;
#endif
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, flags);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd w{fd, POLLOUT, 0};
      int r;
      do {
        r = ::poll(&w, 1, stallMs);
      } while (r < 0 && errno == EINTR);
      if (r <= 0)
        return false; // the peer has taken nothing for stallMs
      continue;
    }
    if (n <= 0)
      return false;
    // send may take only part of the data, so the loop goes on from the first unsent byte.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string endMarker(std::uint64_t bytes) {
  return kEndMarkerStart + std::to_string(bytes) + kEndMarkerFinish;
}

// The marker must end the data and name its own offset: after 1200 bytes of scene only "//---end
// of scene:1200---" and a newline match. Lost or added bytes before it therefore show up. On
// failure `data` is unchanged.
bool takeEndMarker(std::string &data) {
  const std::size_t at = data.rfind(kEndMarkerStart);
  if (at == std::string::npos || data.compare(at, std::string::npos, endMarker(at)) != 0)
    return false;
  data.resize(at);
  return true;
}

} // namespace trevaskdouble
