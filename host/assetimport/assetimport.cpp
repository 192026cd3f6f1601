// Entry points of the asset importer, and the isolated read: the asset
// library runs in a child process that sends the document's building
// operations back over a pipe (wire.h).
#include "assetimport.h"

#include "asset_rules.h"
#include "convert.h"
#include "scene_read.h"
#include "texture_files.h"
#include "wire.h"

#include "safefile.h"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <new>
#include <sys/prctl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace assetimport {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Monotonic progress, clamped to 0..1.
class Progress {
public:
  explicit Progress(const ProgressFunction &f) : f_(f) {}
  void report(double fraction) {
    if (!f_)
      return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (fraction < last_)
      return;
    last_ = fraction;
    f_(fraction);
  }

private:
  const ProgressFunction &f_;
  double last_ = -1;
};

struct Read {
  std::unique_ptr<aiScene> scene;
  std::string error;
  std::vector<ReadWarning> warnings; // what the read left out
};

Read readScene(const std::string &path) {
  Read out;
  try {
    Assimp::Importer importer;
    configureImporter(importer);
    SceneRead read = readModel(importer, path);
    out.warnings = std::move(read.warnings);
    if (read.scene)
      out.scene.reset(importer.GetOrphanedScene());
    else
      out.error = read.error;
  } catch (const std::bad_alloc &) {
    out.error = "not enough memory to read the file";
  } catch (const std::exception &e) {
    out.error = e.what();
  } catch (...) {
    out.error = "the asset library failed without a reason";
  }
  return out;
}

bool convert(aiScene &scene, const std::string &path, const ImportOptions &options,
             detail::Sink &sink, ImportStats &stats, std::string &error, bool freeMeshes) {
  const auto start = Clock::now();
  bool ok = false;
  try {
    ok = detail::convertScene(scene, path, options, sink, stats, error, freeMeshes);
  } catch (const std::bad_alloc &) {
    error = "not enough memory to build the document";
  } catch (const std::exception &e) {
    error = e.what();
  }
  stats.convertSeconds = since(start);
  return ok;
}

// The whole import in this process.
bool importHere(const std::string &path, const ImportOptions &options, detail::DocumentSink &sink,
                Progress &progress, ImportStats &stats, std::string &error) {
  progress.report(0);
  const auto start = Clock::now();
  Read read = readScene(path);
  stats.readSeconds = since(start);
  if (!read.scene) {
    error = read.error;
    return false;
  }
  progress.report(detail::kReadShare);
  for (ReadWarning &w : read.warnings)
    stats.addWarning(std::move(w.code), std::move(w.line), std::move(w.object));
  return convert(*read.scene, path, options, sink, stats, error, true);
}

// Bounds the reading process's address space: what it inherited plus 2 GB
// and 64 bytes for every byte of the file, at most half the machine's memory.
// A file that claims billions of elements then costs a refusal instead of the
// machine's memory. (Not under the address sanitizer, whose shadow memory
// needs the whole address space.)
void limitMemory(double fileBytes) {
#if !defined(__SANITIZE_ADDRESS__)
  const double page = double(::sysconf(_SC_PAGESIZE));
  const double physical = double(::sysconf(_SC_PHYS_PAGES)) * page;
  double budget = 2e9 + 64.0 * fileBytes;
  if (physical > 0)
    budget = std::min(budget, physical / 2);
  unsigned long pages = 0;
  if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1)
      pages = 0;
    std::fclose(f);
  }
  rlimit current{};
  if (::getrlimit(RLIMIT_AS, &current) != 0)
    return;
  const rlim_t want = static_cast<rlim_t>(double(pages) * page + budget);
  if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur <= want)
    return; // a tighter limit is already set
  current.rlim_cur = want;
  ::setrlimit(RLIMIT_AS, &current);
#else
  (void)fileBytes;
#endif
}

// The longest a read may take: 15 s, and a second more for every MB of the
// file (a 59-byte file gets 15 s, a 200 MB one 215 s).
double importDeadline(double bytes) {
  return 15.0 + bytes / 1e6;
}

// The reading process ends with its parent (a killed host program leaves no
// reader behind) and by itself once it has used the import's time in CPU.
void bindToParent(pid_t parent, double timeout) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent)
    ::_exit(1); // the parent is already gone
  rlimit cpu{};
  cpu.rlim_cur = static_cast<rlim_t>(std::ceil(timeout)) + 5;
  cpu.rlim_max = cpu.rlim_cur + 5;
  ::setrlimit(RLIMIT_CPU, &cpu);
}

// The library reads a big file in a great many small allocations, and frees
// much of it on the way. The reading process's allocator keeps what is freed
// and takes memory from the system in big steps, instead of handing the top
// of its heap back and faulting it in again for the next allocations.
void tuneReaderAllocator() {
#ifdef __GLIBC__
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_TOP_PAD, 64 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

// The reading process: reads, converts, sends, and ends without running
// anything of its parent's (no exit handlers, no stream flushing). It frees
// nothing on the way: the scene's memory goes back with the process, and the
// importing process does not wait for the library's many small frees.
[[noreturn]] void childImport(const std::string &path, const ImportOptions &options, double bytes,
                              int fd, const detail::SharedRoom &room, pid_t parent,
                              double timeout) {
  std::signal(SIGPIPE, SIG_DFL);
  // Whatever the asset library prints goes to standard error: standard
  // output may be carrying the scene.
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  bindToParent(parent, timeout);
  limitMemory(bytes);
  tuneReaderAllocator();
  {
    detail::PipeSink sink(fd, room);
    const auto start = Clock::now();
    Read read = readScene(path);
    if (!read.scene) {
      sink.refused(read.error);
    } else {
      sink.readDone(since(start));
      ImportStats stats;
      for (ReadWarning &w : read.warnings)
        stats.addWarning(std::move(w.code), std::move(w.line), std::move(w.object));
      std::string error;
      if (convert(*read.scene, path, options, sink, stats, error, false))
        sink.finish(stats);
      else
        sink.refused(error);
    }
    sink.flush();
    (void)read.scene.release();
  }
  ::_exit(0);
}

std::string describeEnd(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char *name = ::strsignal(sig);
    return "the asset library ended abnormally while reading the file (signal " +
           std::to_string(sig) + (name ? std::string(", ") + name : std::string()) + ")";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "the asset library ended abnormally while reading the file (exit status " +
           std::to_string(WEXITSTATUS(status)) + ")";
  return "the asset library's reading process ended without finishing";
}

// The slots of kPiece bytes shared with the reading process for the bulk
// arrays: enough that the reading process fills the next pieces while the
// importing process copies the earlier ones into the document.
constexpr std::size_t kSharedSlots = 4;

// The import with the read in a child process. False with `forked` false
// when no child could be made (the caller then imports here).
bool importIsolated(const std::string &path, double bytes, const ImportOptions &options,
                    detail::DocumentSink &sink, Progress &progress, ImportStats &stats,
                    std::string &error, bool &forked) {
  forked = false;
  const double timeout =
      options.timeoutSeconds > 0 ? options.timeoutSeconds : importDeadline(bytes);
  const pid_t parent = ::getpid();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
  // A big pipe moves the bulk arrays in fewer, larger steps where no room
  // can be shared.
  detail::SharedRoom childRoom, parentRoom;
  if (!options.sharedRoom || !detail::makeSharedRoom(kSharedSlots, childRoom, parentRoom))
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  std::fflush(nullptr); // nothing buffered twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    detail::releaseSharedRoom(childRoom, false);
    detail::releaseSharedRoom(parentRoom, true);
    return false;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (parentRoom.returnFd >= 0)
      ::close(parentRoom.returnFd);
    childImport(path, options, bytes, fds[1], childRoom, parent, timeout);
  }
  forked = true;
  ::close(fds[1]);
  detail::releaseSharedRoom(childRoom, false);

  // The asset library reports only the start and the end of a read; until
  // the end, the bar moves on an estimate from the file's size: steadily to
  // 85 % of the read's share in the time a read of about 150 MB a second
  // would take, then ever slower towards its end.
  const auto start = Clock::now();
  const double expected = std::max(0.05, bytes / 150e6);
  auto waiting = [&](bool readDone) {
    if (readDone)
      return;
    const double t = since(start) / expected;
    const double f = t < 1 ? 0.85 * t : 0.85 + 0.13 * (1.0 - std::exp(-(t - 1)));
    progress.report(detail::kReadShare * f);
  };
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  progress.report(0);
  detail::Received got;
  try {
    got = detail::receive(fds[0], sink, stats, deadline, options.progressInterval, waiting,
                          parentRoom);
  } catch (const std::bad_alloc &) {
    got.error = "not enough memory to build the document";
    got.refused = true;
  } catch (const std::exception &e) {
    got.error = e.what();
    got.refused = true;
  }
  ::close(fds[0]);
  if (!got.finished)
    ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  detail::releaseSharedRoom(parentRoom, true);
  stats.readSeconds = got.readSeconds;
  if (got.finished) {
    if (!sink.sound()) {
      error = "the reading process sent an unsound document";
      return false;
    }
    return true;
  }
  if (got.refused)
    error = got.error;
  else if (got.timedOut)
    error = "the asset library did not finish reading the file within " +
            std::to_string(static_cast<long long>(std::lround(timeout))) + " s";
  else if (got.malformed && !WIFSIGNALED(status))
    error = "the reading process sent a malformed message";
  else
    error = describeEnd(status);
  return false;
}

// The longest file name an embedded texture gets: well below the system's
// 255 bytes, with room for the number of a taken name.
constexpr std::size_t kMaxTextureName = 120;

// A name of at most kMaxTextureName bytes: a longer one keeps its start and
// extension, with a hash of the whole name between them so that names
// differing only past the cut stay apart.
std::string shortenedName(const std::string &name) {
  if (name.size() <= kMaxTextureName)
    return name;
  const std::size_t dot = name.rfind('.');
  const std::string ext =
      dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
  std::uint32_t hash = 2166136261u;
  for (const char c : name)
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  char tag[16];
  std::snprintf(tag, sizeof tag, "_%08x", hash);
  return name.substr(0, kMaxTextureName - ext.size() - 9) + tag + ext;
}

// The n-th other name for a taken one: "wood_2.png" for "wood.png".
std::string numberedName(const std::string &name, int n) {
  const std::size_t dot = name.rfind('.');
  const std::size_t at = dot == std::string::npos || dot == 0 ? name.size() : dot;
  return name.substr(0, at) + "_" + std::to_string(n) + name.substr(at);
}

bool sameBytes(int folder, const std::string &name, const std::string &bytes) {
  struct stat st {};
  std::string reason, there;
  const int fd = safefile::openForReadingIn(folder, name, st, reason, bytes.size());
  if (fd < 0)
    return false;
  const bool read = safefile::readAll(fd, there, reason, bytes.size(), bytes.size());
  ::close(fd);
  return read && there == bytes;
}

// The root of the texture cache: the user's own cache folder, else a folder
// of this user's own in the temporary folder, which must be private.
struct CacheRoot {
  std::string path;
  bool mustBePrivate = false;
};

CacheRoot cacheRoot() {
  namespace fs = std::filesystem;
  if (const char *xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
    return {(fs::path(xdg) / "c4dhost_run").string(), false};
  if (const char *home = std::getenv("HOME"); home && *home == '/')
    return {(fs::path(home) / ".cache" / "c4dhost_run").string(), false};
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec)
    tmp = "/tmp";
  return {(tmp / ("c4dhost_run-" + std::to_string(::geteuid()))).string(), true};
}

// Opens (making it when missing) the folder of the embedded textures; in
// the temporary folder only below a private folder of this user's.
int openTextureFolder(const std::string &folder, bool &made, std::string &error) {
  namespace fs = std::filesystem;
  made = false;
  const CacheRoot root = cacheRoot();
  const fs::path path(folder);
  if (root.mustBePrivate && path.parent_path() == fs::path(root.path)) {
    std::string reason;
    const int top = safefile::openPrivateFolder(root.path, reason);
    if (top < 0) {
      error = "cannot use the texture cache \"" + root.path + "\": it " + reason +
              "; set XDG_CACHE_HOME or HOME to a folder of your own";
      return -1;
    }
    const std::string name = path.filename().string();
    if (::mkdirat(top, name.c_str(), 0700) == 0)
      made = true;
    const int fd = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(top);
    if (fd < 0)
      error = "cannot make the folder for its embedded textures \"" + folder +
              "\": " + std::strerror(err);
    return fd;
  }
  const int fd = safefile::openFolder(folder, true, 0777, &made);
  if (fd < 0)
    error = "cannot make the folder for its embedded textures \"" + folder +
            "\": " + std::strerror(errno);
  return fd;
}

} // namespace

bool detail::writeEmbeddedTextures(const std::string &folder, DocumentSink &sink,
                                   ImportStats &stats, std::string &error) {
  namespace fs = std::filesystem;
  const auto &textures = sink.textures();
  if (textures.empty())
    return true;
  fs::path inside = fs::path(folder).lexically_normal();
  if (!inside.has_filename()) // "textures/"
    inside = inside.parent_path();
  for (const auto &entry : textures) {
    const fs::path p = fs::path(entry.first).lexically_normal();
    const std::string name = p.filename().string();
    if (p.parent_path() != inside || name.empty() || name == "." || name == "..") {
      error = "the reading process named an embedded texture outside its folder \"" + folder +
              "\": \"" + entry.first + "\"";
      return false;
    }
  }
  bool made = false;
  const int dir = openTextureFolder(folder, made, error);
  if (dir < 0)
    return false;
  safefile::WriteOptions keep;
  keep.existing = safefile::WriteOptions::Existing::Keep;
  keep.role = "an embedded texture of this run";
  std::size_t written = 0;
  bool ok = true;
  for (const auto &[path, bytes] : textures) {
    const std::string wanted = fs::path(path).filename().string();
    const std::string first = shortenedName(wanted);
    std::string name = first, reason;
    bool placed = false;
    for (int n = 1; n <= 1000 && !placed; ++n) {
      safefile::Output out;
      if (out.openIn(dir, name, keep) && out.write(bytes) && out.commit()) {
        placed = true;
        ++written;
      } else if (out.error() == EEXIST) {
        placed = sameBytes(dir, name, bytes);
        if (!placed)
          name = numberedName(first, n);
      } else {
        reason = out.reason();
        break;
      }
    }
    if (!placed) {
      error = "cannot write its embedded texture \"" + (inside / first).string() +
              "\": " + (reason.empty() ? std::string("every name is taken") : reason);
      ok = false;
      break;
    }
    if (name == wanted)
      continue;
    sink.renameFile(path, (inside / name).string());
    if (first != wanted)
      stats.warnings.push_back("embedded texture \"" + wanted.substr(0, 40) +
                               "...\": its name of " + std::to_string(wanted.size()) +
                               " bytes was shortened to \"" + first + "\"" +
                               (name != first ? " and written as \"" + name + "\"" : ""));
    if (name != first)
      stats.warnings.push_back("embedded texture \"" + first + "\": \"" + first + "\" in \"" +
                               folder + "\" is not this run's and was kept; written as \"" + name +
                               "\"");
  }
  ::close(dir);
  if (!ok && made && written == 0)
    safefile::removeIfEmpty(folder);
  return ok;
}

std::string defaultTextureFolder(const std::string &modelPath) {
  namespace fs = std::filesystem;
  return (fs::path(cacheRoot().path) / (fs::path(modelPath).stem().string() + "_textures"))
      .string();
}

std::string textureFolderFor(const std::string &scenePath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(scenePath), ec);
  if (ec)
    p = scenePath;
  return (p.parent_path() / (p.stem().string() + "_textures")).lexically_normal().string();
}

ImportResult importAsset(const std::string &path, const ImportOptions &options) {
  ImportResult result;
  Progress progress(options.progress);
  auto refuse = [&](const std::string &reason) {
    result.document.reset();
    result.error = "cannot import \"" + path + "\": " + reason;
    return std::move(result);
  };
  // Only regular files: a pipe or a device could block the read forever.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return refuse("not a regular file");

  auto doc = std::make_unique<memhost::MemDocument>();
  auto sink =
      std::make_unique<detail::DocumentSink>(*doc, [&progress](double f) { progress.report(f); });
  std::string error;
  bool ok = false, forked = false;
  if (options.isolate)
    ok = importIsolated(path, double(st.st_size), options, *sink, progress, result.stats, error,
                        forked);
  if (!forked) {
    if (options.isolate)
      result.stats.addWarning("import-not-isolated",
                              "no process for the read could be started; read here", {});
    ok = importHere(path, options, *sink, progress, result.stats, error);
  }
  sink->settle();
  if (!ok)
    return refuse(error);
  const auto errors = doc->validate();
  if (!errors.empty())
    return refuse("the imported document is not sound: " + memhost::formatErrors(errors));
  const std::string textureFolder =
      options.textureFolder.empty() ? defaultTextureFolder(path) : options.textureFolder;
  if (!detail::writeEmbeddedTextures(textureFolder, *sink, result.stats, error))
    return refuse(error);
  if (result.stats.keys > 0)
    doc->setStartTime(hostapi::Time(result.stats.startSeconds, 1.0));
  progress.report(1.0);
  result.document = std::move(doc);
  return result;
}

std::unique_ptr<memhost::MemDocument> loadAssetDocument(const std::string &path,
                                                        std::string &error) {
  ImportResult result = importAsset(path);
  error = result.error;
  return std::move(result.document);
}

const std::vector<std::string> &assetExtensions() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    Assimp::Importer importer;
    std::string all;
    importer.GetExtensionList(all);
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find(';', start);
      if (end == std::string::npos)
        end = all.size();
      std::string item = all.substr(start, end - start);
      start = end + 1;
      if (item.rfind("*.", 0) == 0)
        item.erase(0, 1);
      if (!item.empty() && item[0] == '.')
        out.push_back(lower(item));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return list;
}

bool isAssetFile(const std::string &path) {
  const std::string l = lower(path);
  for (const std::string &ext : assetExtensions())
    if (l.size() > ext.size() && l.compare(l.size() - ext.size(), ext.size(), ext) == 0)
      return true;
  return false;
}

} // namespace assetimport
