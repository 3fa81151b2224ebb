// Copies by the distance of their destination from their source, modulo
// the page size.  On this processor (and other recent x86 ones) a copy whose
// destination lies 1 to 31 bytes (modulo 4096) past its source runs many
// times slower when it is made by `rep movsb`: glibc's memcpy of large
// blocks, and the Linux kernel's copies between a buffer and the page cache
// for read() and write(), whose pages stand at the file offset.  The
// argument of each benchmark is that distance.
//
//   BM_Memcpy/D      memcpy of 64 KiB, destination = source + D
//   BM_VectorCopy/D  the same by a loop of 32-byte loads and stores
//   BM_Pread/D       pread of 1 MiB at file offset 0 into a buffer at page + D
//   BM_Pwrite/D      pwrite of 1 MiB at file offset D from a page-aligned
//                    buffer (over pages already in the cache)
//   BM_KrnRead/D     krnRead of 1 MiB at file offset 0 into page + D
//   BM_KrnWrite/D    krnWrite of 1 MiB at file offset 0 from page - D
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>

#include "frame/kernel.h"

namespace {

constexpr size_t PAGE = 4096;
constexpr size_t COPY = 64 * 1024;
constexpr size_t IO = 1 << 20;

uint8_t* pageAligned(size_t size) {
  return static_cast<uint8_t*>(std::aligned_alloc(PAGE, size));
}

__attribute__((target("avx2"))) void vectorCopy(uint8_t* d, const uint8_t* s, size_t n) {
  for (size_t i = 0; i < n; i += 128) {
    __m256i a = _mm256_loadu_si256((const __m256i*)(s + i));
    __m256i b = _mm256_loadu_si256((const __m256i*)(s + i + 32));
    __m256i c = _mm256_loadu_si256((const __m256i*)(s + i + 64));
    __m256i e = _mm256_loadu_si256((const __m256i*)(s + i + 96));
    _mm256_storeu_si256((__m256i*)(d + i), a);
    _mm256_storeu_si256((__m256i*)(d + i + 32), b);
    _mm256_storeu_si256((__m256i*)(d + i + 64), c);
    _mm256_storeu_si256((__m256i*)(d + i + 96), e);
  }
}

void libcCopy(uint8_t* d, const uint8_t* s, size_t n) { std::memcpy(d, s, n); }

template <void (*copy)(uint8_t*, const uint8_t*, size_t)>
void BM_Copy(benchmark::State& state) {
  const auto d = static_cast<size_t>(state.range(0));
  uint8_t* block = pageAligned(4 * COPY);
  std::memset(block, 1, 4 * COPY);
  uint8_t* src = block + PAGE;  // the destination can be behind it too
  uint8_t* dst = block + 2 * COPY + d;
  for (auto _ : state) {
    copy(dst, src, COPY);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(COPY) * state.iterations());
  std::free(block);
}

// A temporary file and a page-aligned buffer of IO bytes (and a page more);
// `filled`: the file holds IO bytes of it.
struct IoFixture {
  char path[64] = "/tmp/epsfilter-bench-copy-XXXXXX";
  int fd = mkstemp(path);
  uint8_t* buffer = pageAligned(IO + PAGE);
  bool ok = false;
  explicit IoFixture(bool filled) {
    std::memset(buffer, 7, IO + PAGE);
    ok = fd >= 0 && (!filled || pwrite(fd, buffer, IO, 0) == static_cast<ssize_t>(IO));
  }
  ~IoFixture() {
    if (fd >= 0) close(fd);
    std::remove(path);
    std::free(buffer);
  }
};

void BM_Pread(benchmark::State& state) {
  IoFixture io(true);
  if (!io.ok) return state.SkipWithError("cannot write the file");
  uint8_t* to = io.buffer + state.range(0);
  for (auto _ : state)
    if (pread(io.fd, to, IO, 0) != static_cast<ssize_t>(IO)) state.SkipWithError("short read");
  state.SetBytesProcessed(static_cast<int64_t>(IO) * state.iterations());
}

void BM_Pwrite(benchmark::State& state) {
  IoFixture io(false);
  if (!io.ok) return state.SkipWithError("cannot make the file");
  const auto at = static_cast<off_t>(state.range(0));
  // Over pages already in the cache: the copy, not the allocation.
  for (auto _ : state)
    if (pwrite(io.fd, io.buffer, IO, at) != static_cast<ssize_t>(IO))
      state.SkipWithError("short write");
  state.SetBytesProcessed(static_cast<int64_t>(IO) * state.iterations());
}

void BM_KrnRead(benchmark::State& state) {
  IoFixture io(true);
  if (!io.ok) return state.SkipWithError("cannot write the file");
  uint8_t* to = io.buffer + state.range(0);
  const KrnHandle h = krnOpen(io.path, KRN_OPEN_READ, KRN_PERM_READ);
  for (auto _ : state) {
    krnSeek(h, 0, KRN_SEEK_SET);
    if (krnRead(h, to, IO) != static_cast<int32_t>(IO)) state.SkipWithError("short read");
  }
  krnClose(h);
  state.SetBytesProcessed(static_cast<int64_t>(IO) * state.iterations());
}

void BM_KrnWrite(benchmark::State& state) {
  IoFixture io(false);
  if (!io.ok) return state.SkipWithError("cannot make the file");
  const uint8_t* from = io.buffer + (PAGE - static_cast<size_t>(state.range(0))) % PAGE;
  const KrnHandle h = krnOpen(io.path, KRN_OPEN_CREATE, KRN_PERM_WRITE);
  for (auto _ : state) {
    krnSeek(h, 0, KRN_SEEK_SET);
    if (krnWrite(h, from, IO) != static_cast<int32_t>(IO)) state.SkipWithError("short write");
  }
  krnClose(h);
  state.SetBytesProcessed(static_cast<int64_t>(IO) * state.iterations());
}

void distances(benchmark::internal::Benchmark* b) {
  for (int d : {0, 1, 8, 16, 31, 32, 48, 64, 2048, 4064, 4080}) b->Arg(d);
}

BENCHMARK(BM_Copy<libcCopy>)->Name("BM_Memcpy")->Apply(distances);
BENCHMARK(BM_Copy<vectorCopy>)->Name("BM_VectorCopy")->Apply(distances);
BENCHMARK(BM_Pread)->Apply(distances);
BENCHMARK(BM_Pwrite)->Apply(distances);
BENCHMARK(BM_KrnRead)->Apply(distances);
BENCHMARK(BM_KrnWrite)->Apply(distances);

}  // namespace

BENCHMARK_MAIN();
