// libFuzzer target: the tool's whole load path.  The input's first byte
// picks the output (PNG, TIFF, PGM, PPM, PNM, raw rows) and whether data
// that end early are kept; the rest is the EPS file, which goes through the
// filter module as the tool loads it (with its TIFF sibling for DOS EPS),
// the host's checks (pixels, data extent, memory budget), the encoder and
// the commit of the output.  A committed output must hold the image; the
// run must leave nothing behind.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/inputfile.h"
#include "fuzz/toolhost.h"
#include "host/imageio.h"
#include "host/load.h"
#include "host/outfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t pick = data[0];
  if (!fuzzinput::put(data + 1, size - 1)) return 0;
  const host::FilterModule& module = fuzztool::module();
  fuzztool::baseBlocks();

  static const char* const names[] = {"out.png", "out.tif", "out.pgm", "out.ppm", "out.pnm",
                                      "out.bin"};
  const std::string target = fuzztool::folder() + "/" + names[pick % 6];
  host::WriterSpec choice = host::writerSpecFromName(target);
  host::PendingOutput out;
  std::string error;
  if (!host::beginOutput(target, false, &out, &error)) std::abort();

  host::LoadOptions options;
  options.maxPixels = fuzztool::MAX_PIXELS;
  options.keepTruncated = (pick & 0x40) != 0;
  // Small read buffers, so that refills fall everywhere in the data.
  options.readBufferSize = 1 + (pick >> 3) % 61;
  host::LoadOutcome outcome;
  bool outputFault = false;
  host::InputFile in;
  if (!host::openInput(fuzzinput::path(), &in, &error)) std::abort();
  const bool ok = host::loadIntoImageFile(module, in, options, out.fd, target, choice,
                                          &outcome, &outputFault);
  host::closeInput(&in);
  if (ok != outcome.error.empty()) std::abort();
  if (!ok) {
    host::discardOutput(&out);
  } else {
    if (outcome.truncated && !options.keepTruncated) std::abort();
    if (outcome.rowsDelivered != outcome.info.height) std::abort();
    if (!host::commitOutput(&out, &error)) std::abort();
    // What was written reads back as an image of the size described.
    host::ImageReader r;
    if (choice.type != host::FileType::Raw) {
      if (!host::openImageReader(target, &r, fuzztool::MAX_PIXELS) ||
          r.width != outcome.info.width || r.height != outcome.info.height) {
        std::fprintf(stderr, "%s: %s\n", target.c_str(), r.error.c_str());
        std::abort();
      }
      host::closeImageReader(&r);
    }
    unlink(target.c_str());
  }
  fuzztool::checkClean();
  return 0;
}
