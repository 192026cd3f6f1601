// What the two renderer doubles share: where a tree keeps its registered
// renderers, the registration records, and the loopback protocol spoken on a
// renderer's live-link port.
//
// Protocol: the client opens a TCP connection to the renderer's port and
// sends one request line.
//   "SCENE <id>\n"  the renderer answers "OK trevask <version>\n"; everything
//                   the client sends after that, up to the end of the
//                   connection, is one scene in the .vdx text format,
//                   followed by its end marker (endMarker): a connection
//                   that ends without it was cut.
//   "SCENEINFO\n"   the renderer answers with the XML description of the
//                   scenes it holds and closes the connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevaskdouble {

// The install root of a file inside a tree: everything before its
// "/Applications/" folder; "" when the path holds none.
std::string rootOfInstalledFile(const std::string &path);
// The version of the installation a file lies in ("Trevask9.app",
// "Trevask6_floating.app"); 0 when the path names none.
int versionOfInstalledFile(const std::string &path);

// The folder in which the running renderers of a tree register.
std::string registryFolder(const std::string &root);

struct Registration {
  std::int64_t processId = 0;
  int version = 0;
  int port = 0;
  std::int64_t started = 0; // nanoseconds since the epoch
};

std::string registrationPath(const std::string &root, std::int64_t processId);
// Reads the text of a registration file ("pid=", "version=", "port=",
// "started=" lines; other lines are ignored); false when it names no process.
bool parseRegistration(const char *text, std::size_t size, Registration &registration);
// A registration file is read only up to this size.
constexpr std::size_t kMaxRegistrationSize = 4096;
// Written to a temporary file and renamed into place.
bool writeRegistration(const std::string &root, const Registration &registration);
// The registrations of live processes, in the order the renderers started.
// Only regular files are read, opened without blocking and without following
// links.
std::vector<Registration> readRegistrations(const std::string &root);

// True when the process exists and has not ended (a zombie counts as ended).
bool processAlive(std::int64_t processId);

// A TCP socket listening on 127.0.0.1 at `port` (0: a free port that the
// system picks; boundPort tells which), or -1. A `receiveBuffer` above 0 is
// set as the socket's receive buffer before it is bound.
int listenOnLoopback(int port, int receiveBuffer = 0);
// The local port of a bound socket, or -1.
int boundPort(int fd);
// A connected TCP socket to host:port (IPv4), or -1. Gives up after
// timeoutMs.
int connectTo(const char *host, int port, int timeoutMs);
// Reads one line (without its line feed) of at most maxLength bytes; false on
// timeout, end of data or a longer line.
bool readLine(int fd, std::string &line, std::size_t maxLength, int timeoutMs);
// Reads until the peer ends the connection; false when that takes longer
// than timeoutMs in all, or when more than maxBytes arrive.
bool readAll(int fd, std::string &data, std::size_t maxBytes, int timeoutMs);
// The same with a deadline on each wait instead: false when nothing arrives
// for idleMs.
bool readStream(int fd, std::string &data, std::size_t maxBytes, int idleMs);
// Writes everything, without raising SIGPIPE; false when the peer takes
// nothing for stallMs.
bool sendAll(int fd, const void *data, std::size_t size, int stallMs);

// The line that ends a scene of `bytes` bytes on the wire.
std::string endMarker(std::uint64_t bytes);
// When `data` ends with the end marker of the bytes before it, removes the
// marker and returns true.
bool takeEndMarker(std::string &data);

} // namespace trevaskdouble
