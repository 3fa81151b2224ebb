// Raw rows: the bytes of every row exactly as delivered, one after another.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/imageio.h"
#include "host/iobuffer.h"

namespace host {

namespace {

struct RawWriteState {
  FILE* file = nullptr;
  OutputBuffer buffer;  // released after the file's fclose
};

bool rawWriteRow(ImageWriter* w, const uint8_t* row) {
  auto* f = static_cast<RawWriteState*>(w->state)->file;
  const size_t n = rowBytes(w->format, w->width);
  if (n && std::fwrite(row, 1, n, f) != n) {
    w->error = std::strerror(errno);
    return false;
  }
  return true;
}

bool rawFinish(ImageWriter* w) {
  auto* s = static_cast<RawWriteState*>(w->state);
  FILE* f = s->file;
  s->file = nullptr;
  const bool bad = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || bad) {
    w->error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void rawClose(ImageWriter* w) {
  auto* s = static_cast<RawWriteState*>(w->state);
  if (!s) return;
  if (s->file) std::fclose(s->file);
  delete s;
  w->state = nullptr;
}

}  // namespace

bool openRawWriter(int fd, ImageWriter* w) {
  FILE* f = fdopen(fd, "wb");
  if (!f) {
    w->error = std::string("cannot write: ") + std::strerror(errno);
    close(fd);
    return false;
  }
  // stdio's own buffer is a block of the file system (4 KiB here): the
  // rows would go out in pieces of that size.
  auto* s = new RawWriteState;
  s->file = f;
  bufferOutput(f, &s->buffer);
  w->state = s;
  w->writeRow = rawWriteRow;
  w->finish = rawFinish;
  w->close = rawClose;
  return true;
}

}  // namespace host
