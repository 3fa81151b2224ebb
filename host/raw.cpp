// Raw rows: the bytes of every row exactly as delivered, one after another.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/imageio.h"

namespace host {

namespace {

bool rawWriteRow(ImageWriter* w, const uint8_t* row) {
  auto* f = static_cast<FILE*>(w->state);
  const size_t n = rowBytes(w->format, w->width);
  if (n && std::fwrite(row, 1, n, f) != n) {
    w->error = std::strerror(errno);
    return false;
  }
  return true;
}

bool rawFinish(ImageWriter* w) {
  auto* f = static_cast<FILE*>(w->state);
  w->state = nullptr;
  const bool bad = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || bad) {
    w->error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void rawClose(ImageWriter* w) {
  if (w->state) std::fclose(static_cast<FILE*>(w->state));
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
  w->state = f;
  w->writeRow = rawWriteRow;
  w->finish = rawFinish;
  w->close = rawClose;
  return true;
}

}  // namespace host
