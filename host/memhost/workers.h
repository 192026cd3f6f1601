// The host side's threads: the in-memory host's parallel work service
// (MemHost::parallelFor, on oneTBB) aside, the one place where the host
// side starts threads of its own, for work beside its caller (the asset
// import's conversion of faces and faulting in of the document's arrays).
// Threads are started here and nowhere else, so that the fallback where the
// system gives none is one path, and tests can take it.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace memhost {

class Workers {
public:
  Workers() = default;
  ~Workers() { join(); }
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;

  // Starts up to `count` threads, each running `work` (copied for each).
  // Where the system gives fewer (or the limit below is lower), fewer run;
  // with none the caller does the work itself. Returns how many run now.
  unsigned start(unsigned count, const std::function<void()> &work);
  // Waits for every thread started.
  void join();
  bool empty() const { return threads_.empty(); }

  // The most threads one start() gives, process-wide (forked processes
  // inherit it): the machine's hardware threads by default; 0 makes every
  // caller work alone, as where the system gives no threads.
  static void setLimit(unsigned limit);
  static unsigned limit();

private:
  std::vector<std::thread> threads_;
};

} // namespace memhost
