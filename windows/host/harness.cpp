// Check runner and file helpers of the Windows test host.
#include "harness.h"

#include <cstdarg>
#include <cstdio>

#include "platform/win32.h"

namespace winhost {

namespace {
// Set only while runCases is inside a case's run(); null at other times.
Case* current = nullptr;
}

bool expect(bool cond, const char* format, ...) {
  // Outside a case a false cond is still returned, but nothing is recorded.
  if (cond || !current) return cond;
  // vsnprintf cuts a longer message to 511 characters and the closing null.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  current->failures.emplace_back(text);
  return false;
}

int runCases(const CaseEntry* cases, int count) {
  int passed = 0;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    Case c{cases[i].name, {}};
    current = &c;
    cases[i].run();
    // c dies at the end of this pass, so the pointer must not outlive it. Checks made by
    // destructors of the case's locals, such as KernelBalance, have already run by now.
    current = nullptr;
    if (c.failures.empty()) {
      ++passed;
      std::printf("[  OK  ] %s\n", c.name.c_str());
    } else {
      ++failed;
      std::printf("[ FAIL ] %s\n", c.name.c_str());
      for (const std::string& f : c.failures) std::printf("         %s\n", f.c_str());
    }
    // Keeps the finished cases' lines visible if a later case brings the process down.
    std::fflush(stdout);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  std::fflush(stdout);
  return failed;
}

std::string makeWorkDir() {
  char temp[MAX_PATH + 1];
  // On success this is the length without the null; when the buffer is too small it is the size
  // needed, which the n < sizeof temp test turns away.
  const DWORD n = GetTempPathA(sizeof temp, temp);
  std::string base = (n > 0 && n < sizeof temp) ? std::string(temp, n) : ".\\";
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "epswinhost-%lu-%u",
                  static_cast<unsigned long>(GetCurrentProcessId()), attempt);
    const std::string dir = base + name;
    // Creation fails if the name is taken, for instance by a folder left over from an earlier
    // process with the same id, so the next number is tried. After 100 failures the caller gets an
    // empty string.
    if (CreateDirectoryA(dir.c_str(), nullptr)) return dir;
  }
  return std::string();
}

void removeWorkDir(const std::string& dir) {
  // An empty name would make the search pattern "\*", the root of the current drive.
  if (dir.empty()) return;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      // Following these would recurse into the same folder or climb into its parent.
      if (name == "." || name == "..") continue;
      const std::string path = dir + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        removeWorkDir(path);
      else
        DeleteFileA(path.c_str());
    } while (FindNextFileA(search, &found));
    // An open search holds the folder, so it is closed before the removal below, which also needs
    // the folder to be empty.
    FindClose(search);
  }
  RemoveDirectoryA(dir.c_str());
}

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that it runs even after a short write; it can also fail itself when it
  // flushes buffered data.
  return std::fclose(f) == 0 && ok;
}

bool readFile(const std::string& path, Bytes& bytes) {
  bytes.clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  // fread gives 0 both at the end and on an error; ferror tells them apart and must be asked
  // before the close. After an error, bytes keeps what was read so far.
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// The separator is dropped, so callers add their own: "C:\a\b.exe" gives "C:\a". A bare name gives
// ".".
std::string folderOf(const std::string& path) {
  const size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

}  // namespace winhost
