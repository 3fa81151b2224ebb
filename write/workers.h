// A fixed set of threads that run one batch of tasks at a time while the
// thread that started the batch goes on with other work.
#ifndef EPSFILTER_WRITE_WORKERS_H
#define EPSFILTER_WRITE_WORKERS_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace epswrite {

class WorkerPool {
 public:
  // A task gets its index in the batch and the number of the worker that
  // runs it (0 .. workers() - 1), for state a worker keeps between tasks.
  using Task = std::function<void(int32_t index, int32_t worker)>;

  // Starts up to `threads` threads; as many as the system grants.  With
  // none, wait() runs the batch on the calling thread.
  explicit WorkerPool(int32_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The number of workers that tasks are told of: at least 1.
  int32_t workers() const;

  // Runs task(0) .. task(count - 1) on the threads.  The batch before must
  // have been waited for.
  void start(int32_t count, Task task);
  // Returns once every task of the batch has run.
  void wait();

 private:
  void work(int32_t worker);

  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Task task_;
  int32_t count_ = 0;      // tasks in the batch
  int32_t next_ = 0;       // the next task to hand out
  int32_t finished_ = 0;   // tasks run
  uint64_t batch_ = 0;     // counts batches, so that a worker sees a new one
  bool stopping_ = false;
};

}  // namespace epswrite

#endif
