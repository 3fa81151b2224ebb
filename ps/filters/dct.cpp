// DCTDecode: a JPEG stream decoded by libjpeg(-turbo) a scanline at a
// time, pulled from the source through a source manager of our own.
//
// Colours.  One component gives grey, three RGB, four CMYK.  Whether the
// decoder turns YCbCr into RGB (YCCK into CMYK) is decided by the Adobe
// APP14 marker where there is one, else by the ColorTransform parameter,
// else by libjpeg's reading of the header (JFIF and most others: YCbCr;
// component ids R G B: RGB; four components: CMYK).  The samples are given
// as stored: an Adobe CMYK JPEG written inverted (as Photoshop writes them)
// gives inverted samples, which the program's Decode array undoes.
//
// Errors.  libjpeg's error exit jumps back here and the filter gives
// PS_STREAM_ERROR after the rows it gave; its messages and warnings go
// nowhere.  A source that ends before the last row is damaged data.
//
// Memory.  libjpeg allocates for itself; what it will take is estimated from
// the header (line buffers, and whole-image coefficients for progressive
// and multi-scan files), taken from the budget before decoding starts, and
// set as libjpeg's own bound for its whole-image arrays.
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "ps/filters/filter.h"
#include "ps/filters/jpegcalls.h"

namespace psf {
namespace {

// A progressive file may hold many scans, each a pass over the whole
// image; past this many the file is taken for hostile (a real encoder
// writes about ten).
constexpr int MAX_SCANS = 500;

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

struct Dct {
  Filter head;
  Input in;
  const JpegCalls* jpeg;   // libjpeg, loaded at the first JPEG stream
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  jpeg_source_mgr src;
  jpeg_progress_mgr monitor;
  int32_t colorTransform;  // the parameter, or −1 where it was not given
  bool created;            // jpeg_create_decompress done
  bool started;            // header read, decompression started
  uint8_t* row;
  uint32_t rowBytes;
  uint32_t rowPos, rowEnd;
  uint64_t reserved;       // budget bytes held for libjpeg's own memory
  int32_t failure;         // why the source manager gave up: ERROR or LIMIT
  int32_t ending;
  volatile int32_t made;   // kept across a longjmp
};

Dct* owner(j_common_ptr c) { return static_cast<Dct*>(c->client_data); }

[[noreturn]] void errorExit(j_common_ptr c) {
  longjmp(reinterpret_cast<ErrorManager*>(c->err)->jump, 1);
}
void quiet(j_common_ptr) {}
void quietLevel(j_common_ptr, int) {}

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

// libjpeg takes the whole input buffer at a time; what it has not used is
// src.bytes_in_buffer.
boolean fillInput(j_decompress_ptr c) {
  Dct* d = owner(reinterpret_cast<j_common_ptr>(c));
  if (!inputFill(&d->in)) {
    d->failure = truncatedResult(&d->in);
    errorExit(reinterpret_cast<j_common_ptr>(c));
  }
  d->src.next_input_byte = d->in.data + d->in.pos;
  d->src.bytes_in_buffer = inputAvailable(&d->in);
  d->in.pos = d->in.end;
  return TRUE;
}

void skipInput(j_decompress_ptr c, long count) {
  Dct* d = owner(reinterpret_cast<j_common_ptr>(c));
  if (count <= 0) return;
  auto left = static_cast<unsigned long>(count);
  while (left > d->src.bytes_in_buffer) {
    left -= static_cast<unsigned long>(d->src.bytes_in_buffer);
    d->src.bytes_in_buffer = 0;
    fillInput(c);
  }
  d->src.next_input_byte += left;
  d->src.bytes_in_buffer -= left;
}

void progress(j_common_ptr c) {
  auto* dc = reinterpret_cast<j_decompress_ptr>(c);
  if (dc->input_scan_number > MAX_SCANS) {
    owner(c)->failure = PS_STREAM_ERROR;
    errorExit(c);
  }
}

// What libjpeg will allocate for this image, from its header, with room
// for its tables; 0 where the sum does not fit.
uint64_t memoryEstimate(const jpeg_decompress_struct* c) {
  const uint64_t width = (static_cast<uint64_t>(c->image_width) + 15) & ~uint64_t{15};
  const auto components = static_cast<uint64_t>(c->num_components);
  // Per component: up to 2 × max_v_samp × 8 lines of samples in the main
  // buffer, context rows, the upsampler's and the converter's rows.
  uint64_t bytes = (uint64_t{1} << 18) + width * components * 16 * 6;
  // Whole-image coefficients: a progressive file needs them.  (So does a
  // sequential file whose components come in separate scans, which libjpeg
  // tells only inside; such a file past this estimate fails at libjpeg's
  // bound, set from it.)
  if (c->progressive_mode) {
    for (int i = 0; i < c->num_components; ++i) {
      const jpeg_component_info& comp = c->comp_info[i];
      bytes += static_cast<uint64_t>(comp.width_in_blocks) *
               (comp.height_in_blocks + static_cast<uint64_t>(comp.v_samp_factor)) *
               sizeof(JBLOCK);
    }
  }
  return bytes;
}

// Header, colours, memory and the start of decompression.  0, or a final
// result.
int32_t start(Dct* d) {
  jpeg_decompress_struct* c = &d->cinfo;
  d->jpeg->readHeader(c, TRUE);
  switch (c->num_components) {
    case 1:
      c->out_color_space = JCS_GRAYSCALE;
      break;
    case 3:
    case 4: {
      const bool four = c->num_components == 4;
      int transform = -1;
      if (c->saw_Adobe_marker) transform = c->Adobe_transform != 0;
      else if (d->colorTransform >= 0) transform = d->colorTransform != 0;
      if (transform >= 0)
        c->jpeg_color_space = four ? (transform ? JCS_YCCK : JCS_CMYK)
                                   : (transform ? JCS_YCbCr : JCS_RGB);
      c->out_color_space = four ? JCS_CMYK : JCS_RGB;
      break;
    }
    default:
      return PS_STREAM_ERROR;
  }
  const uint64_t need = memoryEstimate(c);
  if (need > d->head.budget->bytesLeft || need > static_cast<uint64_t>(LONG_MAX))
    return PS_STREAM_LIMIT;
  d->head.budget->bytesLeft -= need;
  d->reserved = need;
  c->mem->max_memory_to_use = static_cast<long>(need);
  d->jpeg->startDecompress(c);
  const uint64_t rowBytes =
      static_cast<uint64_t>(c->output_width) * static_cast<uint64_t>(c->output_components);
  if (rowBytes == 0 || rowBytes > UINT32_MAX / 2) return PS_STREAM_ERROR;
  d->rowBytes = static_cast<uint32_t>(rowBytes);
  d->row = static_cast<uint8_t*>(psAlloc(d->head.budget, d->rowBytes));
  if (!d->row) return PS_STREAM_LIMIT;
  d->started = true;
  return 0;
}

int32_t decode(Filter* f, uint8_t* out, int32_t count) {
  Dct* d = self<Dct>(f);
  d->made = 0;
  if (setjmp(d->err.jump)) {
    // libjpeg gave up.  After the last row that is no loss: the end
    // marker alone was missing or damaged.
    const bool allRows = d->started && d->cinfo.output_scanline >= d->cinfo.output_height &&
                         d->rowPos == d->rowEnd;
    d->ending = allRows ? PS_STREAM_END : d->failure != 1 ? d->failure : PS_STREAM_ERROR;
  } else {
    if (!d->started) {
      const int32_t r = start(d);
      if (r != 0) d->ending = r;
    }
    while (d->made < count && d->ending > 0) {
      if (d->rowPos < d->rowEnd) {
        uint32_t n = d->rowEnd - d->rowPos;
        if (n > static_cast<uint32_t>(count - d->made)) n = static_cast<uint32_t>(count - d->made);
        std::memcpy(out + d->made, d->row + d->rowPos, n);
        d->rowPos += n;
        d->made = d->made + static_cast<int32_t>(n);
      } else if (d->cinfo.output_scanline < d->cinfo.output_height) {
        JSAMPROW rows[1] = {d->row};
        if (d->jpeg->readScanlines(&d->cinfo, rows, 1) != 1) {
          d->ending = PS_STREAM_ERROR;
          break;
        }
        d->rowPos = 0;
        d->rowEnd = d->rowBytes;
      } else {
        // Past the last row: read on to the end marker, so that the
        // source stands after it.
        d->failure = PS_STREAM_END;
        d->jpeg->finishDecompress(&d->cinfo);
        d->ending = PS_STREAM_END;
      }
    }
  }
  return settle(f, d->made, d->ending);
}

void release(Filter* f) {
  Dct* d = self<Dct>(f);
  if (d->created) d->jpeg->destroyDecompress(&d->cinfo);
  d->created = false;
  f->budget->bytesLeft += d->reserved;
  d->reserved = 0;
  psFree(f->budget, d->row, d->rowBytes);
  d->row = nullptr;
  inputClose(&d->in, f->budget);
}

size_t unused(const Filter* f) {
  const Dct* d = self<Dct>(f);
  return d->src.bytes_in_buffer + inputAvailable(&d->in);
}

const FilterKind KIND = {decode, release, nullptr, unused};

}  // namespace

PsStream* openDct(const PsFilterParams* params, PsStream* source, uint64_t,
                  PsBudget* budget, int32_t* error) {
  int32_t transform = -1;
  if (params->hasColorTransform) {
    if (params->colorTransform != 0 && params->colorTransform != 1) {
      *error = PS_FILTER_BAD_PARAM;
      return nullptr;
    }
    transform = params->colorTransform;
  }
  // Without libjpeg the filter is not there, as in a build without it.
  const JpegCalls* jpeg = jpegCalls();
  if (!jpeg) {
    *error = PS_FILTER_UNKNOWN;
    return nullptr;
  }
  auto* d = newInputFilter<Dct>(&KIND, source, budget, INPUT_SIZE, error);
  if (!d) return nullptr;
  d->jpeg = jpeg;
  d->colorTransform = transform;
  d->ending = 1;
  d->failure = 1;
  d->cinfo.err = d->jpeg->stdError(&d->err.pub);
  d->err.pub.error_exit = errorExit;
  d->err.pub.output_message = quiet;
  d->err.pub.emit_message = quietLevel;
  d->cinfo.client_data = d;
  if (setjmp(d->err.jump)) {
    // libjpeg could not set itself up (its memory).
    destroyFilter(&d->head);
    *error = PS_FILTER_NO_MEMORY;
    return nullptr;
  }
  d->jpeg->createDecompress(&d->cinfo, JPEG_LIB_VERSION, sizeof d->cinfo);
  d->created = true;
  d->src.init_source = initSource;
  d->src.fill_input_buffer = fillInput;
  d->src.skip_input_data = skipInput;
  d->src.resync_to_restart = d->jpeg->resyncToRestart;
  d->src.term_source = termSource;
  d->cinfo.src = &d->src;
  d->monitor.progress_monitor = progress;
  d->cinfo.progress = &d->monitor;
  return &d->head.stream;
}

}  // namespace psf
