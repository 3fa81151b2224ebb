/*
 * Redraws one status line in place on standard error; a single lock guards the shown flag and draw
 * time that drawing and clearing share.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace cli {

namespace {

std::mutex barLock;
bool barShown = false;
std::chrono::steady_clock::time_point lastDraw{};

}  // namespace

bool progressWanted(bool quiet) { return !quiet && isatty(STDERR_FILENO) == 1; }

void drawProgress(const std::string& label, int64_t done, int64_t total) {
  std::lock_guard<std::mutex> guard(barLock);
  const auto now = std::chrono::steady_clock::now();
  // After a clear, barShown is false, so the next draw skips the 100 ms wait.
  if (done < total && barShown && now - lastDraw < std::chrono::milliseconds(100))
    return;
  lastDraw = now;
  constexpr int WIDTH = 30;
  // A total of 0 becomes 1, avoiding division by zero; 45 of 100 fills 45 * 30 / 100 = 13 cells.
  const int64_t t = total > 0 ? total : 1;
  const int64_t d = done < 0 ? 0 : done > t ? t : done;
  const int filled = static_cast<int>(d * WIDTH / t);
  char bar[WIDTH + 1];
  for (int i = 0; i < WIDTH; ++i) bar[i] = i < filled ? '#' : ' ';
  bar[WIDTH] = '\0';
  std::fprintf(stderr, "\r\033[K%.40s [%s] %3d%%", label.c_str(), bar,
               static_cast<int>(d * 100 / t));
  std::fflush(stderr);
  barShown = true;
}

void clearProgress() {
  std::lock_guard<std::mutex> guard(barLock);
  // With no bar shown, no escape codes are written.
  if (!barShown) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  barShown = false;
}

}  // namespace cli
