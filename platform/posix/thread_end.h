// Linux tells a module of no thread's start or end.  The module meets a
// thread at the thread's first call instead, and asks here to be told when
// that thread ends, on the ending thread, as a thread detach would tell it.
#ifndef EPSFILTER_PLATFORM_POSIX_THREAD_END_H
#define EPSFILTER_PLATFORM_POSIX_THREAD_END_H

namespace platform {

// Called with the value the ending thread was watched with.  By then the
// thread's other thread-local values may already read as null, which is why
// the value travels with the watch.
using ThreadEndFn = void (*)(void* value);

// Starts the watch (at process attach); onEnd runs for every watched thread
// that ends before threadEndClose.  False if the platform has no room.
bool threadEndOpen(ThreadEndFn onEnd);

// The calling thread is watched with value from now on; null stops its
// watch.  Does nothing before threadEndOpen.
void threadEndWatch(void* value);

// Stops the watch (at process detach): no onEnd runs after this, so that no
// thread ending later calls into a module that has gone.
void threadEndClose();

}  // namespace platform

#endif
