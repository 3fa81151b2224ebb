// Whole-process timings of several commands taken in turn, for ratios that
// hold on a busy or noisy machine: one run of each command a round, the
// order rotated every round, so that a slow spell of the machine falls on
// every command alike rather than on whichever one a sequential timer ran
// then.
//
//   alternate [-r RUNS] [-w WARMUP] [-x "FILE..."] COMMAND...
//
// Each COMMAND is one argument: a program and its arguments separated by
// spaces (no quoting), optionally ending in "> FILE" to send its standard
// output there.  Before every run (untimed) the files of -x are removed,
// and the folders of -x emptied (of files: one level), so each run creates
// its outputs afresh.  A command is run directly, without
// a shell.  Prints one line a command: the median wall time in
// milliseconds, the ratio of that median to the first command's, and the
// command.  Exits 1 if any run fails, naming it.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string text;
  std::vector<std::string> argv;
  std::string output;  // standard output goes here when not empty
  std::vector<double> times;
};

bool parse(const std::string& text, Command* c) {
  c->text = text;
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() >= 2 && words[words.size() - 2] == ">") {
    c->output = words.back();
    words.resize(words.size() - 2);
  }
  c->argv = words;
  return !c->argv.empty();
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One run, its wall time in seconds through *seconds; false if it could not
// start or did not exit with 0.
bool runOnce(const Command& c, double* seconds) {
  std::vector<char*> argv;
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!c.output.empty())
    posix_spawn_file_actions_addopen(&actions, 1, c.output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const double start = now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  *seconds = now() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Removes a file, or the files in a folder.
void clear(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") unlink((path + "/" + name).c_str());
  }
  closedir(dir);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int usage() {
  std::fprintf(stderr, "usage: alternate [-r RUNS] [-w WARMUP] [-x \"FILE...\"] COMMAND...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 10, warmup = 2;
  std::vector<std::string> removed;
  std::vector<Command> commands;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-r" || a == "-w" || a == "-x") && i + 1 < argc) {
      const char* v = argv[++i];
      if (a == "-x") {
        std::istringstream in(v);
        for (std::string f; in >> f;) removed.push_back(f);
      } else {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (*end || n < (a == "-r" ? 1 : 0) || n > 100000) return usage();
        (a == "-r" ? runs : warmup) = n;
      }
    } else {
      Command c;
      if (!parse(a, &c)) return usage();
      commands.push_back(std::move(c));
    }
  }
  if (commands.empty()) return usage();
  const size_t n = commands.size();
  for (long round = 0; round < warmup + runs; ++round) {
    for (size_t k = 0; k < n; ++k) {
      Command& c = commands[(k + static_cast<size_t>(round)) % n];
      for (const auto& f : removed) clear(f);
      double t = 0;
      if (!runOnce(c, &t)) {
        std::fprintf(stderr, "alternate: failed: %s\n", c.text.c_str());
        return 1;
      }
      if (round >= warmup) c.times.push_back(t);
    }
  }
  const double first = median(commands[0].times);
  for (const auto& c : commands) {
    const double m = median(c.times);
    std::printf("%.3f %.3f %s\n", m * 1000, m / first, c.text.c_str());
  }
  return 0;
}
