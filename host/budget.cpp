/*
 * Keeps a process-wide count of reserved bytes under a limit and makes threads wait for room. One
 * mutex guards the limit and the total; a thread-local count tells reserveMemory what the calling
 * thread holds. A release or a new limit wakes all the waiters, and each then checks again whether
 * its request fits.
 */
#include "host/budget.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace host {

namespace {

std::mutex lock;
std::condition_variable released;
uint64_t limit = DEFAULT_MEMORY_BUDGET;
uint64_t used = 0;
thread_local uint64_t heldHere = 0;

}  // namespace

void setMemoryBudget(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(lock);
  limit = bytes;
  released.notify_all();
}

uint64_t memoryBudget() {
  std::lock_guard<std::mutex> guard(lock);
  return limit;
}

uint64_t memoryInUse() {
  std::lock_guard<std::mutex> guard(lock);
  return used;
}

std::string byteWords(uint64_t bytes) {
  static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double v = static_cast<double>(bytes);
  size_t unit = 0;
  // 1536 bytes become 1.5 after one division and print as "1.5 KiB"; 12288 become 12 and print
  // without a decimal.
  while (v >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
    v /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, v < 10 ? "%.1f %s" : "%.0f %s", v, units[unit]);
  return text;
}

bool reserveMemory(uint64_t bytes, const std::string& what, std::string* error) {
  std::unique_lock<std::mutex> guard(lock);
  if (bytes > limit) {
    *error = what + " needs " + byteWords(bytes) + " of memory, more than the budget of " +
             byteWords(limit) + " (--memory-budget)";
    return false;
  }
  while (used + bytes > limit) {
    // Two threads that each held a part and waited for the other would never wake, so a holder
    // fails instead.
    if (heldHere > 0) {
      *error = what + " needs " + byteWords(bytes) + " of memory, and the budget of " +
               byteWords(limit) + " is taken (--memory-budget)";
      return false;
    }
    released.wait(guard);
    if (bytes > limit) {  // the budget was lowered meanwhile
      *error = what + " needs " + byteWords(bytes) + " of memory, more than the budget of " +
               byteWords(limit) + " (--memory-budget)";
      return false;
    }
  }
  used += bytes;
  heldHere += bytes;
  return true;
}

void releaseMemory(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(lock);
  // Clamped at zero, since an unsigned count would wrap to a huge value.
  used -= bytes <= used ? bytes : used;
  heldHere -= bytes <= heldHere ? bytes : heldHere;
  released.notify_all();
}

}  // namespace host
