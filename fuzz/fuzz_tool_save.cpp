// libFuzzer target: the tool's whole save path and back.  The input is an
// image file (PNG with its chunks' CRCs made to match, TIFF or PNM); it is
// read as the tool reads it, saved as EPS through the filter module into
// an output that is then committed, and the EPS loaded back through the
// module: every row must come back as the grey the save was handed, row by
// row.  The run must leave nothing behind.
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
#include "host/load.h"
#include "host/outfile.h"
#include "host/save.h"

namespace {

// The reader's rows as the save takes them, and their grey kept for the
// comparison.
struct Recorder {
  host::RowSource inner;
  std::vector<std::vector<uint8_t>> grey;
};

bool recordRow(host::RowSource* s, int32_t index, uint8_t* row, std::string* error) {
  auto* rec = static_cast<Recorder*>(s->state);
  if (!rec->inner.readRow(&rec->inner, index, row, error)) return false;
  std::vector<uint8_t> g(static_cast<size_t>(s->width));
  host::rowToGrey8(s->format, row, s->width, g.data());
  rec->grey.push_back(std::move(g));
  return true;
}

struct Compare {
  const Recorder* saved;
  int32_t width = 0;
  bool greyRows = false;
};

bool compareBegin(host::RowSink* sink, const FileInfo& info, const host::PixelFormat& f,
                  std::string*) {
  auto* c = static_cast<Compare*>(sink->state);
  c->width = info.width;
  c->greyRows = f.model == host::ColorModel::Grey && f.bitsPerSample == 8;
  return true;
}

bool compareRow(host::RowSink* sink, const uint8_t* row, int32_t index, std::string*) {
  auto* c = static_cast<Compare*>(sink->state);
  const auto& want = c->saved->grey[static_cast<size_t>(index)];
  if (!c->greyRows || std::memcmp(row, want.data(), want.size()) != 0) {
    std::fprintf(stderr, "row %d of the EPS does not hold the grey that was saved\n", index);
    std::abort();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  if (size >= 8 && std::memcmp(data, "\x89PNG", 4) == 0) fuzzpng::fixCrcs(bytes);
  if (!fuzzinput::put(bytes.data(), bytes.size())) return 0;
  const host::FilterModule& module = fuzztool::module();
  fuzztool::baseBlocks();

  host::ImageReader reader;
  if (!host::openImageReader(fuzzinput::path(), &reader, fuzztool::MAX_PIXELS)) {
    host::closeImageReader(&reader);
    fuzztool::checkClean();
    return 0;
  }
  Recorder rec;
  rec.inner = host::rowSourceFromReader(&reader);
  host::RowSource source = rec.inner;
  source.readRow = recordRow;
  source.state = &rec;

  const std::string target = fuzztool::saveToNewOutput([&](int fd, const std::string& name) {
    host::SaveOutcome saved;
    const bool ok = host::saveThroughFilterTo(module, fd, name, &source, &saved);
    host::closeImageReader(&reader);
    return ok;
  });
  if (!target.empty()) {
    Compare cmp{&rec};
    host::RowSink sink;
    sink.begin = compareBegin;
    sink.row = compareRow;
    sink.state = &cmp;
    host::LoadOutcome loaded;
    if (!fuzztool::loadBack(target, &sink, &loaded) ||
        loaded.rowsDelivered != source.height || loaded.info.width != source.width) {
      std::fprintf(stderr, "the saved EPS does not load back: %s\n", loaded.error.c_str());
      std::abort();
    }
    unlink(target.c_str());
  }
  fuzztool::checkClean();
  return 0;
}
