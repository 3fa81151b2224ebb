/* A minimal imaging host written against the installed kit: it loads the
 * EPS filter module with dlopen, describes a file with fltInfo, and loads it
 * with fltLoad, counting the rows the filter hands over.
 *
 *   cc minimal_host.c $(pkg-config --cflags --libs epsfilter) -o minimal_host
 *   ./minimal_host "$(pkg-config --variable=plugindir epsfilter)/epsfilter.so" FILE.eps
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "frame/kernel.h"
#include "frame/records.h"

static FltInfoFn info;

/* getFileInfo: describe the named file (open, fltInfo, close). */
static int32_t HOSTAPI getFileInfo(const char* fileName, FileInfo* fileInfo) {
  InfoCall call;
  int32_t result;
  KrnHandle h = krnOpen(fileName, KRN_OPEN_READ, KRN_PERM_READ);
  if (h < 0) return RC_OPEN_ERROR;
  memset(&call, 0, sizeof call);
  call.fileHandle = h;
  call.info = fileInfo;
  result = info(&call);
  krnClose(h);
  return result;
}

/* rowCallback: userData points at our row counter. */
static int32_t HOSTAPI onRow(FltValue userData, Bitmap* bitmap, uint8_t* row,
                             int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                             FltValue arg) {
  (void)bitmap; (void)row; (void)rowFlags; (void)rowIndex; (void)rowCount; (void)arg;
  ++*(int32_t*)userData;
  return RC_SUCCESS;
}

int main(int argc, char** argv) {
  void* module;
  FltLoadFn load;
  FileInfo fileInfo;
  Bitmap bitmap;
  LoadCall call;
  int32_t rows = 0, result;
  if (argc != 3) {
    fprintf(stderr, "usage: %s MODULE FILE.eps\n", argv[0]);
    return 2;
  }
  module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  info = (FltInfoFn)dlsym(module, "fltInfo");
  load = (FltLoadFn)dlsym(module, "fltLoad");
  if (!info || !load) return 1;

  memset(&fileInfo, 0, sizeof fileInfo);
  result = getFileInfo(argv[2], &fileInfo);
  if (result != RC_SUCCESS) {
    fprintf(stderr, "%s: not an EPS raster image this filter can read (%d)\n", argv[2], result);
    return 1;
  }
  printf("%s: format %d, %d x %d, %d bits, %s\n", argv[2], fileInfo.format, fileInfo.width,
         fileInfo.height, fileInfo.bitsPerPixel, fileInfo.compression);

  /* Bit 0 of flags set: the filter allocates no storage; rows come only
   * through the callback. */
  memset(&bitmap, 0, sizeof bitmap);
  bitmap.flags = BITMAP_HAS_STORAGE;
  memset(&call, 0, sizeof call);
  call.fileName = argv[2];
  call.bitmap = &bitmap;
  call.rowCallback = onRow;
  call.getFileInfo = getFileInfo;
  call.readBufferSize = 65536;
  call.userData = (FltValue)&rows;
  result = load(&call);
  krnFreePalette(bitmap.palette);
  printf("fltLoad: %d, %d rows\n", result, rows);
  dlclose(module);
  return result == RC_SUCCESS ? 0 : 1;
}
