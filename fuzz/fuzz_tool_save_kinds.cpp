// libFuzzer target: the tool's save through the host's own EPS writer, and
// back.  The first byte of the input picks the writer's options (bits 0-1:
// compression none, RunLength or Flate; bit 2: a DOS EPS preview, bit 3 at
// 16 pixels; bit 4: grey); the rest is an image file (PNG with its chunks'
// CRCs made to match, TIFF or PNM).  It is read as the tool reads it, saved
// into an output that is then committed, and loaded back through the
// module: text files through the analysis or the evaluator, every row as
// the kind's row the writer was handed; DOS EPS files through their
// preview, every row delivered.  The run must leave nothing behind.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/inputfile.h"
#include "fuzz/pngcrc.h"
#include "fuzz/toolhost.h"
#include "host/imageio.h"
#include "host/kindrows.h"
#include "host/load.h"
#include "host/outfile.h"
#include "host/richsave.h"

namespace {

// The reader's rows as the save takes them, and the kind's rows kept for
// the comparison.
struct Recorder {
  host::RowSource inner;
  host::KindConverter converter;
  std::vector<std::vector<uint8_t>> rows;
};

bool recordRow(host::RowSource* s, int32_t index, uint8_t* row, std::string* error) {
  auto* rec = static_cast<Recorder*>(s->state);
  if (!rec->inner.readRow(&rec->inner, index, row, error)) return false;
  std::vector<uint8_t> k(epswrite::kindRowBytes(rec->converter.kind, s->width) + 1);
  host::convertRow(&rec->converter, row, s->width, k.data());
  k.pop_back();
  rec->rows.push_back(std::move(k));
  return true;
}

struct Compare {
  const Recorder* saved;
  bool rowsToo = false;   // text EPS: the rows themselves
};

bool compareRow(host::RowSink* sink, const uint8_t* row, int32_t index, std::string*) {
  auto* c = static_cast<Compare*>(sink->state);
  if (!c->rowsToo) return true;
  const auto& want = c->saved->rows[static_cast<size_t>(index)];
  if (std::memcmp(row, want.data(), want.size()) != 0) {
    std::fprintf(stderr, "row %d of the EPS does not hold the row that was saved\n", index);
    std::abort();
  }
  return true;
}

bool beginRows(host::RowSink*, const FileInfo&, const host::PixelFormat&, std::string*) {
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t choice = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG", 4) == 0) fuzzpng::fixCrcs(bytes);
  if (!fuzzinput::put(bytes.data(), bytes.size())) return 0;
  fuzztool::baseBlocks();

  host::RichSaveOptions options;
  options.compression = static_cast<epswrite::EpsCompression>(choice % 3);
  options.preview = (choice & 4) != 0;
  options.previewSize = (choice & 8) ? 16 : 0;
  options.grey = (choice & 16) != 0;
  options.threads = 2;

  host::ImageReader reader;
  if (!host::openImageReader(fuzzinput::path(), &reader, fuzztool::MAX_PIXELS)) {
    host::closeImageReader(&reader);
    fuzztool::checkClean();
    return 0;
  }
  Recorder rec;
  rec.inner = host::rowSourceFromReader(&reader);
  const epswrite::EpsKind kind = host::kindForSave(reader.format, options);
  if (!host::openKindConverter(&rec.converter, reader.format, kind, reader.width)) {
    host::closeImageReader(&reader);
    return 0;
  }
  host::RowSource source = rec.inner;
  source.readRow = recordRow;
  source.state = &rec;

  const std::string target = fuzztool::saveToNewOutput([&](int fd, const std::string& name) {
    host::SaveOutcome saved;
    const bool ok = host::saveRichEpsTo(fd, name, &source, options, &saved);
    host::closeImageReader(&reader);
    return ok;
  });
  if (!target.empty()) {
    Compare cmp{&rec, !options.preview};
    host::RowSink sink;
    sink.begin = beginRows;
    sink.row = compareRow;
    sink.state = &cmp;
    host::LoadOutcome loaded;
    const bool back = fuzztool::loadBack(target, &sink, &loaded);
    const bool sized = options.preview ? loaded.rowsDelivered == loaded.info.height
                                       : loaded.rowsDelivered == source.height &&
                                             loaded.info.width == source.width &&
                                             loaded.info.bitsPerPixel == static_cast<int32_t>(kind);
    if (!back || !sized) {
      std::fprintf(stderr, "the saved EPS does not load back: %s\n", loaded.error.c_str());
      std::abort();
    }
    unlink(target.c_str());
  }
  fuzztool::checkClean();
  return 0;
}
