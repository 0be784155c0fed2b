/*
 * Worker threads share one queue under a mutex: submit() appends and wakes one worker, and run()
 * takes from the front and calls the task with the mutex released, so a task may itself submit
 * more. WaitGroup and Semaphore keep a count under their own mutex and block until it allows them
 * on.
 */
#include "base/thread_pool.h"

#include <algorithm>

namespace pvx {

ThreadPool::ThreadPool(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

size_t ThreadPool::hardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

void ThreadPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end a worker; it leaves once the queue is empty too, which is how
      // queued tasks still run before the destructor's joins return.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void WaitGroup::add(long n) {
  std::lock_guard lock(mutex_);
  count_ += n;
}

void WaitGroup::done() {
  std::lock_guard lock(mutex_);
  // Notified with the mutex held, so a waiter cannot return and destroy the group before the call
  // is made.
  if (--count_ == 0) zero_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [this] { return count_ <= 0; });
}

void Semaphore::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [this] { return available_ > 0; });
  --available_;
}

void Semaphore::release() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  freed_.notify_one();
}

}  // namespace pvx
