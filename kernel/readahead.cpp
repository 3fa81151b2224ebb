// Read-ahead for handles that read a large file from start to end.
//
// Why a thread.  The evaluator reads a large EPS in 256 KiB reads and
// decodes each before it asks for the next.  Done synchronously, the
// kernel's copy out of the page cache (from memory the processor has not
// seen, plus its page lookups) is a third of that thread's time.  Here a
// background thread makes those reads one step ahead, into a ring that
// stays in the processor's caches, and the caller's copy out of it is a
// plain copy of cached memory.  The operating system's own read-ahead does
// not help there: it fills the page cache, not the caller's buffer.
//
// The bound.  SLOTS slots of SLOT bytes: 1 MiB a ring, and one thread; at
// most READ_AHEAD_MAX_THREADS rings live in the process, and a ring starts
// only where a core is idle: while the process has no more handles open
// for reading than half its cores, and the system runs fewer threads than
// the process has cores (/proc/stat's procs_running, read once a start).
// The thread costs more processor time than it saves the caller (its copy
// out of the page cache plus the caller's copy out of the ring, on two
// cores), which pays only on a core that would be idle: a batch of 15
// large loads on 15 cores measured slower with rings.  A handle refused
// reads synchronously.  A ring lives from its trigger (readahead.h) to the
// handle's close, which stops and joins its thread.  Eight slots of
// 128 KiB rather than four of 256 KiB, under the evaluator's 256 KiB reads:
// the thread gets slots back half a read sooner.  (The two measured within
// each other's noise; 2 MiB rings were no faster, 512 KiB ones slower.)
//
// Same answers as a synchronous read.  The ring only ever serves bytes it
// read whole and without error, from a file whose size and times have not
// changed since just before it read them (each slot keeps the fstat it took
// before its read, and every serve compares it with a fresh one).
// Anything else (a failed read, the end of the file as it was, a change of
// the file, a position the ring does not hold) stops the ring and leaves
// the read to the caller, so that the answer, the error and the end of the
// file are the ones the caller's own read gives.  A change the file's times
// cannot show (one within their granularity, on a file system that keeps
// coarse times) goes unseen, as it does for the bytes of a handle's window.
//
// Slots sit at file offsets that are multiples of the page, each slot at a
// page boundary of memory, so that the thread's reads are page to page
// (internal.h); the copy out to the caller goes through copyBytes.
#include "readahead.h"

#include <atomic>

#include "internal.h"

#if defined(_WIN32)

// Windows reads synchronously.
namespace kernel {
ReadAhead* readAheadOpen(int, int64_t, int32_t) { return nullptr; }
}  // namespace kernel

extern "C" {
KRN_EXPORT void KRNAPI krnReadAheadMindLoad(int32_t) {}
}

namespace kernel {
void readAheadRestart(ReadAhead*, int64_t) {}
bool readAheadRunning(const ReadAhead*) { return false; }
uint32_t readAheadServe(ReadAhead*, int64_t, uint8_t*, uint32_t) { return 0; }
void readAheadClose(ReadAhead*) {}
}  // namespace kernel

extern "C" {
KRN_EXPORT int32_t KRNAPI krnReadAheadThreads(void) { return 0; }
KRN_EXPORT int64_t KRNAPI krnReadAheadServed(void) { return 0; }
}

#else

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kernel {

namespace {

constexpr uint32_t SLOT = 128u << 10;
constexpr uint32_t SLOTS = 8;
static_assert(SLOT % PAGE == 0, "slots hold whole pages");

std::atomic<int32_t> liveThreads{0};
std::atomic<int64_t> servedBytes{0};

// What fstat says of the file's size and times.
struct Stamp {
  int64_t size = -1;
  int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  bool operator==(const Stamp&) const = default;
};

bool stampOf(int fd, Stamp* s) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  s->size = static_cast<int64_t>(st.st_size);
  s->mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  s->mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  s->ctimeSec = static_cast<int64_t>(st.st_ctim.tv_sec);
  s->ctimeNsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return true;
}

enum class State : uint8_t { FREE, FILLING, READY };

struct Slot {
  State state = State::FREE;
  int64_t offset = 0;  // file offset of the slot's first byte
  int64_t got = 0;     // bytes read, -1 for a failed read
  Stamp stamp;         // the file just before the read
};

}  // namespace

struct ReadAhead {
  int fd = -1;
  uint8_t* data = nullptr;  // SLOTS * SLOT bytes, page-aligned
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;    // the thread waits for work or a stop
  std::condition_variable filled;  // the caller waits for a slot's read
  // Shared, under lock.  Slots are used in ring order: the caller takes
  // them from head, the thread fills them from tail.  A READY slot's bytes
  // belong to the caller, a FILLING slot's to the thread.
  std::array<Slot, SLOTS> slots{};
  uint32_t head = 0;
  uint32_t tail = 0;
  int64_t next = 0;          // file offset the thread reads next
  uint64_t generation = 0;   // advanced at each stop: a read under way
                             // when it came is thrown away
  bool reading = false;      // the thread goes on reading
  uint32_t used = 0;         // slots READY or FILLING
  bool topped = false;       // the thread filled the ring and waits for
                             // half of it back
  bool stop = false;         // the thread ends
};

namespace {

uint8_t* slotData(ReadAhead* r, uint32_t i) {
  return r->data + static_cast<size_t>(i) * SLOT;
}

void run(ReadAhead* r) {
  std::unique_lock<std::mutex> guard(r->lock);
  for (;;) {
    // Once the ring is full the thread sleeps until half of it is back, and
    // then reads that half in one go: one wake-up every few slots, not one
    // a slot.
    r->wake.wait(guard, [r] {
      return r->stop || (r->reading && r->slots[r->tail].state == State::FREE &&
                         (!r->topped || r->used <= SLOTS / 2));
    });
    if (r->stop) return;
    r->topped = false;
    ++r->used;
    const uint32_t i = r->tail;
    const int64_t at = r->next;
    const uint64_t generation = r->generation;
    r->slots[i].state = State::FILLING;
    guard.unlock();
    Stamp stamp;
    int64_t got = -1;
    if (stampOf(r->fd, &stamp) && !readAheadFaultHere())
      got = osReadAt(r->fd, at, slotData(r, i), SLOT);
    guard.lock();
    Slot& s = r->slots[i];
    if (generation != r->generation) {
      // Stopped while reading: the caller gave the slots up meanwhile.
      s.state = State::FREE;
      --r->used;
      continue;
    }
    s.state = State::READY;
    s.offset = at;
    s.got = got;
    s.stamp = stamp;
    r->tail = (i + 1) % SLOTS;
    r->next = at + SLOT;
    if (got != SLOT) r->reading = false;  // the end, or a failure: no further
    if (r->used == SLOTS) r->topped = true;
    r->filled.notify_one();
  }
}

// Stops reading and gives every slot up.  A read under way is thrown away
// when it returns; nobody waits for it.
void halt(ReadAhead* r) {
  r->reading = false;
  ++r->generation;
  for (Slot& s : r->slots) {
    if (s.state == State::READY) {
      s.state = State::FREE;
      --r->used;
    }
  }
  r->topped = false;
  // The thread's FILLING slot becomes FREE when its read returns; it is the
  // slot at tail, where the thread goes on.
  r->head = r->tail;
}

// The caller is done with the head slot.  Called with the lock held.
void giveBack(ReadAhead* r, Slot& s) {
  s.state = State::FREE;
  r->head = (r->head + 1) % SLOTS;
  if (--r->used == SLOTS / 2) r->wake.notify_one();
}

// Called with the lock held.
void start(ReadAhead* r, int64_t at) {
  halt(r);
  r->next = at & ~static_cast<int64_t>(PAGE - 1);
  r->reading = true;
  r->wake.notify_one();
}

// The cores this process may run on.
int32_t usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int32_t>(std::thread::hardware_concurrency());
}

std::atomic<bool> mindLoad{true};

// True unless the system runs as many threads as this process has cores
// (or more) right now.  Where that cannot be read, true.
bool aCoreIsIdle(int32_t cores) {
  if (!mindLoad.load(std::memory_order_relaxed)) return true;
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  // procs_running comes after a line per core and one of interrupt counts:
  // 64 KiB holds them for far more cores than a process can use here.
  constexpr size_t TEXT = 64 * 1024;
  std::unique_ptr<char[]> text(new (std::nothrow) char[TEXT]);
  const int64_t n = text ? osReadAt(fd, 0, text.get(), TEXT - 1) : -1;
  ::close(fd);
  if (n <= 0) return true;
  text[static_cast<size_t>(n)] = '\0';
  const char* line = std::strstr(text.get(), "\nprocs_running ");
  if (!line) return true;
  const long running = std::strtol(line + 15, nullptr, 10);
  return running < cores;  // the caller's own thread is among them
}

}  // namespace

ReadAhead* readAheadOpen(int fd, int64_t at, int32_t readers) {
  static const int32_t cores = usableCores();
  if (readers > cores / 2 || !aCoreIsIdle(cores)) return nullptr;
  if (liveThreads.fetch_add(1, std::memory_order_relaxed) >= READ_AHEAD_MAX_THREADS) {
    liveThreads.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  auto* r = new (std::nothrow) ReadAhead;
  if (r)
    r->data = static_cast<uint8_t*>(::operator new[](
        size_t{SLOTS} * SLOT, std::align_val_t{PAGE}, std::nothrow));
  if (r && r->data) {
    r->fd = fd;
    {
      std::lock_guard<std::mutex> guard(r->lock);
      start(r, at);
    }
    try {
      r->thread = std::thread(run, r);
      return r;
    } catch (...) {
      // No thread to be had: the handle reads synchronously.
    }
  }
  if (r) {
    ::operator delete[](r->data, std::align_val_t{PAGE}, std::nothrow);
    delete r;
  }
  liveThreads.fetch_sub(1, std::memory_order_relaxed);
  return nullptr;
}

void readAheadRestart(ReadAhead* r, int64_t at) {
  std::lock_guard<std::mutex> guard(r->lock);
  start(r, at);
}

bool readAheadRunning(const ReadAhead* r) {
  auto* ring = const_cast<ReadAhead*>(r);
  std::lock_guard<std::mutex> guard(ring->lock);
  return ring->reading || ring->slots[ring->head].state == State::READY;
}

uint32_t readAheadServe(ReadAhead* r, int64_t at, uint8_t* out,
                        uint32_t count) {
  std::unique_lock<std::mutex> guard(r->lock);
  Stamp now;
  bool stamped = false;
  uint32_t done = 0;
  while (done < count) {
    const uint32_t i = r->head;
    Slot& s = r->slots[i];
    if (s.state != State::READY) {
      if (!r->reading) break;  // nothing more comes
      r->filled.wait(guard);   // the thread is on it, or about to be
      continue;
    }
    const int64_t p = at + done;
    if (p < s.offset || p >= r->next) {
      halt(r);  // elsewhere: the ring holds nothing for the caller
      break;
    }
    if (p >= s.offset + SLOT) {
      // Skipped over (a seek forward within the ring): give the slot back.
      if (s.got != SLOT) {
        halt(r);
        break;
      }
      giveBack(r, s);
      continue;
    }
    if (!stamped) {
      stamped = stampOf(r->fd, &now);
      if (!stamped) {
        halt(r);
        break;
      }
    }
    if (!(s.stamp == now) || s.got < 0 || p >= s.offset + s.got) {
      halt(r);  // changed since, failed, or the end as it was then
      break;
    }
    const int64_t left = s.offset + s.got - p;
    const uint32_t n = left < count - done ? static_cast<uint32_t>(left) : count - done;
    // The slot is the caller's while READY: copied without the lock, so the
    // thread reads on meanwhile.
    guard.unlock();
    copyBytes(out + done, slotData(r, i) + (p - s.offset), n);
    guard.lock();
    done += n;
    if (p + n == s.offset + SLOT) {
      giveBack(r, s);
    }
  }
  if (done > 0) servedBytes.fetch_add(done, std::memory_order_relaxed);
  return done;
}

void readAheadClose(ReadAhead* r) {
  if (!r) return;
  {
    std::lock_guard<std::mutex> guard(r->lock);
    r->stop = true;
    r->wake.notify_one();
  }
  r->thread.join();
  ::operator delete[](r->data, std::align_val_t{PAGE}, std::nothrow);
  delete r;
  liveThreads.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace kernel

extern "C" {

KRN_EXPORT int32_t KRNAPI krnReadAheadThreads(void) {
  return kernel::liveThreads.load(std::memory_order_relaxed);
}

KRN_EXPORT int64_t KRNAPI krnReadAheadServed(void) {
  return kernel::servedBytes.load(std::memory_order_relaxed);
}

KRN_EXPORT void KRNAPI krnReadAheadMindLoad(int32_t on) {
  kernel::mindLoad.store(on != 0, std::memory_order_relaxed);
}

}  // extern "C"

#endif
