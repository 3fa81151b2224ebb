// The kernel's file services on Windows, where they rest on CreateFileA,
// ReadFile and WriteFile: positions, the end of a file, large transfers past
// the kernel's buffer, emptying on create, and the refusals.
#include <string>

#include "suite.h"

namespace winhost {

void caseKernelFiles() {
  KernelBalance balance;
  const std::string path = work("kernel.bin");
  // Larger than the kernel's 64 KiB buffer, and not a multiple of it, so
  // both the buffered and the direct transfers are taken.
  Bytes data(200000);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));

  KrnHandle f = krnOpen(path.c_str(), KRN_OPEN_CREATE, KRN_PERM_WRITE);
  if (!expect(f >= 0, "create failed")) return;
  expect(krnWrite(f, data.data(), 100) == 100, "small write");
  expect(krnWrite(f, data.data() + 100, 150000) == 150000, "large write");
  expect(krnWrite(f, data.data() + 150100, 49900) == 49900, "last write");
  expect(krnClose(f) == 0, "close after writing");
  Bytes onDisk;
  expect(readFile(path, onDisk) && onDisk == data, "file on disk differs (%u bytes)",
         static_cast<unsigned>(onDisk.size()));

  f = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  if (!expect(f >= 0, "open for reading failed")) return;
  const auto size = static_cast<int32_t>(data.size());
  expect(krnSeek(f, 0, KRN_SEEK_END) == size, "end of file");
  expect(krnSeek(f, -10, KRN_SEEK_CUR) == size - 10, "seek back from the end");
  Bytes tail(32);
  expect(krnRead(f, tail.data(), 32) == 10, "read over the end gives the rest");
  expect(Bytes(tail.begin(), tail.begin() + 10) == Bytes(data.end() - 10, data.end()),
         "the last bytes");
  expect(krnRead(f, tail.data(), 32) == 0, "read at the end gives nothing");
  expect(krnSeek(f, -1, KRN_SEEK_SET) < 0, "seek before the start refused");
  expect(krnSeek(f, 70000, KRN_SEEK_SET) == 70000, "seek into the file");
  Bytes back(100000);
  expect(krnRead(f, back.data(), 100000) == 100000 &&
             back == Bytes(data.begin() + 70000, data.begin() + 170000),
         "large read at a position");
  expect(krnClose(f) == 0, "close after reading");

  // Creating an existing file empties it.
  f = krnOpen(path.c_str(), KRN_OPEN_CREATE, KRN_PERM_WRITE);
  expect(f >= 0 && krnWrite(f, "abc", 3) == 3 && krnClose(f) == 0, "re-create");
  expect(readFile(path, onDisk) && onDisk == Bytes({'a', 'b', 'c'}),
         "re-created file holds %u bytes", static_cast<unsigned>(onDisk.size()));

  // Refusals: a missing file, a folder, and a name in a missing folder.
  const std::string refused[] = {work("missing.eps"), workDir,
                                 work("no-such-folder\\x.eps")};
  for (const std::string& name : refused) {
    const KrnHandle h = krnOpen(name.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
    expect(h < 0, "opened %s", name.c_str());
    if (h >= 0) krnClose(h);
  }
  const KrnHandle h = krnOpen(work("no-such-folder\\y.eps").c_str(),
                              KRN_OPEN_CREATE, KRN_PERM_WRITE);
  expect(h < 0, "created a file in a missing folder");
  if (h >= 0) krnClose(h);
}

}  // namespace winhost
