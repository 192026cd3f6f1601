/*
 * Starts extra threads up to a process-wide atomic limit, stops asking at the first refusal and
 * does not pass that refusal on, and leaves the waiting to join.
 */
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace memhost {

namespace {
// hardware_concurrency may return 0 when the number is unknown; max then makes the default 1.
std::atomic<unsigned> workerLimit{std::max(1u, std::thread::hardware_concurrency())};
} // namespace

void Workers::setLimit(unsigned limit) {
  workerLimit.store(limit);
}

unsigned Workers::limit() {
  return workerLimit.load();
}

unsigned Workers::start(unsigned count, const std::function<void()> &work) {
  count = std::min(count, limit());
  for (unsigned i = 0; i < count; ++i) {
    try {
      threads_.emplace_back(work);
    } catch (const std::system_error &) {
      break;
    } catch (const std::bad_alloc &) {
      break;
    }
  }
  return static_cast<unsigned>(threads_.size());
}

void Workers::join() {
  for (std::thread &thread : threads_)
    thread.join();
  threads_.clear();
}

} // namespace memhost
