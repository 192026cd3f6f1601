// safefile: the one way our programs write a file the user sees and read a
// file that comes from outside.
//
// Writing (Output, writeFile) completes the bytes in a temporary file in the
// target's folder and renames it into place only when every byte is written
// (and synced, when it replaces an earlier file), so that a failure keeps the
// earlier file and removes only the temporary file it made. It never writes
// through a path it did not make:
//   - a symbolic link as the last part of a path the user gave is followed
//     only when it is trusted: outside a shared sticky folder (such as /tmp),
//     or owned there by this user or by the folder's owner; a link planted
//     by anyone else is refused;
//   - a name inside an opened folder (Output::openIn, for the folders we
//     make) is never followed when it is a link;
//   - a device, a pipe or a socket named as the output is written as itself
//     (or refused, as the options say), never removed or replaced;
//   - a folder is refused;
//   - a file registered for this run (the inputs, the outputs already
//     written) is never replaced: identity by device and inode, whatever the
//     spelling of its path.
//
// Reading (openForReading, readFile) opens only regular files, without
// blocking (a named pipe is refused, never waited on), checks what was opened
// with fstat, and refuses a file larger than the caller's limit.
//
// Depends on nothing but the C and C++ libraries. Not thread-safe: one
// thread writes at a time (the registry is process-wide).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace safefile {

// The folder part of a path ("." when it has none, "/" for the root's
// entries) and its last component.
std::string folderOf(const std::string &path);
std::string nameOf(const std::string &path);
// A fresh hidden name for a temporary file beside the file called name:
// "." + the name's first 64 bytes + "." + eight hex digits + ".tmp".
std::string temporaryName(const std::string &name);

// A file's identity: its device and inode.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool valid() const { return device != 0 || inode != 0; }
  bool operator==(const Identity &) const = default;
};
Identity identityOf(const struct stat &st);

struct IdentityHash {
  std::size_t operator()(const Identity &id) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.device) *
                                          0x9E3779B97F4A7C15ULL ^
                                      static_cast<std::uint64_t>(id.inode));
  }
};

// --- The run's registry ------------------------------------------------------

// Marks the file at `path` (links followed) as an input of this run, which no
// output replaces; `what` names it in the refusal ("the input document").
// A path that names no file is ignored. Returns whether a file was marked.
bool protectInput(const std::string &path, const std::string &what = "an input of this run");
// Marks a file by identity.
void protect(Identity id, const std::string &what);
// What the file is to this run ("the input document", "another output of
// this run"), or empty when it is not registered.
std::string protectedAs(Identity id);
// Forgets the files registered as `what` (an output made again, such as a
// preview after a reload, may replace the one before it).
void forget(const std::string &what);
// Forgets every registered file (for tests, and for a program that starts a
// new run in the same process, such as a reload).
void clearRegistry();

// --- Writing -----------------------------------------------------------------

struct WriteOptions {
  // A file already at the target: replaced (Replace) or left, the write then
  // failing with EEXIST (Keep, for names we choose; the check and the
  // placing are one step, so a file that appears meanwhile is kept too).
  enum class Existing { Replace, Keep } existing = Existing::Replace;
  // A device, pipe or socket at the target: written as itself, or refused.
  enum class Special { WriteThrough, Refuse } special = Special::WriteThrough;
  // "-" is standard output (descriptor 1, written as itself); else a file of
  // that name.
  bool dashIsStandardOutput = true;
  // Sync before the rename when an earlier file is replaced.
  bool syncReplacement = true;
  // Permission bits of a new file (the umask applies); an earlier file's
  // mode and owner carry over to its replacement.
  mode_t mode = 0666;
  // How the output appears in the registry once written.
  std::string role = "another output of this run";
};

// One output file being written. open, write..., commit; anything else
// (a failed write, destruction without commit, abandon) removes what it made.
class Output {
public:
  Output() = default;
  ~Output();
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  // Opens the output for `path`. False with error() and reason() on failure;
  // nothing is made then.
  bool open(const std::string &path, const WriteOptions &options = {});
  // Opens the output for `name` (one path component) inside the opened
  // folder `folder`; a link there is never followed: Replace refuses it
  // (ELOOP), Keep counts it as a taken name (EEXIST).
  bool openIn(int folder, const std::string &name, const WriteOptions &options = {});

  // Appends bytes; false (and the output abandoned) when the system refuses.
  bool write(const void *data, std::size_t size);
  bool write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
  // Puts the complete file in place (a device or pipe: closes it). False when
  // the sync, the close or the rename failed; the target is then as it was.
  bool commit();
  // Throws away what was written; the target stays as it was. Never fails.
  void abandon();

  // The descriptor written to while open, else -1.
  int fd() const { return fd_; }
  // True when the bytes go straight to the target (standard output, a
  // device, a pipe): a failure then cannot be undone.
  bool direct() const { return direct_; }
  // Whether an earlier regular file is being replaced.
  bool replacing() const { return hadEarlier_; }
  // The system's error number of the last failure, and its reason in words
  // ("No space left on device", "is the input document", ...).
  int error() const { return error_; }
  const std::string &reason() const { return reason_; }
  // The written file's identity, after commit.
  Identity identity() const { return written_; }

private:
  bool fail(int err, const std::string &why = {});
  bool openTarget(int folder, const std::string &name);
  bool place();
  void closeQuietly();

  WriteOptions options_;
  int fd_ = -1;
  int folder_ = -1;      // the target's folder, opened (owned)
  std::string name_;     // the target's name in it
  std::string tempName_; // the named temporary file in it, while it exists
  bool unnamed_ = false; // written into a file without a name (O_TMPFILE)
  bool direct_ = false;
  bool hadEarlier_ = false;
  bool done_ = false;
  int error_ = 0;
  std::string reason_;
  Identity written_;
};

// Follows the trusted symbolic links at the last part of `path` (see above)
// to the name they lead to, which need not exist. False with the system's
// error number in `err` (ELOOP, EACCES for a link that another user planted
// in a shared folder, with `why` saying so) when they lead nowhere trusted.
bool followTrustedLinks(std::string &path, int &err, std::string &why);

// The whole file at once: open, write, commit. False with the reason (the
// system's words, or why it was refused) in `reason`.
bool writeFile(const std::string &path, std::string_view bytes, std::string &reason,
               const WriteOptions &options = {});
bool writeFileIn(int folder, const std::string &name, std::string_view bytes, std::string &reason,
                 const WriteOptions &options = {});

// --- Folders -----------------------------------------------------------------

// Opens a folder for openIn, not following a link as its last part; with
// `create`, makes it (and missing folders above it) with `mode` when it is
// missing, telling through `made` whether the last part was made. -1 with
// errno on failure.
int openFolder(const std::string &path, bool create, mode_t mode = 0777, bool *made = nullptr);
// A folder only this user may use: made with mode 700 when missing; an
// existing one must be a real folder (no link), owned by this user, and
// open to nobody else. -1 with the reason on failure.
int openPrivateFolder(const std::string &path, std::string &reason);
// Removes the folder if it is empty (a folder made for outputs of which none
// was written).
void removeIfEmpty(const std::string &path);

// --- Reading -----------------------------------------------------------------

// Opens a regular file for reading without blocking: a folder, device, pipe
// or socket is refused ("is a folder", "not a regular file"), as is a file of
// more than maxBytes. The descriptor is checked with fstat (into `st`).
// -1 with the reason on failure.
int openForReading(const std::string &path, struct stat &st, std::string &reason,
                   std::uint64_t maxBytes = UINT64_MAX);
// The same for `name` inside an opened folder, never following a link.
int openForReadingIn(int folder, const std::string &name, struct stat &st, std::string &reason,
                     std::uint64_t maxBytes = UINT64_MAX);
// Reads the rest of an opened file, at most maxBytes (a file that grew past
// its limit while read is refused).
bool readAll(int fd, std::string &bytes, std::string &reason, std::uint64_t maxBytes,
             std::uint64_t sizeHint = 0);
// The whole regular file, at most maxBytes; its identity through `identity`.
bool readFile(const std::string &path, std::string &bytes, std::string &reason,
              std::uint64_t maxBytes, Identity *identity = nullptr);

} // namespace safefile
