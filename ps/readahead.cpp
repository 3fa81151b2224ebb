#include "ps/readahead.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "frame/kernel.h"

namespace {

constexpr uint32_t PAGE = 4096;

// A slot the caller waits for is usually the one being read, some tens of
// microseconds away (the reader copies 256 KiB): spin for about that long
// (4000 pauses) before sleeping, as a sleep and a wake-up cost more.
constexpr int32_t SPINS = 4000;

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

struct PsReadAhead {
  KrnHandle file = -1;
  int64_t limit = -1;          // bytes the reader may still read; -1: all
  uint32_t firstRead = 0;      // the first read ends on a page of the file
  uint8_t* block = nullptr;    // as allocated
  uint8_t* slots = nullptr;    // READ_AHEAD_SLOTS x READ_AHEAD_SLOT, on a page
  uint32_t lengths[READ_AHEAD_SLOTS] = {};
  std::thread reader;

  // filled: slots the reader has filled; freed: slots the caller gave back.
  // The reader fills slot filled % N while filled - freed < N; the caller
  // reads slot taken % N while taken < filled.
  std::atomic<uint64_t> filled{0};
  std::atomic<uint64_t> freed{0};
  std::atomic<bool> ended{false};   // the reader has read its last slot
  std::atomic<bool> stopping{false};
  uint64_t taken = 0;               // the caller's: slots taken
  bool holding = false;             // the caller holds slot (taken - 1)
  uint64_t readBytes = 0;           // the reader's: bytes read in all
  uint64_t takenBytes = 0;          // the caller's: bytes of the slots taken

  std::mutex lock;
  std::condition_variable wake;  // a slot was filled, freed, or stop
};

namespace {

void readerLoop(PsReadAhead* a) {
  for (;;) {
    const uint64_t n = a->filled.load(std::memory_order_relaxed);
    // Wait for a free slot.
    if (n - a->freed.load(std::memory_order_acquire) >= READ_AHEAD_SLOTS) {
      std::unique_lock<std::mutex> held(a->lock);
      a->wake.wait(held, [a, n] {
        return a->stopping.load() || n - a->freed.load() < READ_AHEAD_SLOTS;
      });
    }
    if (a->stopping.load(std::memory_order_acquire)) break;
    uint32_t want = n == 0 ? a->firstRead : READ_AHEAD_SLOT;
    if (a->limit >= 0 && a->limit < want) want = static_cast<uint32_t>(a->limit);
    uint8_t* slot = a->slots + (n % READ_AHEAD_SLOTS) * READ_AHEAD_SLOT;
    const int32_t got = want > 0 ? krnRead(a->file, slot, want) : 0;
    if (got <= 0) break;
    const auto count = static_cast<uint32_t>(got) < want ? static_cast<uint32_t>(got) : want;
    a->readBytes += count;
    if (a->limit >= 0) a->limit -= count;
    a->lengths[n % READ_AHEAD_SLOTS] = count;
    {
      std::lock_guard<std::mutex> held(a->lock);
      a->filled.store(n + 1, std::memory_order_release);
    }
    a->wake.notify_all();
  }
  {
    std::lock_guard<std::mutex> held(a->lock);
    a->ended.store(true, std::memory_order_release);
  }
  a->wake.notify_all();
}

}  // namespace

PsReadAhead* psReadAheadStart(KrnHandle file, int64_t limit) {
  const int32_t at = krnSeek(file, 0, KRN_SEEK_CUR);
  if (at < 0) return nullptr;
  auto* a = new (std::nothrow) PsReadAhead;
  if (!a) return nullptr;
  constexpr uint32_t bytes = READ_AHEAD_SLOTS * READ_AHEAD_SLOT;
  a->block = static_cast<uint8_t*>(krnAlloc(bytes + PAGE));
  if (!a->block) {
    delete a;
    return nullptr;
  }
  const auto address = reinterpret_cast<uintptr_t>(a->block);
  a->slots = a->block + (PAGE - address % PAGE) % PAGE;
  a->file = file;
  a->limit = limit;
  // Every read after the first starts on a page of the file and fills a
  // slot on a page: the kernel copies page to page, straight into it.
  a->firstRead = READ_AHEAD_SLOT - static_cast<uint32_t>(at) % PAGE;
  try {
    a->reader = std::thread(readerLoop, a);
  } catch (...) {
    krnFree(a->block);
    delete a;
    return nullptr;
  }
  return a;
}

uint32_t psReadAheadNext(PsReadAhead* a, const uint8_t** bytes) {
  if (a->holding) {
    a->holding = false;
    {
      std::lock_guard<std::mutex> held(a->lock);
      a->freed.store(a->taken, std::memory_order_release);
    }
    a->wake.notify_all();
  }
  const uint64_t want = a->taken;
  auto ready = [a, want] {
    return a->filled.load(std::memory_order_acquire) > want ||
           a->ended.load(std::memory_order_acquire);
  };
  for (int32_t i = 0; i < SPINS && !ready(); ++i) spinPause();
  if (!ready()) {
    std::unique_lock<std::mutex> held(a->lock);
    a->wake.wait(held, ready);
  }
  if (a->filled.load(std::memory_order_acquire) <= want) return 0;  // ended
  const uint32_t slot = static_cast<uint32_t>(want % READ_AHEAD_SLOTS);
  *bytes = a->slots + static_cast<size_t>(slot) * READ_AHEAD_SLOT;
  a->taken = want + 1;
  a->holding = true;
  a->takenBytes += a->lengths[slot];
  return a->lengths[slot];
}

int64_t psReadAheadStop(PsReadAhead* a) {
  {
    std::lock_guard<std::mutex> held(a->lock);
    a->stopping.store(true, std::memory_order_release);
  }
  a->wake.notify_all();
  if (a->reader.joinable()) a->reader.join();
  const int64_t untaken = static_cast<int64_t>(a->readBytes - a->takenBytes);
  krnFree(a->block);
  delete a;
  return untaken;
}
