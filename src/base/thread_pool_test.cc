/*
 * Runs real threads and checks totals after the wait group drains, so the outcome does not depend
 * on scheduling.
 */
#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>

namespace pvx {
namespace {

// Each task above depth 6 spawns two more: 1 + 2 + 4 + ... + 64 = 127 runs.
TEST(ThreadPool, TasksSpawningTasksFinishBeforeWaitReturns) {
  ThreadPool pool(2);
  WaitGroup wg;
  std::atomic<int> count{0};
  std::function<void(int)> spawn = [&](int depth) {
    count++;
    if (depth < 6)
      for (int i = 0; i < 2; ++i) {
        // Counted before submitting and before the parent's done(), so the count cannot touch zero
        // early.
        wg.add();
        pool.submit([&, depth] {
          spawn(depth + 1);
          wg.done();
        });
      }
  };
  wg.add();
  pool.submit([&] {
    spawn(0);
    wg.done();
  });
  wg.wait();
  EXPECT_EQ(count.load(), 127);
}

TEST(Semaphore, BoundsConcurrentHolders) {
  ThreadPool pool(8);
  Semaphore sem(3);
  WaitGroup wg;
  std::atomic<int> inside{0}, peak{0};
  for (int i = 0; i < 64; ++i) {
    wg.add();
    pool.submit([&] {
      sem.acquire();
      int now = ++inside;
      int p = peak.load();
      // A failed exchange reloads p, so the loop ends once the peak is at least now.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::yield();
      --inside;
      sem.release();
      wg.done();
    });
  }
  wg.wait();
  EXPECT_LE(peak.load(), 3);
}

}  // namespace
}  // namespace pvx
