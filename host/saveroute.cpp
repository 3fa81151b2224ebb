// A save into a descriptor the host holds.  The filter (or the host's own
// EPS writer) creates its output with krnOpen by name; for the length of the save this thread's kernel
// hooks answer that one open with a handle of their own that writes to the
// descriptor, so the output is never opened by name (see outfile.h).  Every
// other file call goes on to the hooks that were installed before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame/kernel.h"
#include "host/messages.h"
#include "host/save.h"

namespace host {

namespace {

// Far from the kernel's own handles (0 to 1023) and from any negative
// failure value.
constexpr KrnHandle ROUTE_HANDLE = 0x45505300;
constexpr uint32_t BUFFER_SIZE = 256 * 1024;
// Writes of this much or more go straight to the descriptor (after what is
// pending): copying them into the buffer first cost a copy and, for the
// buffer's first use, a page fault for every 4 KiB of it; the host writer
// hands over its hex lines in one block that lies in memory as it will in
// the file, modulo the page.  Smaller writes (the module's lines, the
// header and trailer) are gathered.
constexpr uint32_t STRAIGHT_FROM = 64 * 1024;
constexpr size_t PAGE = 4096;
constexpr int64_t MAX_POSITION = INT32_MAX;  // the filter's positions are 32-bit

// The buffer is page-aligned and flushed at file offsets that are whole
// buffers from the start, so that write() copies it page to page: a copy
// whose destination lies 1 to 31 bytes past its source (modulo the page)
// runs many times slower on recent x86 processors (bench/bench_copy.cpp).
struct PageFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

struct Route {
  const char* name = nullptr;   // the name the filter is given
  int fd = -1;
  bool open = false;
  int64_t reserve = 0;          // bytes the file is known to need, for fallocate
  std::unique_ptr<uint8_t, PageFree> buffer;  // BUFFER_SIZE bytes
  size_t pending = 0;           // bytes of it to be written at `flushed`
  int64_t flushed = 0;          // file offset of buffer[0]
  int failure = 0;              // errno of the first failed write
  bool pastLimit = false;       // a write would have passed 2 GiB
  KrnOpenHook open_ = nullptr;  // the hooks this route stands in front of
  KrnWriteHook write_ = nullptr;
  KrnSeekHook seek_ = nullptr;
  KrnCloseHook close_ = nullptr;
};

thread_local Route* route = nullptr;

bool writeAll(Route* r, const uint8_t* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = pwrite(r->fd, bytes + done, count - done,
                             static_cast<off_t>(r->flushed + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r->failure = n < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  r->flushed += static_cast<int64_t>(done);
  return true;
}

bool flush(Route* r) {
  if (r->failure) return false;
  const size_t n = r->pending;
  r->pending = 0;
  return writeAll(r, r->buffer.get(), n);
}

KrnHandle KRNAPI routeOpen(const char* name, uint32_t flags, uint32_t permission) {
  Route* r = route;
  if (r && !r->open && name && std::strcmp(name, r->name) == 0 &&
      flags == KRN_OPEN_CREATE && permission == KRN_PERM_WRITE) {
    // Emptied, as the kernel's create does, only when it holds something:
    // truncating makes ext4 write the new data out at close.
    struct stat st {};
    if (fstat(r->fd, &st) != 0 || (st.st_size > 0 && ftruncate(r->fd, 0) != 0)) return -1;
    if (!r->buffer) {
      r->buffer.reset(static_cast<uint8_t*>(std::aligned_alloc(PAGE, BUFFER_SIZE)));
      if (!r->buffer) return -1;
    }
    // Blocks for the bytes the file will hold, in one go rather than a few
    // at each write; the size stays as written (KEEP_SIZE).  Where the file
    // system cannot, the writes allocate as they go.
    if (r->reserve > 0)
      (void)fallocate(r->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(r->reserve));
    r->open = true;
    r->flushed = 0;
    r->pending = 0;
    return ROUTE_HANDLE;
  }
  return r ? r->open_(name, flags, permission) : -1;
}

int32_t KRNAPI routeWrite(KrnHandle h, const void* data, uint32_t count) {
  Route* r = route;
  if (!r || h != ROUTE_HANDLE || !r->open) return r ? r->write_(h, data, count) : 0;
  if (r->failure || !data) return 0;
  const int64_t at = r->flushed + static_cast<int64_t>(r->pending);
  if (at + count > MAX_POSITION) {
    r->pastLimit = true;
    return 0;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  if ((r->pending + count > BUFFER_SIZE || count >= STRAIGHT_FROM) && !flush(r)) return 0;
  if (count >= STRAIGHT_FROM) return writeAll(r, bytes, count) ? static_cast<int32_t>(count) : 0;
  std::memcpy(r->buffer.get() + r->pending, bytes, count);
  r->pending += count;
  return static_cast<int32_t>(count);
}

int32_t KRNAPI routeSeek(KrnHandle h, int32_t offset, int32_t origin) {
  Route* r = route;
  if (!r || h != ROUTE_HANDLE || !r->open) return r ? r->seek_(h, offset, origin) : -1;
  if (!flush(r)) return -1;
  int64_t base = 0;
  if (origin == KRN_SEEK_CUR) {
    base = r->flushed;
  } else if (origin == KRN_SEEK_END) {
    struct stat st {};
    if (fstat(r->fd, &st) != 0) return -1;
    base = st.st_size;
  } else if (origin != KRN_SEEK_SET) {
    return -1;
  }
  const int64_t target = base + offset;
  if (target < 0 || target > MAX_POSITION) return -1;
  r->flushed = target;
  return static_cast<int32_t>(target);
}

int32_t KRNAPI routeClose(KrnHandle h) {
  Route* r = route;
  if (!r || h != ROUTE_HANDLE || !r->open) return r ? r->close_(h) : -1;
  r->open = false;
  return flush(r) && !r->pastLimit ? 0 : -1;
}

void swapRouteHooks(Route* r) {
  krnSwapIoHooks(&r->open_, nullptr, &r->write_, &r->seek_, &r->close_);
}

}  // namespace

bool saveRoutedTo(int fd, const std::string& name, SaveOutcome* outcome, int64_t reserve,
                  bool (*save)(void* arg), void* arg) {
  Route r;
  r.name = name.c_str();
  r.fd = fd;
  r.reserve = reserve;
  r.open_ = routeOpen;
  r.write_ = routeWrite;
  r.seek_ = routeSeek;
  r.close_ = routeClose;
  Route* outer = route;
  route = &r;
  swapRouteHooks(&r);  // the slots now hold the hooks that were installed
  const bool ok = save(arg);
  swapRouteHooks(&r);  // and those are back
  route = outer;
  if (ok) return true;
  // The writer says only that a write failed; the route knows why.
  if (r.pastLimit) {
    outcome->error = "the EPS file would pass 2 GiB, the most the filter's 32-bit file "
                     "positions reach; the image is too large to save as EPS";
  } else if (r.failure) {
    outcome->error = std::string("cannot write: ") + std::strerror(r.failure);
    if (r.failure == EFBIG) outcome->error += " (the file size limit, ulimit -f, stops it)";
  }
  return false;
}

bool saveThroughFilterTo(const FilterModule& module, int fd, const std::string& name,
                         RowSource* source, SaveOutcome* outcome, ProgressFn progress,
                         void* progressArg) {
  struct Save {
    const FilterModule* module;
    const std::string* name;
    RowSource* source;
    SaveOutcome* outcome;
    ProgressFn progress;
    void* progressArg;
  } save{&module, &name, source, outcome, progress, progressArg};
  // The writer's rows of hex alone: never more than the file will hold.
  const int64_t reserve = minimumEpsBytes(source->width, source->height);
  return saveRoutedTo(fd, name, outcome, reserve, [](void* arg) {
    auto* s = static_cast<Save*>(arg);
    return saveThroughFilter(*s->module, *s->name, s->source, s->outcome, nullptr, s->progress,
                             s->progressArg);
  }, &save);
}

}  // namespace host
