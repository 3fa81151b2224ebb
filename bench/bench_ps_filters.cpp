// Decode rates of the PostScript evaluator's filters, read through a source
// in memory as the evaluator reads them, 64 KiB at a time, and of
// readhexstring's decoder as pnmtops' rows call it.
//   ASCII85, ASCIIHex, readhexstring: bytes_per_second counts the encoded
//   input.  ASCII85 also a band at a time, as tiff2ps -2 paints a raster.
//   Flate: bytes_per_second counts the output, next to zlib's own inflate
//   (with its checksum) of the same stream into one buffer, and ISA-L's raw
//   inflate alone where it is installed (the filter's inflater when the
//   build found it); a noisy stream and a smooth picture's.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>
#if EPS_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "ps/filters.h"
#include "ps/hexstring.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct MemSource {
  PsStream head;
  const Bytes* data;
  size_t pos;
};

int32_t memRead(PsStream* s, uint8_t* buffer, int32_t count) {
  auto* m = reinterpret_cast<MemSource*>(s);
  if (m->pos >= m->data->size()) return PS_STREAM_END;
  size_t n = m->data->size() - m->pos;
  if (n > static_cast<size_t>(count)) n = static_cast<size_t>(count);
  std::memcpy(buffer, m->data->data() + m->pos, n);
  m->pos += n;
  return static_cast<int32_t>(n);
}

const PsStreamOps MEM_OPS = {memRead, nullptr, nullptr};

// Picture-like bytes: smooth ramps with noise, so that the codes see what
// image data give them.
Bytes pictureBytes(size_t n) {
  std::mt19937 rng(7);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>((i % 3072) / 12 + rng() % 8);
  return b;
}

std::string encode85(const Bytes& data) {
  std::string s;
  s.reserve(data.size() / 4 * 5 + data.size() / 60 + 8);
  size_t column = 0;
  auto put = [&](char c) {
    s += c;
    // Lines of 75 characters, as producers write them: most lines end in
    // the middle of a group.
    if (++column == 75) {
      s += '\n';
      column = 0;
    }
  };
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 24 | data[i + 1] << 16 |
                 data[i + 2] << 8 | data[i + 3];
    if (v == 0) {
      put('z');
      continue;
    }
    char g[5];
    for (int k = 4; k >= 0; --k) {
      g[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    for (const char c : g) put(c);
  }
  return s + "~>";
}

// Lines of `line` bytes (2 × line digits).
std::string encodeHex(const Bytes& data, size_t line = 36) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < data.size(); ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
    if (i % line == line - 1) s += '\n';
  }
  return s + ">";
}

// Reads the filter over `input` to its end; the bytes it gave.
size_t drain(const char* name, const Bytes& input, const PsFilterParams& params,
             std::vector<uint8_t>& buffer) {
  PsBudget budget{1u << 30, 1u << 30};
  MemSource src{{&MEM_OPS, nullptr}, &input, 0};
  int32_t error = 0;
  PsStream* s = psOpenDecodeFilter(name, std::strlen(name), &params, &src.head,
                                   UINT64_MAX, &budget, &error);
  if (!s) return 0;
  size_t total = 0;
  for (;;) {
    const int32_t r = s->ops->read(s, buffer.data(), static_cast<int32_t>(buffer.size()));
    if (r <= 0) break;
    total += static_cast<size_t>(r);
  }
  s->ops->destroy(s, &budget);
  return total;
}

void textCode(benchmark::State& state, const char* name, const Bytes& input,
              size_t expected) {
  std::vector<uint8_t> buffer(65536);
  for (auto _ : state) {
    const size_t n = drain(name, input, {}, buffer);
    if (n != expected) state.SkipWithError("wrong length");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
}

const Bytes& raw() {
  static const Bytes b = pictureBytes(size_t{48} << 20);
  return b;
}

void BM_ASCII85Decode(benchmark::State& state) {
  static const std::string text = encode85(raw());
  static const Bytes input(text.begin(), text.end());
  textCode(state, "ASCII85Decode", input, raw().size());
}
BENCHMARK(BM_ASCII85Decode)->Unit(benchmark::kMillisecond);

// One band of tiff2ps -2 (a 4096-pixel RGB row, some 15 KiB of ASCII85),
// decoded again and again into a 16 KiB buffer as the evaluator's file
// reads it: the decoder's own speed, with its input in the cache.
void BM_ASCII85DecodeBand(benchmark::State& state) {
  static const Bytes band(raw().begin(), raw().begin() + 4096 * 3);
  static const std::string text = encode85(band);
  static const Bytes input(text.begin(), text.end());
  std::vector<uint8_t> buffer(16384);
  for (auto _ : state) {
    const size_t n = drain("ASCII85Decode", input, {}, buffer);
    if (n != band.size()) state.SkipWithError("wrong length");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_ASCII85DecodeBand)->Unit(benchmark::kMicrosecond);

void BM_ASCIIHexDecode(benchmark::State& state) {
  static const std::string text = encodeHex(raw());
  static const Bytes input(text.begin(), text.end());
  textCode(state, "ASCIIHexDecode", input, raw().size());
}
BENCHMARK(BM_ASCIIHexDecode)->Unit(benchmark::kMillisecond);

// readhexstring's decoder on pnmtops' layout (lines of 80 digits), asked
// for 4096 bytes a call as its `rpicstr readstring` procedures do.
void BM_ReadHexString(benchmark::State& state) {
  static const std::string text = [] {
    std::string t = encodeHex(raw(), 40);
    return t;
  }();
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<uint8_t> row(4096);
  for (auto _ : state) {
    size_t at = 0, total = 0;
    int32_t pending = -1;
    while (at < text.size()) {
      size_t used = 0;
      const size_t made = psDecodeHex(src + at, text.size() - at, row.data(), row.size(),
                                      &used, &pending);
      if (used == 0) break;
      at += used;
      total += made;
      benchmark::DoNotOptimize(row.data());
    }
    if (total != raw().size()) state.SkipWithError("wrong length");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadHexString)->Unit(benchmark::kMillisecond);

// Deflated at zlib's default level, as cairo and pdftops write images.
Bytes deflateDefault(const Bytes& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()),
            Z_DEFAULT_COMPRESSION);
  out.resize(size);
  return out;
}

// A 4096 × 4096 RGB picture's samples, deflated.
const Bytes& deflated() {
  static const Bytes z = deflateDefault(raw());
  return z;
}

void BM_FlateDecode(benchmark::State& state) {
  std::vector<uint8_t> buffer(65536);
  deflated();  // made before the clock runs
  for (auto _ : state) {
    const size_t n = drain("FlateDecode", deflated(), {}, buffer);
    if (n != raw().size()) state.SkipWithError("wrong length");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(raw().size()));
}
BENCHMARK(BM_FlateDecode)->Unit(benchmark::kMillisecond);

// zlib alone: the same stream inflated in one call into one buffer.
void zlibAlone(benchmark::State& state, const Bytes& z, size_t size) {
  Bytes out(size);
  for (auto _ : state) {
    uLongf n = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size())) != Z_OK ||
        n != size)
      state.SkipWithError("zlib failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(size));
}

void BM_ZlibInflateAlone(benchmark::State& state) { zlibAlone(state, deflated(), raw().size()); }
BENCHMARK(BM_ZlibInflateAlone)->Unit(benchmark::kMillisecond);

#if EPS_HAVE_ISAL
// ISA-L alone: the raw deflate data between the zlib header and trailer,
// inflated in one call into one buffer, without a checksum.
void isalAlone(benchmark::State& state, const Bytes& z, size_t size) {
  Bytes out(size);
  inflate_state s;
  for (auto _ : state) {
    isal_inflate_init(&s);
    s.crc_flag = ISAL_DEFLATE;
    s.next_in = const_cast<uint8_t*>(z.data()) + 2;
    s.avail_in = static_cast<uint32_t>(z.size() - 6);
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(out.size());
    if (isal_inflate(&s) != ISAL_DECOMP_OK || s.total_out != size)
      state.SkipWithError("ISA-L failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(size));
}

void BM_IsalInflateAlone(benchmark::State& state) { isalAlone(state, deflated(), raw().size()); }
BENCHMARK(BM_IsalInflateAlone)->Unit(benchmark::kMillisecond);
#endif

// A smooth 4096 × 4096 RGB picture, the fields of the producers tests'
// colour source, deflated as above: what cairo's and pdftops' images give
// (about 20 to 1), where inflate runs at its fastest and the filter's own
// costs show most.
const Bytes& smooth() {
  static const Bytes b = [] {
    constexpr size_t SIDE = 4096;
    Bytes out(SIDE * SIDE * 3);
    for (size_t y = 0; y < SIDE; ++y)
      for (size_t x = 0; x < SIDE; ++x) {
        const double u = static_cast<double>(x) / (SIDE - 1), v = static_cast<double>(y) / (SIDE - 1);
        const double c[3] = {20 + 220 * u, 235 - 200 * v + 15 * std::sin(9 * u),
                             128 + 100 * std::sin(4.5 * u + 1) * std::cos(3.5 * v)};
        for (size_t k = 0; k < 3; ++k)
          out[(y * SIDE + x) * 3 + k] =
              static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, c[k]))));
      }
    return out;
  }();
  return b;
}

const Bytes& smoothDeflated() {
  static const Bytes z = deflateDefault(smooth());
  return z;
}

// The filter read a row of the picture (12288 bytes) at a time, as the
// image capture reads it.
void BM_FlateDecodeSmooth(benchmark::State& state) {
  std::vector<uint8_t> row(4096 * 3);
  smoothDeflated();
  for (auto _ : state) {
    const size_t n = drain("FlateDecode", smoothDeflated(), {}, row);
    if (n != smooth().size()) state.SkipWithError("wrong length");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(smooth().size()));
}
BENCHMARK(BM_FlateDecodeSmooth)->Unit(benchmark::kMillisecond);

void BM_ZlibInflateAloneSmooth(benchmark::State& state) {
  zlibAlone(state, smoothDeflated(), smooth().size());
}
BENCHMARK(BM_ZlibInflateAloneSmooth)->Unit(benchmark::kMillisecond);

#if EPS_HAVE_ISAL
void BM_IsalInflateAloneSmooth(benchmark::State& state) {
  isalAlone(state, smoothDeflated(), smooth().size());
}
BENCHMARK(BM_IsalInflateAloneSmooth)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
