// Pairing inputs with outputs, and running the jobs of a batch on threads.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "cli/names.h"
#include "cli/progress.h"
#include "cli/tool.h"

namespace cli {

namespace {

std::string stem(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return base;
}

std::mutex printLock;

}  // namespace

bool planJobs(const Options& o, std::vector<Job>* jobs, std::string* error) {
  jobs->clear();
  const char* verb = o.command == Command::Load ? "load" : "save";
  if (o.outDir.empty()) {
    if (o.files.size() != 2) {
      *error = std::string(verb) + " takes an input and an output (" + verb +
               " IN OUT), or -o DIR and one or more inputs";
      return false;
    }
    // Standard output has no name to tell the type by.
    if (isStream(o.files[1]) && !o.typeGiven && !(o.raw && o.command == Command::Load)) {
      *error = std::string("standard output (-) has no name to tell the type by; give it "
                           "with -t (") +
               (o.command == Command::Load ? "png, tif, pgm, ppm, pbm, pnm or bin, or use --raw)"
                                           : "eps)");
      return false;
    }
    jobs->push_back({o.files[0], o.files[1]});
    return true;
  }
  if (o.files.empty()) {
    *error = std::string(verb) + " -o DIR needs at least one input";
    return false;
  }
  for (const std::string& in : o.files)
    if (isStream(in)) {
      *error = std::string("standard input (-) has no name to name an output after; use ") +
               verb + " - OUT";
      return false;
    }
  struct stat st {};
  if (stat(o.outDir.c_str(), &st) != 0) {
    if (mkdir(o.outDir.c_str(), 0777) != 0) {
      *error = o.outDir + ": cannot create the folder: " + std::strerror(errno);
      return false;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    *error = o.outDir + ": is not a folder";
    return false;
  }
  std::string ext;
  if (o.command == Command::Save) ext = ".eps";
  else if (o.raw) ext = ".bin";
  else ext = "." + o.outType;
  std::string dir = o.outDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::set<std::string> seen;
  for (const std::string& in : o.files) {
    Job job{in, dir + "/" + stem(in) + ext};
    if (!seen.insert(job.output).second) {
      *error = "two inputs would both be written to " + job.output;
      return false;
    }
    jobs->push_back(std::move(job));
  }
  return true;
}

int runJobs(const Tool& tool, const std::vector<Job>& jobs, JobFn fn) {
  const bool bar = progressWanted(tool.options.quiet);
  const size_t count = jobs.size();
  size_t threads = tool.options.jobs > 0 ? static_cast<size_t>(tool.options.jobs) : tool.cores;
  if (threads == 0) threads = 1;
  if (threads > count) threads = count;
  const bool showRows = bar && count == 1;

  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<int> failures{0};
  auto work = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      std::string message;
      const bool ok = fn(tool, jobs[i], &message, showRows);
      if (!ok) failures.fetch_add(1);
      if (!message.empty()) {
        std::lock_guard<std::mutex> guard(printLock);
        clearProgress();
        std::fprintf(stderr, "epsfilter: %s%s\n", ok ? "warning: " : "",
                     printable(message).c_str());
      }
      const size_t d = done.fetch_add(1) + 1;
      if (bar && count > 1)
        drawProgress(std::to_string(d) + "/" + std::to_string(count) + " files",
                     static_cast<int64_t>(d), static_cast<int64_t>(count));
    }
  };
  if (threads > 1) {
    // Every output's name looked up once before the jobs start.  A name not
    // yet in the kernel's name cache is looked up under its folder's lock,
    // and with many jobs ending at once that lock is mostly held by the
    // links that commit their outputs: each job's check of its name (in
    // beginOutput) waited in line behind them.  Looked up now, the names
    // are cached, as present or absent, and the checks take no lock.  The
    // jobs still check and link as before; this changes only the timing.
    struct stat st {};
    for (const Job& job : jobs)
      if (!isStream(job.output)) (void)lstat(job.output.c_str(), &st);
  }
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (bar) clearProgress();

  const int failed = failures.load();
  if (count > 1 && !tool.options.quiet) {
    const char* verb = tool.options.command == Command::Load ? "loaded" : "saved";
    std::fprintf(stderr, "epsfilter: %zu of %zu files %s", count - static_cast<size_t>(failed),
                 count, verb);
    if (failed) std::fprintf(stderr, ", %d failed", failed);
    std::fputc('\n', stderr);
  }
  return failed;
}

}  // namespace cli
