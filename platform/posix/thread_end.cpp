// Thread-end watch on a pthread key whose destructor runs as a watched
// thread ends.  The key's value is only a mark: non-null means "watched".
#include "platform/posix/thread_end.h"

#include <pthread.h>

#include <atomic>

namespace platform {

namespace {

pthread_key_t endKey;
std::atomic<bool> watching{false};
std::atomic<ThreadEndFn> endFn{nullptr};

int watchedMark;

void threadEnded(void*) {
  if (ThreadEndFn fn = endFn.load()) fn();
}

}  // namespace

bool threadEndOpen(ThreadEndFn onEnd) {
  if (watching.load()) return true;
  if (pthread_key_create(&endKey, threadEnded) != 0) return false;
  endFn.store(onEnd);
  watching.store(true);
  return true;
}

void threadEndWatch() {
  if (watching.load()) pthread_setspecific(endKey, &watchedMark);
}

void threadEndClose() {
  if (!watching.exchange(false)) return;
  endFn.store(nullptr);
  pthread_key_delete(endKey);
}

}  // namespace platform
