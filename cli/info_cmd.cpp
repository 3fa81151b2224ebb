// epsfilter info: a description of each file, as a table or as JSON.
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "cli/names.h"
#include "cli/tool.h"
#include "frame/records.h"
#include "host/epsmark.h"
#include "host/inputfile.h"
#include "host/load.h"
#include "host/messages.h"

namespace cli {

namespace {

struct Described {
  bool ok = false;
  FileInfo info{};
  int32_t reader = EPS_READER_NONE;
  EpsImageList images{};  // the images the program paints, as listed
  std::string compression;
  std::string error;
  bool marked = false;      // a file of ours, which says what it holds
  host::EpsMark mark;
  bool markOnly = false;    // described by its mark alone: the filter does not read it
};

const char* readerName(int32_t reader) {
  switch (reader) {
    case EPS_READER_ANALYSIS: return "analysis";
    case EPS_READER_EVALUATOR: return "evaluator";
    case EPS_READER_PREVIEW: return "preview";
    default: return "-";
  }
}

const char* spaceName(int32_t space) {
  switch (space) {
    case EPS_SPACE_GRAY: return "grey";
    case EPS_SPACE_RGB: return "RGB";
    case EPS_SPACE_CMYK: return "CMYK";
    case EPS_SPACE_LAB: return "Lab";
    case EPS_SPACE_INDEXED: return "indexed";
    case EPS_SPACE_MASK: return "mask";
    default: return "?";
  }
}

const char* operatorName(int32_t op) {
  switch (op) {
    case EPS_OP_IMAGE: return "image";
    case EPS_OP_COLORIMAGE: return "colorimage";
    case EPS_OP_IMAGEMASK: return "imagemask";
    default: return "?";
  }
}

// What the file's image is: its mark's kind and data compression, or the
// kind the description's bits per pixel name.
std::string kindOf(const Described& d) {
  if (d.marked) return d.mark.kind + ", " + d.mark.compression;
  return host::kindOfBits(d.info.bitsPerPixel);
}

const char* formatName(int32_t format) {
  switch (format) {
    case EPS_FORMAT_RASTER: return "EPS";
    case EPS_FORMAT_PREVIEW: return "DOS EPS";
    default: return "other";
  }
}

// A text of the filter's, bounded by its field and with unprintable bytes
// shown as '?'.
std::string textOf(const char* field, size_t size) {
  const size_t n = strnlen(field, size);
  std::string text(field, n);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

Described describe(const Tool& tool, const std::string& path) {
  Described d;
  host::InputFile in;
  if (!host::openInput(path, &in, &d.error)) return d;
  d.error = host::epsSizeProblem(in.size);
  if (d.error.empty()) {
    host::ReadRequest request;
    request.source = tool.options.source;
    request.imageIndex = tool.options.imageIndex;
    // Every image is listed, which runs the whole program.
    host::Description found;
    host::describeRequest(tool.module, in.openName.c_str(), request, true, &found);
    const int32_t r = found.result;
    d.marked = host::readEpsMark(in.openName, &d.mark);
    if (r == RC_SUCCESS) {
      d.ok = true;
      d.info = found.info;
      d.reader = found.reader;
      d.images = found.images;
      d.compression = textOf(d.info.compression, sizeof d.info.compression);
    } else if (!found.error.empty()) {
      d.error = found.error;
    } else if (d.marked && r == RC_NOT_MINE) {
      // Compressed data of ours, which the filter's analysis does not read:
      // the mark says what they are.
      d.ok = true;
      d.markOnly = true;
      d.info = FileInfo{};
      d.info.format = EPS_FORMAT_RASTER;
      d.info.width = d.mark.width;
      d.info.height = d.mark.height;
      d.info.bitsPerPixel = d.mark.bitsPerPixel;
      const uint64_t stride =
          (uint64_t(d.mark.width) * static_cast<uint64_t>(d.mark.bitsPerPixel) + 31) / 32 * 4;
      const uint64_t size = stride * uint64_t(d.mark.height);
      d.info.imageSize = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
      d.compression = d.mark.compression;
    } else {
      d.error = host::notDescribedWords(tool.module, in.openName.c_str(), r, request);
    }
  }
  host::closeInput(&in);
  return d;
}

// A JSON string: always valid UTF-8 (bytes that are not are shown as
// U+FFFD; see "fileHex"), with the controls escaped.
void jsonString(const std::string& raw) {
  std::putchar('"');
  for (unsigned char c : utf8Replaced(raw)) {
    if (c == '"' || c == '\\') std::printf("\\%c", c);
    else if (c < 0x20 || c == 0x7F) std::printf("\\u%04x", c);
    else std::putchar(c);
  }
  std::putchar('"');
}

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// The images a program paints, as a JSON array; a DOS EPS file's are its
// PostScript section's.
void printJsonImages(const EpsImageList& list) {
  std::printf(", \"imagesPainted\": %d, \"images\": [", list.painted);
  for (int32_t i = 0; i < list.count && i < EPS_IMAGE_LIST_MAX; ++i) {
    const EpsImageDescription& e = list.images[i];
    std::printf("%s{\"index\": %d, \"width\": %d, \"height\": %d, \"bitsPerPixel\": %d"
                ", \"imageWidth\": %d, \"imageHeight\": %d, \"bitsPerComponent\": %d"
                ", \"components\": %d, \"colorSpace\": ",
                i ? ", " : "", i, e.width, e.height, e.bitsPerPixel, e.imageWidth,
                e.imageHeight, e.bitsPerComponent, e.components);
    jsonString(spaceName(e.colorSpace));
    std::printf(", \"operator\": ");
    jsonString(operatorName(e.operatorKind));
    std::printf(", \"encoding\": ");
    jsonString(textOf(e.encoding, sizeof e.encoding));
    std::printf(", \"loadable\": %s}", e.deliverable ? "true" : "false");
  }
  std::printf("]");
}

// The images under a file's line of the table.
void printTableImages(const Described& d) {
  const EpsImageList& list = d.images;
  // The analysis' own one image is the line itself.
  if (d.reader == EPS_READER_ANALYSIS && list.painted <= 1) return;
  const char* where = d.info.format == EPS_FORMAT_PREVIEW ? " (PostScript section)" : "";
  for (int32_t i = 0; i < list.count && i < EPS_IMAGE_LIST_MAX; ++i) {
    const EpsImageDescription& e = list.images[i];
    std::printf("  image %d%s: %d x %d, %d bits a pixel; %s %s, %d x %d, %d x %d bits",
                i, where, e.width, e.height, e.bitsPerPixel, spaceName(e.colorSpace),
                operatorName(e.operatorKind), e.imageWidth, e.imageHeight, e.components,
                e.bitsPerComponent);
    std::printf(", %s%s\n", textOf(e.encoding, sizeof e.encoding).c_str(),
                e.deliverable ? "" : "; not loadable");
  }
  if (list.painted > list.count)
    std::printf("  and %d more images, not listed\n", list.painted - list.count);
}

// Standard output could not be written (a closed pipe, a full disk): said,
// and the run fails.
int outputStatus(int status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  std::fprintf(stderr, "epsfilter: cannot write the standard output: %s\n", std::strerror(errno));
  return 1;
}

}  // namespace

int runInfo(const Tool& tool) {
  const Options& o = tool.options;
  if (o.files.empty()) {
    std::fprintf(stderr, "epsfilter: info needs at least one file\n");
    return 2;
  }
  // Described on up to -j threads, printed in the order given.
  std::vector<Described> all(o.files.size());
  size_t threads = o.jobs > 0 ? static_cast<size_t>(o.jobs) : tool.cores;
  if (threads == 0) threads = 1;
  if (threads > all.size()) threads = all.size();
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < all.size();) all[i] = describe(tool, o.files[i]);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();

  int failed = 0;
  for (const Described& d : all) failed += d.ok ? 0 : 1;

  if (o.json) {
    std::printf("[");
    for (size_t i = 0; i < all.size(); ++i) {
      const Described& d = all[i];
      std::printf(i ? ",\n " : "\n ");
      std::printf("{\"file\": ");
      jsonString(o.files[i]);
      // A name that is not UTF-8 cannot be a JSON string as it is: its
      // bytes are given exactly in hexadecimal as well.
      if (!isUtf8(o.files[i])) std::printf(", \"fileHex\": \"%s\"", hexOf(o.files[i]).c_str());
      if (d.ok) {
        std::printf(", \"ok\": true, \"format\": %d, \"formatName\": ", d.info.format);
        jsonString(formatName(d.info.format));
        std::printf(", \"width\": %d, \"height\": %d, \"bitsPerPixel\": %d"
                    ", \"imageSize\": %u, \"compression\": ",
                    d.info.width, d.info.height, d.info.bitsPerPixel, d.info.imageSize);
        jsonString(d.compression);
        std::printf(", \"kind\": ");
        jsonString(d.marked ? d.mark.kind : host::kindOfBits(d.info.bitsPerPixel));
        if (d.marked) {
          std::printf(", \"dataCompression\": ");
          jsonString(d.mark.compression);
        }
        // Level 2 data that only the mark describes: the filter does not
        // load such a file (yet).
        if (d.markOnly) std::printf(", \"loads\": false");
        std::printf(", \"reader\": ");
        jsonString(readerName(d.reader));
        printJsonImages(d.images);
      } else {
        std::printf(", \"ok\": false, \"error\": ");
        jsonString(d.error);
      }
      std::printf("}");
    }
    std::printf("\n]\n");
    return outputStatus(failed ? 1 : 0);
  }

  std::vector<std::string> names;
  for (const std::string& f : o.files) names.push_back(printable(f));
  size_t nameWidth = 4;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].ok && names[i].size() > nameWidth) nameWidth = names[i].size();
  if (nameWidth > 60) nameWidth = 60;
  const int nw = static_cast<int>(nameWidth);
  size_t compressionWidth = 11;
  for (const Described& d : all)
    if (d.ok && d.compression.size() > compressionWidth) compressionWidth = d.compression.size();
  if (compressionWidth > 40) compressionWidth = 40;
  const int cw = static_cast<int>(compressionWidth);
  if (failed < static_cast<int>(all.size()))
    std::printf("%-*s  %-7s  %7s  %7s  %4s  %12s  %-9s  %-*s  %s\n", nw, "FILE", "FORMAT",
                "WIDTH", "HEIGHT", "BITS", "IMAGE SIZE", "READER", cw, "COMPRESSION", "KIND");
  for (size_t i = 0; i < all.size(); ++i) {
    const Described& d = all[i];
    if (d.ok) {
      std::printf("%-*s  %-7s  %7d  %7d  %4d  %12u  %-9s  %-*s  %s%s\n", nw, names[i].c_str(),
                  formatName(d.info.format), d.info.width, d.info.height,
                  d.info.bitsPerPixel, d.info.imageSize, readerName(d.reader), cw,
                  d.compression.c_str(), kindOf(d).c_str(),
                  d.markOnly ? " (not loaded by this filter)" : "");
      printTableImages(d);
    } else {
      std::fflush(stdout);
      std::fprintf(stderr, "epsfilter: %s: %s\n", names[i].c_str(), printable(d.error).c_str());
    }
  }
  return outputStatus(failed ? 1 : 0);
}

}  // namespace cli
