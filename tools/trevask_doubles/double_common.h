// What the two renderer doubles share: where a tree keeps its registered
// renderers, the registration records, and the loopback protocol spoken on a
// renderer's live-link port.
//
// Protocol: the client opens a TCP connection to the renderer's port and
// sends one request line.
//   "SCENE <id>\n"  the renderer answers "OK trevask <version>\n"; everything
//                   the client sends after that, up to the end of the
//                   connection, is one scene in the .vdx text format.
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
// Written to a temporary file and renamed into place.
bool writeRegistration(const std::string &root, const Registration &registration);
// The registrations of live processes, in the order the renderers started.
std::vector<Registration> readRegistrations(const std::string &root);

// True when the process exists and has not ended (a zombie counts as ended).
bool processAlive(std::int64_t processId);

// A connected TCP socket to host:port (IPv4), or -1. Gives up after
// timeoutMs.
int connectTo(const char *host, int port, int timeoutMs);
// Reads one line (without its line feed) of at most maxLength bytes; false on
// timeout, end of data or a longer line.
bool readLine(int fd, std::string &line, std::size_t maxLength, int timeoutMs);
// Reads until the peer ends the connection; false on timeout or when more
// than maxBytes arrive.
bool readAll(int fd, std::string &data, std::size_t maxBytes, int timeoutMs);
// Writes everything, without raising SIGPIPE.
bool sendAll(int fd, const void *data, std::size_t size);

} // namespace trevaskdouble
