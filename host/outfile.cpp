#include "host/outfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

namespace host {

namespace {

// The process's umask, read once: umask() can only be read by setting it,
// which is not safe while other threads create files.
mode_t processUmask() {
  static std::once_flag once;
  static mode_t mask = 022;
  std::call_once(once, [] {
    mask = umask(022);
    umask(mask);
  });
  return mask;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary files a signal handler removes.  Fixed storage, so that
// the handler reads no memory that another thread might free: a slot is
// FREE, being FILLED or emptied, or ARMED (its path may be removed).  A
// batch holds one slot a running job; with more jobs than slots the rest
// are simply not removed on a signal.
enum : int { FREE = 0, FILLED = 1, ARMED = 2 };
struct Slot {
  std::atomic<int> state{FREE};
  char path[PATH_MAX];
};
std::array<Slot, 256> slots;

int arm(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (size_t i = 0; i < slots.size(); ++i) {
    int expected = FREE;
    if (slots[i].state.compare_exchange_strong(expected, FILLED)) {
      std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
      slots[i].state.store(ARMED);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void disarm(int slot) {
  if (slot < 0) return;
  slots[static_cast<size_t>(slot)].state.store(FILLED);
  slots[static_cast<size_t>(slot)].state.store(FREE);
}

extern "C" void removeAndDie(int sig) {
  for (Slot& s : slots)
    if (s.state.load() == ARMED) unlink(s.path);  // async-signal-safe
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void removeOutputsOnSignal() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = removeAndDie;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

bool beginOutput(const std::string& target, bool replace, PendingOutput* out,
                 std::string* error) {
  *out = PendingOutput{};
  out->target = target;
  out->replace = replace;
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = "is a folder";
      return false;
    }
    if (!replace) {
      *error = "already exists (use --force to replace it)";
      return false;
    }
  }
  processUmask();
  std::string name = folderOf(target) + "/." + baseOf(target) + ".XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int fd = mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot create a file in ") + folderOf(target) + ": " +
             std::strerror(errno);
    return false;
  }
  fchmod(fd, 0666 & ~processUmask());
  close(fd);
  out->temp = buffer.data();
  out->slot = arm(out->temp);
  return true;
}

bool commitOutput(PendingOutput* out, std::string* error) {
  if (out->temp.empty()) {
    *error = "nothing to commit";
    return false;
  }
  int r;
  if (out->replace) {
    r = rename(out->temp.c_str(), out->target.c_str());
  } else {
    r = renameat2(AT_FDCWD, out->temp.c_str(), AT_FDCWD, out->target.c_str(),
                  RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without RENAME_NOREPLACE: a hard link fails likewise
      // if the target exists.
      r = link(out->temp.c_str(), out->target.c_str());
      if (r == 0) unlink(out->temp.c_str());
    }
  }
  if (r != 0) {
    *error = errno == EEXIST ? "appeared while it was being written; left as it is "
                               "(use --force to replace it)"
                             : std::string("cannot rename the finished file into place: ") +
                                   std::strerror(errno);
    discardOutput(out);
    return false;
  }
  out->temp.clear();
  disarm(out->slot);
  out->slot = -1;
  return true;
}

void discardOutput(PendingOutput* out) {
  if (!out->temp.empty()) unlink(out->temp.c_str());
  out->temp.clear();
  disarm(out->slot);
  out->slot = -1;
}

}  // namespace host
