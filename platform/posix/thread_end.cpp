// Thread-end watch on a pthread key whose destructor runs as a watched
// thread ends, with the key's value.
#include "platform/posix/thread_end.h"

#include <pthread.h>

#include <atomic>

namespace platform {

namespace {

pthread_key_t endKey;
std::atomic<bool> watching{false};
std::atomic<ThreadEndFn> endFn{nullptr};

void threadEnded(void* value) {
  if (ThreadEndFn fn = endFn.load()) fn(value);
}

}  // namespace

bool threadEndOpen(ThreadEndFn onEnd) {
  if (watching.load()) return true;
  if (pthread_key_create(&endKey, threadEnded) != 0) return false;
  endFn.store(onEnd);
  watching.store(true);
  return true;
}

void threadEndWatch(void* value) {
  if (watching.load()) pthread_setspecific(endKey, value);
}

void threadEndClose() {
  if (!watching.exchange(false)) return;
  endFn.store(nullptr);
  pthread_key_delete(endKey);
}

}  // namespace platform
