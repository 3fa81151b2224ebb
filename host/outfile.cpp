#include "host/outfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "host/tempfile.h"

namespace host {

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- Names a signal handler removes ----------------------------------------
//
// Fixed storage, so that the handler reads no memory another thread might
// free: a slot is FREE, being FILLED or emptied, or ARMED (the name may be
// removed).  A name is short and random (never built from the target's, so
// any target name that fits the folder works) and lives in a folder held
// open by its output.  One slot for every job a batch may run at once.
enum : int { FREE = 0, FILLED = 1, ARMED = 2 };
constexpr size_t NAME_BYTES = 32;
// All zero until armed (the folder is read only then), so the table is
// constant-initialised into zero pages: no start-up code, and no page is
// touched before a slot is taken.
struct Slot {
  std::atomic<int> state{FREE};
  int folder = 0;
  char name[NAME_BYTES] = {};
};
constinit std::array<Slot, 1100> slots{};

int arm(int folder, const std::string& name) {
  if (name.size() >= NAME_BYTES) return -1;
  for (size_t i = 0; i < slots.size(); ++i) {
    int expected = FREE;
    if (slots[i].state.compare_exchange_strong(expected, FILLED)) {
      slots[i].folder = folder;
      std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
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
    if (s.state.load() == ARMED) unlinkat(s.folder, s.name, 0);  // async-signal-safe
  signal(sig, SIG_DFL);
  raise(sig);
}

// ".epsfilter-" and 16 random hexadecimal digits.
std::string randomName() {
  uint8_t bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy to be had: the clock and the address of a local still
    // make a name that O_EXCL and linkat check anyway.
    const uint64_t v = static_cast<uint64_t>(time(nullptr)) * 0x9E3779B97F4A7C15u ^
                       reinterpret_cast<uintptr_t>(&bytes) ^ static_cast<uint64_t>(getpid());
    std::memcpy(bytes, &v, sizeof bytes);
  }
  static const char digits[] = "0123456789abcdef";
  std::string name = ".epsfilter-";
  for (uint8_t b : bytes) {
    name.push_back(digits[b >> 4]);
    name.push_back(digits[b & 15]);
  }
  return name;
}

std::atomic<bool> namedOnly{false};

// An O_TMPFILE file can be linked in by a process with CAP_DAC_READ_SEARCH
// (AT_EMPTY_PATH) or, by anyone, through its /proc/self/fd entry.
bool canLinkUnnamed() {
  static const bool able = geteuid() == 0 || access("/proc/self/fd", X_OK) == 0;
  return able;
}

int linkUnnamed(int fd, int folder, const std::string& name) {
  if (linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
}

// The permission bits (and, where this process may, the owner) of the file
// a replace takes the place of, as cp keeps them by writing into it.  A
// symbolic link, or no file, leaves the new file as it was made.
void keepReplacedMode(int folder, const std::string& base, int fd) {
  struct stat old {};
  if (fstatat(folder, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode))
    return;
  struct stat mine {};
  if (fstat(fd, &mine) != 0) return;
  if (old.st_uid != mine.st_uid || old.st_gid != mine.st_gid) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && old.st_gid != mine.st_gid)
      (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  fchmod(fd, old.st_mode & 0777);
}

void closeAll(PendingOutput* out) {
  if (out->fd >= 0) close(out->fd);
  if (out->folder >= 0) close(out->folder);
  out->fd = out->folder = out->stream = -1;
  out->tempName.clear();
}

std::string describeErrno(const char* what, const std::string& where) {
  return std::string(what) + where + ": " + std::strerror(errno);
}

}  // namespace

void useNamedTemporaries(bool named) { namedOnly.store(named); }

void removeOutputsOnSignal() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                  SIGPROF, SIGXCPU}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeAndDie;
    sigfillset(&action.sa_mask);  // one handler at a time
    sigaction(sig, &action, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

bool beginOutput(const std::string& target, bool replace, PendingOutput* out,
                 std::string* error) {
  *out = PendingOutput{};
  out->target = target;
  out->replace = replace;
  out->base = baseOf(target);
  if (out->base.empty() || out->base == "." || out->base == "..") {
    *error = "is a folder";
    return false;
  }
  const std::string folderName = folderOf(target);
  out->folder = open(folderName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out->folder < 0) {
    *error = describeErrno("cannot create a file in ", folderName);
    return false;
  }
  struct stat st {};
  if (fstatat(out->folder, out->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = "is a folder";
      closeAll(out);
      return false;
    }
    // Devices, pipes and sockets (named directly or through a link) are not
    // files an image can replace: --force must not put a file in their place.
    struct stat reached = st;
    if (S_ISLNK(st.st_mode) && fstatat(out->folder, out->base.c_str(), &reached, 0) != 0)
      reached.st_mode = S_IFREG;  // a dangling link: only the link is at stake
    if (!S_ISREG(reached.st_mode)) {
      *error = S_ISDIR(reached.st_mode)
                   ? "is a symbolic link to a folder"
                   : "is not a regular file (a device, pipe or socket); outputs are regular "
                     "files and this is not replaced";
      closeAll(out);
      return false;
    }
    if (!replace) {
      struct stat followed {};
      const bool dangling = S_ISLNK(st.st_mode) &&
                            fstatat(out->folder, out->base.c_str(), &followed, 0) != 0 &&
                            errno == ENOENT;
      *error = dangling ? "is a symbolic link to a file that does not exist; it is left as it "
                          "is (remove it, or use --force to replace the link itself)"
                        : "already exists (use --force to replace it)";
      closeAll(out);
      return false;
    }
  } else if (errno != ENOENT) {
    *error = std::strerror(errno);  // a name too long, a folder not searchable
    closeAll(out);
    return false;
  }

  if (!namedOnly.load() && canLinkUnnamed()) {
    out->fd = openat(out->folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (out->fd >= 0) return true;
    // Only a file system without O_TMPFILE goes on to a named file; any
    // other refusal (permissions, space, read-only) is the answer.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
      *error = describeErrno("cannot create a file in ", folderName);
      closeAll(out);
      return false;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = randomName();
    // Armed before it exists, so that no signal finds it made and unlisted.
    out->slot = arm(out->folder, name);
    out->fd = openat(out->folder, name.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out->fd >= 0) {
      out->tempName = name;
      return true;
    }
    const int why = errno;
    disarm(out->slot);
    out->slot = -1;
    if (why != EEXIST) {
      errno = why;
      *error = describeErrno("cannot create a file in ", folderName);
      closeAll(out);
      return false;
    }
  }
  *error = "cannot create a file in " + folderName + ": no free temporary name";
  closeAll(out);
  return false;
}

bool beginStreamOutput(int stream, const std::string& name, PendingOutput* out,
                       std::string* error) {
  *out = PendingOutput{};
  out->target = name;
  if (stream < 0) {
    *error = "no stream to write to";
    return false;
  }
  out->fd = anonymousFile(error);
  if (out->fd < 0) return false;
  out->stream = stream;
  return true;
}

namespace {

// The finished file, from its start, to the stream.
bool copyToStream(PendingOutput* out, std::string* error) {
  constexpr size_t CHUNK = 64 * 1024;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[CHUNK]);
  if (!buffer) {
    *error = "out of memory";
    return false;
  }
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread(out->fd, buffer.get(), CHUNK, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read back the finished file: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (!writeFully(out->stream, buffer.get(), static_cast<size_t>(n))) {
      *error = std::string("cannot write: ") + std::strerror(errno);
      if (errno == EPIPE) *error += " (the program reading it has stopped)";
      return false;
    }
    at += n;
  }
}

}  // namespace

bool commitOutput(PendingOutput* out, std::string* error) {
  if (out->fd < 0) {
    *error = "nothing to commit";
    return false;
  }
  if (out->stream >= 0) {
    const bool ok = copyToStream(out, error);
    closeAll(out);
    return ok;
  }
  const char* base = out->base.c_str();
  int r = -1;
  int why = 0;
  if (out->tempName.empty() && !out->replace) {
    r = linkUnnamed(out->fd, out->folder, out->base);
    why = errno;
  } else if (out->tempName.empty()) {
    // Linked under a random name first, then renamed over the target: the
    // name changes from the old file to the new in one step.
    std::string name;
    for (int attempt = 0; attempt < 100; ++attempt) {
      name = randomName();
      out->slot = arm(out->folder, name);
      r = linkUnnamed(out->fd, out->folder, name);
      why = errno;
      if (r == 0 || why != EEXIST) break;
      disarm(out->slot);
      out->slot = -1;
    }
    if (r == 0) {
      keepReplacedMode(out->folder, out->base, out->fd);
      r = renameat(out->folder, name.c_str(), out->folder, base);
      why = errno;
      if (r != 0) unlinkat(out->folder, name.c_str(), 0);
    }
  } else if (out->replace) {
    keepReplacedMode(out->folder, out->base, out->fd);
    r = renameat(out->folder, out->tempName.c_str(), out->folder, base);
    why = errno;
  } else {
    r = renameat2(out->folder, out->tempName.c_str(), out->folder, base, RENAME_NOREPLACE);
    why = errno;
    if (r != 0 && (why == EINVAL || why == ENOSYS)) {
      // A file system without RENAME_NOREPLACE: a hard link fails likewise
      // if the target exists.
      r = linkat(out->folder, out->tempName.c_str(), out->folder, base, 0);
      why = errno;
      if (r == 0) unlinkat(out->folder, out->tempName.c_str(), 0);
    }
  }
  if (r == 0) out->tempName.clear();  // it is the target now
  if (r != 0) {
    *error = why == EEXIST ? "appeared while it was being written; left as it is "
                             "(use --force to replace it)"
                           : std::string("cannot give the finished file its name: ") +
                                 std::strerror(why);
    discardOutput(out);
    return false;
  }
  disarm(out->slot);
  out->slot = -1;
  // In a folder others may write, a name can be swapped between any two
  // steps: the target must now be this file, or the success would be a lie.
  struct stat mine {};
  struct stat named {};
  const bool same = fstat(out->fd, &mine) == 0 &&
                    fstatat(out->folder, base, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
  closeAll(out);
  if (!same) {
    *error = "was replaced by another program as it was put in place; what it holds now "
             "is not this output";
    return false;
  }
  return true;
}

void discardOutput(PendingOutput* out) {
  if (!out->tempName.empty() && out->folder >= 0)
    unlinkat(out->folder, out->tempName.c_str(), 0);
  disarm(out->slot);
  out->slot = -1;
  closeAll(out);
}

}  // namespace host
