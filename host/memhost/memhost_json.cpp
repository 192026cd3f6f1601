// Loading a document: reading the file, then parsing (memhost_json_parse),
// building (memhost_json_build) and the document's own validation, with
// one message for the first refusal.
#include "memhost_json.h"

#include "memhost_json_build.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace memhost {

namespace {

using namespace jsonload;

LoadResult refused(std::string error) {
  LoadResult r;
  r.error = std::move(error);
  return r;
}

// One attempt at loading; `streaming` hands the top-level lists to the
// loader element by element. Sets `again` when the lists came in an order
// that cannot be streamed.
LoadResult loadText(const std::string &textIn, const LoadOptions &options,
                    const std::string &source, bool streaming, bool &again) {
  auto doc = std::make_unique<MemDocument>();
  doc->setFolder(options.folder).setFileName(options.fileName);
  Packed packed;
  DocumentBuilder loader(*doc, options.folder, packed);
  DocumentParser builder(streaming ? &loader : nullptr, packed);
  bool parsed = false;
  try {
    parsed = builder.parse(textIn);
  } catch (const std::bad_alloc &) {
    const std::string where = builder.abandon();
    doc.reset();
    return refused(placed(source, where, kNoMemory));
  } catch (const json::exception &e) {
    return refused(placed(source, builder.path(), e.what()));
  }
  if (builder.outOfOrder()) {
    again = true;
    return {};
  }
  if (!parsed) {
    if (builder.syntaxError())
      return refused(placedAt(source, textIn, builder.errorOffset(), builder.error()));
    return refused(placed(source, builder.errorPath(), builder.error()));
  }
  try {
    loader.finish(builder.root(), builder.streamed());
  } catch (const Fail &f) {
    return refused(placed(source, f.path, f.message));
  } catch (const json::exception &e) {
    return refused(placed(source, "", e.what()));
  }
  const auto errors = doc->validate();
  if (!errors.empty()) {
    std::string error = placed(source, errors[0].path, errors[0].message);
    if (errors.size() > 1)
      error += " (and " + std::to_string(errors.size() - 1) + " more problems)";
    return refused(std::move(error));
  }
  LoadResult result;
  result.document = std::move(doc);
  for (const Fail &w : loader.warnings())
    result.warnings.push_back(placed(source, w.path, w.message));
  return result;
}

// Reads a document file whole. Only regular files are read, and only up to
// the limit; the file is opened without blocking, so that a named pipe or a
// device is refused instead of waited on.
bool readDocument(const std::string &path, std::uint64_t maxBytes, std::string &text,
                  std::string &error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot open the document: " + std::strerror(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = path + ": cannot open the document: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    const char *what = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISFIFO(st.st_mode) ? "a named pipe"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a plain file";
    error = path + ": not a regular file (" + what + "); a document is read from a regular file";
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > maxBytes) {
    error = path + ": the document is " + std::to_string(size) + " bytes, more than the limit of " +
            std::to_string(maxBytes) + " bytes";
    return false;
  }
  try {
    // One byte more than the file holds, to see it end; a file that grows
    // while it is read is read up to the limit.
    text.resize(static_cast<std::size_t>(size) + 1);
    std::size_t have = 0;
    for (;;) {
      if (have == text.size()) {
        if (have > maxBytes) {
          error = path + ": the document grew past the limit of " + std::to_string(maxBytes) +
                  " bytes while it was read";
          return false;
        }
        text.resize(std::min<std::uint64_t>(maxBytes + 1, 2 * have + 4096));
      }
      const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        error = path + ": cannot read the document: " + std::strerror(errno);
        return false;
      }
      if (n == 0)
        break;
      have += static_cast<std::size_t>(n);
    }
    text.resize(have);
  } catch (const std::bad_alloc &) {
    error = path + ": not enough memory to read the document (" + std::to_string(size) + " bytes)";
    return false;
  }
  return true;
}

} // namespace

LoadResult loadDocumentString(const std::string &textIn, const LoadOptions &options,
                              const std::string &source) {
  if (textIn.size() > options.maxBytes)
    return refused(source + ": the document is " + std::to_string(textIn.size()) +
                   " bytes, more than the limit of " + std::to_string(options.maxBytes) + " bytes");
  try {
    bool again = false;
    LoadResult result = loadText(textIn, options, source, true, again);
    if (again)
      result = loadText(textIn, options, source, false, again);
    return result;
  } catch (const std::bad_alloc &) {
    return refused(placed(source, "", kNoMemory));
  }
}

LoadResult loadDocumentFile(const std::string &path, std::uint64_t maxBytes) {
  std::string text, error;
  if (!readDocument(path, maxBytes, text, error))
    return refused(std::move(error));
  std::error_code ec;
  std::filesystem::path file = std::filesystem::absolute(path, ec);
  if (ec)
    file = path;
  file = file.lexically_normal();
  LoadOptions options;
  options.folder = file.parent_path().string();
  options.fileName = file.stem().string() + ".c4d";
  options.maxBytes = maxBytes;
  return loadDocumentString(text, options, path);
}

} // namespace memhost
