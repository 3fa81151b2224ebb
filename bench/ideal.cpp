// The yardstick of the whole-process benchmarks: the least a program can do
// to turn an 8-bit PGM into the EPS file the filter writes, and back.  It
// reads 1 MiB at a time, encodes or decodes the hexadecimal with AVX2 and
// writes 1 MiB at a time, from page-aligned buffers at page-aligned file
// offsets; it checks nothing it does not need to and knows only the layout
// the filter writes.
//
//   ideal save IN.pgm OUT.eps [--no-reserve]
//   ideal load IN.eps OUT.pgm
//
// save writes the same bytes as `epsfilter save` (bench/ratios.sh compares
// them); load writes the PGM that `epsfilter load` writes.  --no-reserve
// leaves out the fallocate of the known output size, to measure what that
// reservation is worth.
#include <fcntl.h>
#include <immintrin.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t BLOCK = 1 << 20;
constexpr size_t SLACK = 4096;  // room behind a block for whole vectors

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ideal: %s\n", what);
  std::exit(1);
}

uint8_t* pageBuffer(size_t size) {
  void* p = std::aligned_alloc(4096, size);
  if (!p) fail("out of memory");
  return static_cast<uint8_t*>(p);
}

size_t readFull(int fd, uint8_t* to, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, to + done, n - done);
    if (r < 0) fail("read failed");
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

void writeFull(int fd, const uint8_t* from, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, from, n);
    if (w <= 0) fail("write failed");
    from += w;
    n -= static_cast<size_t>(w);
  }
}

int createOutput(const char* path) {
  // A fresh file: no O_TRUNC, which would make ext4 flush it at close.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot create the output");
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::ftruncate(fd, 0) != 0)
    fail("cannot empty the output");
  return fd;
}

// ---- save -----------------------------------------------------------------

// 32 bytes to 64 upper-case digits, high half first.
inline void encode32(const uint8_t* in, uint8_t* out) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
  const __m256i lo = _mm256_and_si256(v, mask);
  const __m256i table = _mm256_setr_epi8(
      '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F',
      '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F');
  const __m256i h = _mm256_shuffle_epi8(table, hi);
  const __m256i l = _mm256_shuffle_epi8(table, lo);
  const __m256i a = _mm256_unpacklo_epi8(h, l);  // bytes 0-7 | 16-23
  const __m256i b = _mm256_unpackhi_epi8(h, l);  // bytes 8-15 | 24-31
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permute2x128_si256(a, b, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                      _mm256_permute2x128_si256(a, b, 0x31));
}

// The digits of n bytes (at most 64); in and out may be read and written
// up to 64 bytes and 128 digits on.
inline void encodeLine(const uint8_t* in, uint8_t* out, size_t n) {
  encode32(in, out);
  if (n > 32) encode32(in + 32, out + 64);
}

// A PGM header "P5 W H 255" and the offset of its raster.
bool parsePgm(const uint8_t* b, size_t n, uint32_t* w, uint32_t* h, size_t* start) {
  size_t i = 2;
  if (n < 2 || b[0] != 'P' || b[1] != '5') return false;
  uint32_t v[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    while (i < n && (b[i] == ' ' || b[i] == '\n' || b[i] == '\r' || b[i] == '\t')) ++i;
    if (i >= n || b[i] < '0' || b[i] > '9') return false;
    while (i < n && b[i] >= '0' && b[i] <= '9') v[k] = v[k] * 10 + (b[i++] - '0');
  }
  if (i >= n || v[2] != 255) return false;
  *w = v[0];
  *h = v[1];
  *start = i + 1;
  return true;
}

int save(const char* in, const char* outPath, bool reserve) {
  const int fd = ::open(in, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open the input");
  uint8_t* ib = pageBuffer(BLOCK + SLACK);
  uint8_t* ob = pageBuffer(BLOCK + SLACK);
  size_t have = readFull(fd, ib, BLOCK);
  uint32_t w, h;
  size_t at;
  if (!parsePgm(ib, have, &w, &h, &at)) fail("not an 8-bit PGM");

  char head[1024];
  const uint64_t pw = uint64_t{w} * 1250 / 1000, ph = uint64_t{h} * 1250 / 1000;
  const int headLen = std::snprintf(
      head, sizeof head,
      "%%!PS-Adobe-3.0 EPSF-3.0\r\n%%%%TemplateBox:0 0 %u %u\r\n"
      "%%%%BoundingBox: 0 0 %llu %llu\r\n%%%%PageOrigin:0 0\r\n"
      "/width %u def\r\n/height %u def\r\n/pixwidth %llu def\r\n/pixheight %llu def\r\n"
      "/picstr width string def\r\n/dopic {\r\ngsave\r\nwidth height 8\r\n"
      "[width 0 0 height neg 0 height]\r\n{currentfile picstr readhexstring pop}\r\n"
      "image\r\ngrestore\r\n} def\r\npixwidth pixheight scale\r\ndopic\r\n",
      w, h, static_cast<unsigned long long>(pw), static_cast<unsigned long long>(ph), w, h,
      static_cast<unsigned long long>(pw), static_cast<unsigned long long>(ph));
  const char tail[] = "%%Trailer\r\nshowpage\r\n";
  const uint64_t rowSize = 2 * uint64_t{w} + 2 * (w / 60 + 1);
  const uint64_t total = static_cast<uint64_t>(headLen) + rowSize * h + (sizeof tail - 1);

  const int out = createOutput(outPath);
  if (reserve) (void)::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total));
  std::memcpy(ob, head, static_cast<size_t>(headLen));
  size_t fill = static_cast<size_t>(headLen);
  auto flushFull = [&] {
    if (fill < BLOCK) return;
    writeFull(out, ob, BLOCK);
    std::memcpy(ob, ob + BLOCK, fill - BLOCK);
    fill -= BLOCK;
  };

  uint8_t stitch[128];
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t left = w;
    for (;;) {
      const size_t n = left < 60 ? left : 60;
      if (have - at >= n) {
        // Whole vectors may read past the piece: the block has slack.
        encodeLine(ib + at, ob + fill, n);
        at += n;
      } else {
        // The piece runs over the block's end: its start, then a new block.
        const size_t part = have - at;
        std::memcpy(stitch, ib + at, part);
        have = readFull(fd, ib, BLOCK);
        if (have < n - part) fail("the input ends early");
        std::memcpy(stitch + part, ib, n - part);
        at = n - part;
        encodeLine(stitch, ob + fill, n);
      }
      fill += 2 * n;
      ob[fill++] = '\r';
      ob[fill++] = '\n';
      flushFull();
      left -= static_cast<uint32_t>(n);
      if (n < 60) break;
      if (left == 0) {  // a row of a multiple of 60 ends with an empty line
        ob[fill++] = '\r';
        ob[fill++] = '\n';
        flushFull();
        break;
      }
    }
  }
  std::memcpy(ob + fill, tail, sizeof tail - 1);
  fill += sizeof tail - 1;
  writeFull(out, ob, fill);
  if (::close(out) != 0) fail("close failed");
  ::close(fd);
  return 0;
}

// ---- load -----------------------------------------------------------------

// 32 digits to 16 bytes; *skip gets one bit per CR, LF or space.
inline __m128i decode32(const uint8_t* in, uint32_t* skip) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i s = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')),
                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))),
      _mm256_cmpeq_epi8(v, _mm256_set1_epi8(' ')));
  *skip = static_cast<uint32_t>(_mm256_movemask_epi8(s));
  // '0'-'9' to 0-9, 'A'-'F' and 'a'-'f' to 10-15.
  const __m256i letter = _mm256_cmpgt_epi8(v, _mm256_set1_epi8('9'));
  __m256i d = _mm256_sub_epi8(_mm256_and_si256(v, _mm256_set1_epi8(0x0F)),
                              _mm256_and_si256(letter, _mm256_set1_epi8(-9)));
  // Pairs: high digit * 16 + low digit.
  d = _mm256_maddubs_epi16(d, _mm256_set1_epi16(0x0110));
  const __m256i packed = _mm256_packus_epi16(d, _mm256_setzero_si256());
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
}

inline uint8_t digit(uint8_t c) {
  return static_cast<uint8_t>(c <= '9' ? c - '0' : (c & 0x0F) + 9);
}

const uint8_t* findText(const uint8_t* b, size_t n, const char* text) {
  const size_t k = std::strlen(text);
  for (size_t i = 0; i + k <= n; ++i)
    if (std::memcmp(b + i, text, k) == 0) return b + i;
  return nullptr;
}

int load(const char* in, const char* outPath) {
  const int fd = ::open(in, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open the input");
  uint8_t* ib = pageBuffer(BLOCK + SLACK);
  uint8_t* ob = pageBuffer(BLOCK + SLACK);
  size_t have = readFull(fd, ib, BLOCK);
  const uint8_t* wt = findText(ib, have, "/width ");
  const uint8_t* ht = findText(ib, have, "/height ");
  const uint8_t* start = findText(ib, have, "scale\r\ndopic\r\n");
  if (!wt || !ht || !start) fail("not a file the filter wrote");
  const uint64_t w = std::strtoull(reinterpret_cast<const char*>(wt) + 7, nullptr, 10);
  const uint64_t h = std::strtoull(reinterpret_cast<const char*>(ht) + 8, nullptr, 10);
  size_t at = static_cast<size_t>(start - ib) + 14;
  uint64_t left = w * h;

  const int out = createOutput(outPath);
  size_t fill = static_cast<size_t>(std::snprintf(reinterpret_cast<char*>(ob), 64,
                                                  "P5\n%llu %llu\n255\n",
                                                  static_cast<unsigned long long>(w),
                                                  static_cast<unsigned long long>(h)));
  int half = -1;  // a first digit waiting for its second
  while (left > 0) {
    // Vectors of 32 digits; at a skip byte, the pairs before it and the
    // run of skip bytes after it are taken in one step.
    while (half < 0 && left >= 16 && have - at >= 32) {
      uint32_t skip;
      const __m128i bytes = decode32(ib + at, &skip);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ob + fill), bytes);
      unsigned take = 32, made = 16;
      if (skip) {
        const unsigned first = static_cast<unsigned>(__builtin_ctz(skip));
        if (first & 1) break;  // a pair split by a skip byte: bytewise
        const uint32_t after = ~(skip >> first);
        const unsigned run = after ? static_cast<unsigned>(__builtin_ctz(after)) : 32 - first;
        take = first + (run < 32 - first ? run : 32 - first);
        made = first / 2;
      }
      at += take;
      fill += made;
      left -= made;
      if (fill >= BLOCK) {
        writeFull(out, ob, BLOCK);
        std::memcpy(ob, ob + BLOCK, fill - BLOCK);
        fill -= BLOCK;
      }
    }
    if (left == 0) break;
    if (at >= have) {
      if (have < BLOCK) break;
      have = readFull(fd, ib, BLOCK);
      at = 0;
      if (have == 0) break;
      continue;
    }
    // One byte: near the end of the block or of the image, or a split pair.
    const uint8_t c = ib[at++];
    if (c == '\r' || c == '\n' || c == ' ') continue;
    if (half < 0) {
      half = digit(c);
      // The pair goes on in the next byte (or block): finish it bytewise.
      while (half >= 0 && at < have) {
        const uint8_t d = ib[at++];
        if (d == '\r' || d == '\n' || d == ' ') continue;
        ob[fill++] = static_cast<uint8_t>(half << 4 | digit(d));
        --left;
        half = -1;
      }
    } else {
      ob[fill++] = static_cast<uint8_t>(half << 4 | digit(c));
      --left;
      half = -1;
    }
    if (fill >= BLOCK) {
      writeFull(out, ob, BLOCK);
      std::memcpy(ob, ob + BLOCK, fill - BLOCK);
      fill -= BLOCK;
    }
  }
  if (left > 0) fail("the input ends early");
  writeFull(out, ob, fill);
  if (::close(out) != 0) fail("close failed");
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!__builtin_cpu_supports("avx2")) fail("needs AVX2");
  if (argc >= 4 && std::strcmp(argv[1], "save") == 0)
    return save(argv[2], argv[3], !(argc >= 5 && std::strcmp(argv[4], "--no-reserve") == 0));
  if (argc == 4 && std::strcmp(argv[1], "load") == 0) return load(argv[2], argv[3]);
  std::fprintf(stderr, "usage: ideal save IN.pgm OUT.eps [--no-reserve] | ideal load IN.eps OUT.pgm\n");
  return 2;
}
