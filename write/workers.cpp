/*
 * Hands out the tasks of one batch by index to a fixed set of threads. start publishes a batch
 * under the lock and wakes the threads, which take indices until none remain; wait blocks until
 * the finished count reaches the batch size. Without threads, the whole batch runs inside wait.
 */
#include "write/workers.h"

#include <system_error>

namespace epswrite {

WorkerPool::WorkerPool(int32_t threads) {
  for (int32_t t = 0; t < threads; ++t) {
    try {
      threads_.emplace_back([this, t] { work(t); });
    } catch (const std::system_error&) {
      break;  // the threads started so far do the work
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

int32_t WorkerPool::workers() const {
  return threads_.empty() ? 1 : static_cast<int32_t>(threads_.size());
}

void WorkerPool::start(int32_t count, Task task) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    task_ = std::move(task);
    count_ = count;
    next_ = 0;
    finished_ = 0;
    ++batch_;
  }
  wake_.notify_all();
}

void WorkerPool::wait() {
  if (threads_.empty()) {
    for (; next_ < count_; ++next_) task_(next_, 0);
    finished_ = count_;
    return;
  }
  std::unique_lock<std::mutex> guard(lock_);
  done_.wait(guard, [this] { return finished_ == count_; });
}

void WorkerPool::work(int32_t worker) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return stopping_ || (batch_ != seen && next_ < count_); });
    if (stopping_) return;
    while (next_ < count_) {
      const int32_t index = next_++;
      // The lock is released during the task, so other workers can take indices meanwhile.
      guard.unlock();
      task_(index, worker);
      guard.lock();
      // Counts tasks completed, not handed out, so wait cannot return while one still runs.
      if (++finished_ == count_) done_.notify_all();
    }
    seen = batch_;
  }
}

}  // namespace epswrite
