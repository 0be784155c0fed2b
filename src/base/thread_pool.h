#pragma once
// Small concurrency helpers: a bounded thread pool, a wait group and a counting
// semaphore.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pvx {

// A fixed number of threads running submitted tasks in submission order.
// The destructor runs the queued tasks to the end, then joins the threads.
class ThreadPool {
 public:
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(std::function<void()> task);
  size_t size() const { return threads_.size(); }

  // The number of threads worth starting for CPU-bound work on this machine.
  static size_t hardwareThreads();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Counts outstanding work; wait() returns once the count is back at zero.
class WaitGroup {
 public:
  void add(long n = 1);
  void done();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  long count_ = 0;
};

// A counting semaphore with a fixed capacity.
class Semaphore {
 public:
  explicit Semaphore(long capacity) : available_(capacity) {}
  void acquire();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  long available_;
};

}  // namespace pvx
