// The faulter that brings in the pages of the document's big arrays beside
// their appends: it stays a bounded distance ahead of what an array holds,
// and stops on request.
#include "sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using assetimport::detail::RoomFaulter;

// Bytes of [begin, begin + bytes) in memory, in whole pages.
std::size_t resident(const void *begin, std::size_t bytes) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(page - 1);
  std::vector<unsigned char> in((last - first) / page);
  if (in.empty() || ::mincore(reinterpret_cast<void *>(first), last - first, in.data()) != 0)
    return 0;
  std::size_t n = 0;
  for (unsigned char c : in)
    n += c & 1;
  return n * page;
}

// Waits up to a few seconds for the resident bytes to reach `least`.
std::size_t waitFor(const void *begin, std::size_t bytes, std::size_t least) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t now = resident(begin, bytes);
  while (now < least && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    now = resident(begin, bytes);
  }
  return now;
}

TEST(RoomFaulter, StaysABoundedDistanceAheadOfWhatTheArrayHolds) {
  // A room of 256 MiB of which nothing has been written: a claim that no
  // data follows.
  constexpr std::size_t kRoom = std::size_t(256) << 20;
  constexpr std::size_t kMiB = std::size_t(1) << 20;
  std::vector<std::uint8_t> v;
  v.reserve(kRoom);
  ASSERT_LT(resident(v.data(), kRoom), kMiB);

  RoomFaulter faulter;
  faulter.start({{v.data(), kRoom}});
  if (waitFor(v.data(), kRoom, RoomFaulter::kAhead - kMiB) < kMiB)
    GTEST_SKIP() << "the system does not fault memory in on request";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(resident(v.data(), kRoom), RoomFaulter::kAhead + kMiB);

  // As the array fills, the faulter follows it.
  const std::size_t held = 32 * kMiB;
  faulter.filled(v.data(), held);
  EXPECT_GE(waitFor(v.data(), kRoom, held + RoomFaulter::kAhead - kMiB),
            held + RoomFaulter::kAhead - kMiB);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(resident(v.data(), kRoom), held + RoomFaulter::kAhead + kMiB);

  // Stopped, it leaves the room alone: the array may move.
  faulter.stop();
  faulter.filled(v.data(), kRoom);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(resident(v.data(), kRoom), held + RoomFaulter::kAhead + kMiB);
  v.shrink_to_fit();
}

// Where no thread can be had, the faulter does nothing and the appends
// bring in their own pages.
TEST(RoomFaulter, WithoutThreadsLeavesTheRoomToTheAppends) {
  constexpr std::size_t kRoom = std::size_t(64) << 20;
  std::vector<std::uint8_t> v;
  v.reserve(kRoom);
  const unsigned limit = memhost::Workers::limit();
  memhost::Workers::setLimit(0);
  RoomFaulter faulter;
  faulter.start({{v.data(), kRoom}});
  faulter.filled(v.data(), kRoom / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LT(resident(v.data(), kRoom), std::size_t(1) << 20);
  faulter.stop();
  memhost::Workers::setLimit(limit);
}

// The host side's threads: as many as asked for up to the limit, each
// running the work; with a limit of 0, none, and the caller works alone.
TEST(Workers, StartUpToTheLimitAndJoin) {
  const unsigned limit = memhost::Workers::limit();
  EXPECT_GE(limit, 1u);
  for (const unsigned cap : {0u, 1u, 3u}) {
    SCOPED_TRACE(cap);
    memhost::Workers::setLimit(cap);
    std::atomic<int> ran{0};
    memhost::Workers workers;
    const unsigned started = workers.start(3, [&] { ++ran; });
    EXPECT_EQ(started, cap);
    EXPECT_EQ(workers.empty(), cap == 0);
    workers.join();
    EXPECT_EQ(ran.load(), int(cap));
    EXPECT_TRUE(workers.empty());
  }
  memhost::Workers::setLimit(limit);
}

} // namespace
