// Raw rows: the bytes of every row exactly as delivered, one after another.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/imageio.h"
#include "host/outstream.h"

namespace host {

namespace {

struct RawWriteState {
  OutputStream out;
};

// All three callbacks recover the stream from w->state, so they can run only after openRawWriter
// has succeeded.
bool rawWriteRow(ImageWriter* w, const uint8_t* row) {
  auto* s = static_cast<RawWriteState*>(w->state);
  if (!outputAppend(&s->out, row, rowBytes(w->format, w->width))) {
    w->error = std::strerror(errno);
    return false;
  }
  return true;
}

bool rawFinish(ImageWriter* w) {
  auto* s = static_cast<RawWriteState*>(w->state);
  if (!outputFinish(&s->out)) {
    w->error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Clearing w->state makes a second close return early instead of deleting twice.
void rawClose(ImageWriter* w) {
  auto* s = static_cast<RawWriteState*>(w->state);
  if (!s) return;
  outputClose(&s->out);
  delete s;
  w->state = nullptr;
}

}  // namespace

bool openRawWriter(int fd, ImageWriter* w) {
  // The product is formed in 64 bits: 50000 rows of 150000 bytes give 7500000000, past any 32-bit
  // count. A negative height counts as no rows.
  const uint64_t total =
      uint64_t{rowBytes(w->format, w->width)} * static_cast<uint64_t>(w->height > 0 ? w->height : 0);
  auto* s = new (std::nothrow) RawWriteState;
  // No stream holds the descriptor yet, so it is closed here.
  if (!s) {
    close(fd);
    w->error = "out of memory";
    return false;
  }
  if (!outputOpen(&s->out, fd, total)) {
    w->error = std::string("cannot write: ") + std::strerror(errno);
    delete s;
    return false;
  }
  // The writer is filled in only after the stream has opened; a failed open leaves w->state and
  // the callbacks as they were.
  w->state = s;
  w->writeRow = rawWriteRow;
  w->finish = rawFinish;
  w->close = rawClose;
  return true;
}

}  // namespace host
