#include "write/richwriter.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "frame/atexit.h"
#include "frame/kernel.h"
#include "frame/records.h"
#include "write/ascii85.h"
#include "write/hexrows.h"
#include "write/previewscale.h"
#include "write/rowspool.h"
#include "write/runlength.h"
#include "write/stripedeflate.h"
#include "write/tiffout.h"

namespace epswrite {

namespace {

constexpr int32_t DOS_HEADER_SIZE = 30;
constexpr size_t TEXT_FLUSH = 1u << 20;  // encoded text written in pieces of this

// The file being written: every write is checked, and the first failure
// stops all writing.
struct Output {
  KrnHandle file = -1;
  int64_t written = 0;
  bool failed = false;
};

bool put(Output* out, const void* data, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (!out->failed && n > 0) {
    const uint32_t piece = n > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(n);
    if (krnWrite(out->file, bytes, piece) != static_cast<int32_t>(piece)) {
      out->failed = true;
      break;
    }
    out->written += piece;
    bytes += piece;
    n -= piece;
  }
  return !out->failed;
}

bool put(Output* out, const std::string& text) { return put(out, text.data(), text.size()); }

bool putText(Output* out, std::vector<char>* text) {
  const bool ok = put(out, text->data(), text->size());
  text->clear();
  return ok;
}

std::string number(int64_t v) { return std::to_string(v); }

const char* operatorOf(EpsKind kind) {
  switch (kind) {
    case EpsKind::Rgb: return "false 3 colorimage";
    case EpsKind::Cmyk: return "false 4 colorimage";
    default: return "image";
  }
}

int32_t bitsOf(EpsKind kind) { return kind == EpsKind::Bilevel ? 1 : 8; }

// The comment that says what a file of ours holds, for `info`.
std::string markOf(const RichEpsSpec& plan) {
  return "%EpsfilterImage: " + number(plan.width) + " " + number(plan.height) + " " +
         kindName(plan.kind) + " " + compressionName(plan.compression) + "\r\n";
}

// The module's header and prolog, with the row string, the bits and the
// operator of the kind, and the mark behind the header's comments (the
// analysis passes over comments).  For grey it is the module's to the
// byte, without a mark.
std::string hexProlog(const RichEpsSpec& plan) {
  const std::string w = number(plan.width), h = number(plan.height);
  const std::string pw = number(pageSize(plan.width)), ph = number(pageSize(plan.height));
  const char* picstr = "width";
  switch (plan.kind) {
    case EpsKind::Bilevel: picstr = "width 7 add 8 idiv"; break;
    case EpsKind::Rgb: picstr = "width 3 mul"; break;
    case EpsKind::Cmyk: picstr = "width 4 mul"; break;
    case EpsKind::Grey: break;
  }
  return "%!PS-Adobe-3.0 EPSF-3.0\r\n"
         "%%TemplateBox:0 0 " + w + " " + h + "\r\n"
         "%%BoundingBox: 0 0 " + pw + " " + ph + "\r\n"
         "%%PageOrigin:0 0\r\n" +
         (plan.kind == EpsKind::Grey ? std::string() : markOf(plan)) +
         "/width " + w + " def\r\n"
         "/height " + h + " def\r\n"
         "/pixwidth " + pw + " def\r\n"
         "/pixheight " + ph + " def\r\n"
         "/picstr " + picstr + " string def\r\n"
         "/dopic {\r\n"
         "gsave\r\n"
         "width height " + number(bitsOf(plan.kind)) + "\r\n"
         "[width 0 0 height neg 0 height]\r\n"
         "{currentfile picstr readhexstring pop}\r\n" +
         operatorOf(plan.kind) + "\r\n"
         "grestore\r\n"
         "} def\r\n"
         "pixwidth pixheight scale\r\n"
         "dopic\r\n";
}

// Level 2: the decoding filters are made inside a procedure, so that the
// data begin right behind "exec"; the ASCII85 filter stays on the stack
// under the image's operands and is read to its end marker once the image
// is drawn, which leaves the file just behind the data.
std::string filteredProlog(const RichEpsSpec& plan) {
  const std::string w = number(plan.width), h = number(plan.height);
  const std::string pw = number(pageSize(plan.width)), ph = number(pageSize(plan.height));
  const char* decode =
      plan.compression == EpsCompression::Flate ? "/FlateDecode" : "/RunLengthDecode";
  return "%!PS-Adobe-3.0 EPSF-3.0\r\n"
         "%%Creator: epsfilter\r\n"
         "%%BoundingBox: 0 0 " + pw + " " + ph + "\r\n"
         "%%LanguageLevel: 2\r\n"
         "%%EndComments\r\n" +
         markOf(plan) +
         "gsave\r\n" +
         pw + " " + ph + " scale\r\n"
         "{\r\n"
         "currentfile /ASCII85Decode filter\r\n" +
         w + " " + h + " " + number(bitsOf(plan.kind)) + " [" + w + " 0 0 " + h + " neg 0 " + h +
         "]\r\n"
         "4 index " + decode + " filter\r\n" +
         operatorOf(plan.kind) + "\r\n"
         "flushfile\r\n"
         "} exec\r\n";
}

const char* hexTrailer() { return "%%Trailer\r\nshowpage\r\n"; }
const char* filteredTrailer() { return "grestore\r\n%%Trailer\r\nshowpage\r\n"; }

struct Job {
  const RichEpsSpec* plan = nullptr;
  EpsRowFn rows = nullptr;
  void* arg = nullptr;
  Output out;
  std::vector<uint8_t> row;
  size_t rowBytes = 0;
  PreviewScaler* scaler = nullptr;  // null without a preview
};

// Asks for row y and hands it to the preview.  1, or the row function's
// value, or RC_NO_MEMORY / RC_WRITE_ERROR for a preview that cannot be kept.
int32_t nextRow(Job* job, int32_t y) {
  const int32_t r = job->rows(job->arg, y, job->row.data());
  if (r != 1) return r;
  if (job->scaler && !scalerRow(job->scaler, y, job->row.data()))
    return job->scaler->spool->failed ? RC_WRITE_ERROR : RC_NO_MEMORY;
  return 1;
}

// Rows are encoded into a block of about TEXT_FLUSH bytes (no more than the
// whole text), written whole: writes that large go past the kernel's
// buffer straight to the file.  The block is not cleared (every byte
// written is encoded first), and each fill starts at the address that
// matches, modulo the page, the file offset it will be written at: a copy
// whose destination lies 1 to 31 bytes past its source, modulo the page,
// runs many times slower on recent x86 processors, and this keeps every
// copy of the text (into the host's buffer or the page cache) page to page.
int32_t writeHexRows(Job* job) {
  constexpr size_t PAGE = 4096;
  const size_t rowText = hexRowSize(job->rowBytes);
  const auto rows = static_cast<size_t>(job->plan->height);
  size_t capacity = rowText > TEXT_FLUSH ? rowText : TEXT_FLUSH;
  if (rows > 0 && rows <= capacity / rowText) capacity = rowText * rows;
  if (capacity > SIZE_MAX - 2 * PAGE) return RC_NO_MEMORY;
  const size_t bytes = (capacity + 2 * PAGE - 1) / PAGE * PAGE;  // + room to shift
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  const std::unique_ptr<char, Free> base(static_cast<char*>(std::aligned_alloc(PAGE, bytes)));
  if (!base) return RC_NO_MEMORY;
  auto fillStart = [&] {
    return base.get() + static_cast<size_t>(job->out.written) % PAGE;
  };
  char* block = fillStart();
  size_t used = 0;
  for (int32_t y = 0; y < job->plan->height; ++y) {
    const int32_t r = nextRow(job, y);
    if (r != 1) return r;
    if (capacity - used < rowText) {
      if (!put(&job->out, block, used)) return RC_WRITE_ERROR;
      block = fillStart();
      used = 0;
    }
    used += encodeHexRow(job->row.data(), job->rowBytes, block + used);
  }
  return put(&job->out, block, used) ? RC_SUCCESS : RC_WRITE_ERROR;
}

int32_t writeRunLengthRows(Job* job) {
  Ascii85Encoder a85;
  std::vector<uint8_t> records;
  std::vector<char> text;
  for (int32_t y = 0; y < job->plan->height; ++y) {
    const int32_t r = nextRow(job, y);
    if (r != 1) return r;
    runLengthEncode(job->row.data(), job->rowBytes, &records);
    ascii85Put(&a85, records.data(), records.size(), &text);
    records.clear();
    if (text.size() >= TEXT_FLUSH && !putText(&job->out, &text)) return RC_WRITE_ERROR;
  }
  runLengthEnd(&records);
  ascii85Put(&a85, records.data(), records.size(), &text);
  ascii85Finish(&a85, &text);
  return putText(&job->out, &text) ? RC_SUCCESS : RC_WRITE_ERROR;
}

struct FlateSink {
  Output* out = nullptr;
  Ascii85Encoder a85;
  std::vector<char> text;
};

bool flateSink(void* arg, const uint8_t* data, size_t n) {
  auto* sink = static_cast<FlateSink*>(arg);
  ascii85Put(&sink->a85, data, n, &sink->text);
  return sink->text.size() < TEXT_FLUSH || putText(sink->out, &sink->text);
}

int32_t writeFlateRows(Job* job) {
  FlateSink sink;
  sink.out = &job->out;
  StripeDeflateSetup setup;
  // No more workers than there are stripes: small images start few threads.
  const uint64_t total = uint64_t{job->rowBytes} * static_cast<uint64_t>(job->plan->height);
  const uint64_t stripes = (total + setup.stripeBytes - 1) / setup.stripeBytes;
  int32_t threads = job->plan->threads > 0
                        ? job->plan->threads
                        : static_cast<int32_t>(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;
  if (stripes < static_cast<uint64_t>(threads)) threads = stripes > 0 ? static_cast<int32_t>(stripes) : 1;
  setup.threads = threads;
  StripeDeflate deflater(setup, flateSink, &sink);
  const auto failure = [&] {
    return deflater.outOfMemory() ? RC_NO_MEMORY : RC_WRITE_ERROR;
  };
  for (int32_t y = 0; y < job->plan->height; ++y) {
    const int32_t r = nextRow(job, y);
    if (r != 1) return r;
    if (!deflater.put(job->row.data(), job->rowBytes)) return failure();
  }
  if (!deflater.finish()) return failure();
  ascii85Finish(&sink.a85, &sink.text);
  return putText(&job->out, &sink.text) ? RC_SUCCESS : RC_WRITE_ERROR;
}

void putLittle32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The DOS EPS header: the signature, the PostScript and the TIFF sections'
// places and lengths (no Windows metafile), and 0xFFFF for "no checksum".
bool putDosHeader(Output* out, uint32_t psLength, uint32_t tiffOffset, uint32_t tiffLength) {
  uint8_t header[DOS_HEADER_SIZE] = {0xC5, 0xD0, 0xD3, 0xC6};
  putLittle32(header + 4, DOS_HEADER_SIZE);
  putLittle32(header + 8, psLength);
  putLittle32(header + 20, tiffOffset);
  putLittle32(header + 24, tiffLength);
  header[28] = 0xFF;
  header[29] = 0xFF;
  if (krnSeek(out->file, 0, KRN_SEEK_SET) != 0) {
    out->failed = true;
    return false;
  }
  return put(out, header, sizeof header);
}

int32_t writeAll(Job* job, RowSpool* spool) {
  const RichEpsSpec& plan = *job->plan;
  Output* out = &job->out;
  if (plan.dosPreview) {
    // Room for the header, which is written last, once the sections'
    // lengths are known.
    const uint8_t room[DOS_HEADER_SIZE] = {};
    if (!put(out, room, sizeof room)) return RC_WRITE_ERROR;
  }
  const bool hex = plan.compression == EpsCompression::None;
  if (!put(out, hex ? hexProlog(plan) : filteredProlog(plan))) return RC_WRITE_ERROR;
  int32_t result;
  switch (plan.compression) {
    case EpsCompression::RunLength: result = writeRunLengthRows(job); break;
    case EpsCompression::Flate: result = writeFlateRows(job); break;
    default: result = writeHexRows(job); break;
  }
  if (result != RC_SUCCESS) return result;
  if (!put(out, hex ? hexTrailer() : filteredTrailer())) return RC_WRITE_ERROR;
  if (!plan.dosPreview) return RC_SUCCESS;

  const int64_t psLength = out->written - DOS_HEADER_SIZE;
  const int64_t tiffOffset = out->written;
  if (tiffOffset > INT32_MAX) return RC_WRITE_ERROR;
  uint32_t tiffLength = 0;
  result = plan.tiffSection(out->file, tiffOffset, job->scaler->shape, spool,
                             pageSize(plan.width), pageSize(plan.height), &tiffLength);
  if (result != RC_SUCCESS) {
    out->failed = true;
    return result;
  }
  return putDosHeader(out, static_cast<uint32_t>(psLength), static_cast<uint32_t>(tiffOffset),
                      tiffLength)
             ? RC_SUCCESS
             : RC_WRITE_ERROR;
}

}  // namespace

int32_t writeRichEps(const char* fileName, const RichEpsSpec& plan, EpsRowFn rows, void* arg) {
  if (!fileName || !rows || plan.width < 0 || plan.height < 0 || !validKind(plan.kind))
    return RC_BAD_FORMAT;
  if (plan.compression != EpsCompression::None &&
      plan.compression != EpsCompression::RunLength && plan.compression != EpsCompression::Flate)
    return RC_BAD_FORMAT;
  if (plan.dosPreview && (plan.width == 0 || plan.height == 0 || !plan.tiffSection))
    return RC_BAD_FORMAT;
  const uint64_t rowBytes = kindRowBytes(plan.kind, plan.width);
  if (rowBytes > MAX_KIND_ROW_BYTES) return RC_BAD_FORMAT;

  Job job;
  job.plan = &plan;
  job.rows = rows;
  job.arg = arg;
  job.rowBytes = static_cast<size_t>(rowBytes);
  PreviewScaler scaler;
  RowSpool spool;
  const AtExit releaseSpool([&spool] { spoolRelease(&spool); });
  try {
    job.row.assign(job.rowBytes + 16, 0);
    if (plan.dosPreview) {
      if (!scalerOpen(&scaler, plan.kind, plan.width, plan.height, plan.previewSize, &spool))
        return RC_NO_MEMORY;
      job.scaler = &scaler;
    }
  } catch (const std::bad_alloc&) {
    return RC_NO_MEMORY;
  }

  job.out.file = krnOpen(fileName, KRN_OPEN_CREATE, KRN_PERM_WRITE);
  if (job.out.file < 0) return RC_CREATE_ERROR;
  int32_t result;
  try {
    result = writeAll(&job, &spool);
  } catch (const std::bad_alloc&) {
    result = RC_NO_MEMORY;
  }
  // The kernel buffers writes: a failure it sees only now fails the save.
  if (krnClose(job.out.file) < 0 && result == RC_SUCCESS) result = RC_WRITE_ERROR;
  return result;
}

}  // namespace epswrite
