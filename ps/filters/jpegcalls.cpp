#include "ps/filters/jpegcalls.h"

#include <dlfcn.h>

#include "ps/filters/libload.h"

namespace psf {
namespace {

// The library the module was built against, by its run-time name (set by
// the build from the library it found), then the names it has on Debian
// and elsewhere.
constexpr const char* NAMES[] = {
#ifdef EPS_JPEG_SONAME
    EPS_JPEG_SONAME,
#endif
    "libjpeg.so.62", "libjpeg.so.8", "libjpeg.so"};

template <typename F>
bool find(void* library, const char* name, F* entry) {
  void* p = dlsym(library, name);
  *entry = reinterpret_cast<F>(p);
  return p != nullptr;
}

JpegCalls* load(JpegCalls* calls) {
  void* library = openFirstOf(NAMES, sizeof NAMES / sizeof NAMES[0]);
  if (!library) return nullptr;
  const bool all = find(library, "jpeg_std_error", &calls->stdError) &&
                   find(library, "jpeg_CreateDecompress", &calls->createDecompress) &&
                   find(library, "jpeg_destroy_decompress", &calls->destroyDecompress) &&
                   find(library, "jpeg_read_header", &calls->readHeader) &&
                   find(library, "jpeg_start_decompress", &calls->startDecompress) &&
                   find(library, "jpeg_read_scanlines", &calls->readScanlines) &&
                   find(library, "jpeg_finish_decompress", &calls->finishDecompress) &&
                   find(library, "jpeg_resync_to_restart", &calls->resyncToRestart);
  if (!all) {
    dlclose(library);
    return nullptr;
  }
  return calls;
}

}  // namespace

const JpegCalls* jpegCalls() {
  static JpegCalls calls;
  // A function-local static is set up once, by the first thread to get
  // here, while any other waits.
  static const JpegCalls* const loaded = load(&calls);
  return loaded;
}

}  // namespace psf
