// --watch: the host program keeps running after its command and reloads the
// document file whenever it changes on disk. The reloaded document keeps the
// identity and change counters of what stayed the same (memhost_reload.h),
// becomes the active document, and the plugin hears the host's change
// message, as it would after an edit in the real host.
#pragma once

#include "document_loaders.h"
#include "memhost.h"
#include "run_host.h"

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace c4dhost {

// What identifies the file's content as the watch polls it.
struct FileState {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  bool operator==(const FileState &o) const;
};
FileState stateOf(const std::string &path);

struct WatchOptions {
  int pollMilliseconds = 50;
  int reloads = 0;     // stop after this many reloads; 0: until SIGINT or SIGTERM
  bool times = false;  // the reload's and the change message's seconds on standard error
  AssetSettings asset; // an asset file is read again as the first time
  // The file as it was when the document was read; unset: as it is when the
  // watch starts.
  std::optional<FileState> loaded;
  // Run after each reload's change message, with the new document (an
  // Export exports it again); its answer becomes the watch's exit status
  // unless a signal ends the watch.
  std::function<int(memhost::MemDocument &)> afterReload;
};

// Watches `path` until SIGINT or SIGTERM (the host program's break signals:
// one that arrives during a sync Update cancels it) or the reload count. A file that
// cannot be read (half written, or wrong) is reported and the document kept
// as it was; watching goes on. Returns the exit status: 0 (or the last
// answer of afterReload), or 130/143 after a signal.
int watchDocument(RunHost &host, const std::string &path,
                  std::unique_ptr<memhost::MemDocument> &doc, const WatchOptions &options);

} // namespace c4dhost
