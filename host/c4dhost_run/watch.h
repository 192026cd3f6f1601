// --watch: the host program keeps running after its command and reloads the
// document file whenever it changes on disk. The reloaded document keeps the
// identity and change counters of what stayed the same (memhost_reload.h),
// becomes the active document, and the plugin hears the host's change
// message, as it would after an edit in the real host.
#pragma once

#include "document_loaders.h"
#include "memhost.h"
#include "run_host.h"

#include <memory>
#include <string>

namespace c4dhost {

struct WatchOptions {
  int pollMilliseconds = 50;
  int reloads = 0;     // stop after this many reloads; 0: until SIGINT or SIGTERM
  bool times = false;  // the reload's and the change message's seconds on standard error
  AssetSettings asset; // an asset file is read again as the first time
};

// Watches `path` until SIGINT or SIGTERM (the host program's break signals:
// one that arrives during a sync Update cancels it) or the reload count. A file that
// cannot be read (half written, or wrong) is reported and the document kept
// as it was; watching goes on. Returns the exit status: 0, or 130/143 after
// a signal.
int watchDocument(RunHost &host, const std::string &path,
                  std::unique_ptr<memhost::MemDocument> &doc, const WatchOptions &options);

} // namespace c4dhost
