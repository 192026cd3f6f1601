/*
 * Polls a file's state and, once a change has settled, loads the file again and swaps the new
 * document in. The loop belongs to watchDocument, with `seen` as the last state acted on. The
 * order of a reload matters: carryOver needs both documents, the host is pointed at the new one
 * before the old one is destroyed, and the change message and afterReload then work on the new
 * one. The break signal is read at each turn and decides the exit status.
 */
#include "watch.h"

#include "document_loaders.h"
#include "memhost_reload.h"

#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

namespace c4dhost {

bool FileState::operator==(const FileState &o) const {
  // Device and inode are compared too, so a file replaced by a rename counts as changed even when
  // size and time agree.
  return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

FileState stateOf(const std::string &path) {
  FileState s;
  struct stat st {};
  // Any stat failure counts as absence: `exists` stays false and the other fields stay at their
  // defaults.
  if (::stat(path.c_str(), &st) != 0)
    return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  return s;
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int watchDocument(RunHost &host, const std::string &path,
                  std::unique_ptr<memhost::MemDocument> &doc, const WatchOptions &options) {
  std::fprintf(stderr, "c4dhost_run: watching %s (Ctrl-C ends)\n", path.c_str());
  // From the state the document was read in: an edit saved while the
  // command ran is the first change.
  FileState seen = options.loaded ? *options.loaded : stateOf(path);
  int reloads = 0;
  int status = 0;
  const auto poll = std::chrono::milliseconds(options.pollMilliseconds);
  while (!breakSignal()) {
    std::this_thread::sleep_for(poll);
    FileState now = stateOf(path);
    // An absent file leaves `seen` alone, so one that vanishes while an editor replaces it is
    // picked up when it is back.
    if (now == seen || !now.exists)
      continue;
    // Wait for the writer to finish: the file must stay the same for one
    // more poll.
    std::this_thread::sleep_for(poll);
    // Still changing: `seen` is not updated, so the next turn compares again.
    if (!(stateOf(path) == now) || breakSignal())
      continue;
    // Set before loading, so a file that fails to load is reported once and tried again after its
    // next change.
    seen = now;
    const auto loadStart = std::chrono::steady_clock::now();
    std::string error;
    std::unique_ptr<memhost::MemDocument> reloaded = loadDocument(path, error, {}, options.asset);
    if (!reloaded) {
      std::fprintf(stderr, "c4dhost_run: %s (the document stays as it was)\n", error.c_str());
      continue;
    }
    const memhost::ReloadSummary summary = memhost::carryOver(*doc, *reloaded);
    const double loadSeconds = secondsSince(loadStart);
    std::fprintf(stderr,
                 "c4dhost_run: reloaded %s: %d objects changed, %d moved, %d materials changed, "
                 "%d added, %d removed\n",
                 path.c_str(), summary.dataChanged, summary.matrixChanged, summary.materialsChanged,
                 summary.added, summary.removed);
    // The plugin may hold nothing of the earlier document past this point:
    // the change message hands it the new one.
    host.setActiveDocument(reloaded.get());
    // This destroys the earlier document, hence the host's switch just above.
    doc = std::move(reloaded);
    const auto messageStart = std::chrono::steady_clock::now();
    host.sendCoreMessage(hostapi::kCoreMessageChange);
    host.statusClear();
    if (options.times)
      std::fprintf(stderr, "c4dhost_run: times: reload %.3f s, change message %.6f s\n",
                   loadSeconds, secondsSince(messageStart));
    if (options.afterReload)
      status = options.afterReload(*doc);
    // Failed loads went back to the loop's start earlier and do not count.
    if (options.reloads > 0 && ++reloads >= options.reloads)
      break;
  }
  if (breakSignal()) {
    std::fprintf(stderr, "c4dhost_run: watch ended\n");
    // SIGINT is 2 and SIGTERM 15, which gives 130 or 143 in place of the last answer of
    // afterReload.
    return 128 + breakSignal();
  }
  return status;
}

} // namespace c4dhost
