// The host's outputs: one descriptor from creation to commit, in both ways
// of making the file (O_TMPFILE, or a random name where it is missing);
// what a commit may and may not replace; the replaced file's mode; long
// names; and a save through the filter that never opens its output by name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/module.h"
#include "host/outfile.h"
#include "host/save.h"
#include "support/testhost.h"

namespace {

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

void put(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Runs each test once with O_TMPFILE and once with named temporaries.
class HostOutput : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { host::useNamedTemporaries(GetParam()); }
  void TearDown() override { host::useNamedTemporaries(false); }
  testhost::TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Ways, HostOutput, ::testing::Values(false, true),
                         [](const auto& way) { return way.param ? "Named" : "Unnamed"; });

TEST_P(HostOutput, TheTargetAppearsOnlyOnCommit) {
  const std::string target = dir_.path("out.eps");
  std::string error;
  host::PendingOutput out;
  ASSERT_TRUE(host::beginOutput(target, false, &out, &error)) << error;
  ASSERT_GE(out.fd, 0);
  put(out.fd, "new");
  EXPECT_FALSE(testhost::fileExists(target));
  // Without O_TMPFILE there is one short random name beside the target,
  // not one built from the target's; with it, nothing at all.
  const std::set<std::string> during = namesIn(dir_.root());
  if (GetParam()) {
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during.begin()->rfind(".epsfilter-", 0), 0u) << *during.begin();
    EXPECT_EQ(out.tempName, *during.begin());
  } else {
    EXPECT_TRUE(during.empty());
  }
  ASSERT_TRUE(host::commitOutput(&out, &error)) << error;
  EXPECT_EQ(out.fd, -1);
  EXPECT_EQ(testhost::toText(testhost::readFile(target)), "new");
  EXPECT_EQ(namesIn(dir_.root()), std::set<std::string>{"out.eps"});
  const mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(modeOf(target) & 0777, 0666 & ~mask) << "permissions of a new file";
}

TEST_P(HostOutput, WithoutReplaceNothingThatHoldsTheNameIsTouched) {
  std::string error;
  host::PendingOutput out;
  const std::string target = dir_.path("out.eps");
  testhost::writeFile(target, std::string("precious"));
  EXPECT_FALSE(host::beginOutput(target, false, &out, &error));
  EXPECT_EQ(error, "already exists (use --force to replace it)");

  // A dangling link is told for what it is, and left.
  const std::string dangling = dir_.path("dangling.png");
  ASSERT_EQ(symlink("nowhere.png", dangling.c_str()), 0);
  EXPECT_FALSE(host::beginOutput(dangling, false, &out, &error));
  EXPECT_NE(error.find("symbolic link to a file that does not exist"), std::string::npos)
      << error;
  EXPECT_EQ(error.find("already exists"), std::string::npos) << error;

  // A file, and a link, that appear while the output is written win.
  const std::string victim = dir_.path("victim");
  testhost::writeFile(victim, std::string("victim"));
  for (const char* name : {"late-file.eps", "late-link.eps"}) {
    const std::string late = dir_.path(name);
    ASSERT_TRUE(host::beginOutput(late, false, &out, &error)) << error;
    put(out.fd, "mine");
    if (name[5] == 'f') testhost::writeFile(late, std::string("theirs"));
    else ASSERT_EQ(symlink(victim.c_str(), late.c_str()), 0);
    EXPECT_FALSE(host::commitOutput(&out, &error));
    EXPECT_NE(error.find("appeared while it was being written"), std::string::npos) << error;
    EXPECT_EQ(out.fd, -1);
  }
  EXPECT_EQ(testhost::toText(testhost::readFile(dir_.path("late-file.eps"))), "theirs");
  EXPECT_TRUE(S_ISLNK(modeOf(dir_.path("late-link.eps"))));
  EXPECT_EQ(testhost::toText(testhost::readFile(victim)), "victim");
  EXPECT_EQ(testhost::toText(testhost::readFile(target)), "precious");
  EXPECT_EQ(namesIn(dir_.root()),
            (std::set<std::string>{"out.eps", "dangling.png", "victim", "late-file.eps",
                                   "late-link.eps"}));

  // A folder is never a target.
  EXPECT_FALSE(host::beginOutput(dir_.root(), true, &out, &error));
  EXPECT_EQ(error, "is a folder");
  EXPECT_FALSE(host::beginOutput(dir_.path("missing/out.eps"), false, &out, &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_P(HostOutput, ReplaceTakesTheNameAndKeepsTheOldMode) {
  std::string error;
  host::PendingOutput out;
  const std::string target = dir_.path("secret.eps");
  testhost::writeFile(target, std::string("old"));
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(host::beginOutput(target, true, &out, &error)) << error;
  put(out.fd, "new");
  ASSERT_TRUE(host::commitOutput(&out, &error)) << error;
  EXPECT_EQ(testhost::toText(testhost::readFile(target)), "new");
  EXPECT_EQ(modeOf(target) & 07777, 0600u);

  // Discarded work leaves the old file as it was.
  ASSERT_TRUE(host::beginOutput(target, true, &out, &error)) << error;
  put(out.fd, "partial");
  host::discardOutput(&out);
  EXPECT_EQ(out.fd, -1);
  EXPECT_EQ(testhost::toText(testhost::readFile(target)), "new");

  // A link at the target is replaced itself; the file it points to stays.
  const std::string victim = dir_.path("victim");
  testhost::writeFile(victim, std::string("victim"));
  const std::string link = dir_.path("link.eps");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_TRUE(host::beginOutput(link, true, &out, &error)) << error;
  put(out.fd, "through");
  ASSERT_TRUE(host::commitOutput(&out, &error)) << error;
  EXPECT_TRUE(S_ISREG(modeOf(link)));
  EXPECT_EQ(testhost::toText(testhost::readFile(link)), "through");
  EXPECT_EQ(testhost::toText(testhost::readFile(victim)), "victim");

  // Devices and pipes, named directly or through a link, are not replaced.
  const std::string fifo = dir_.path("fifo.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string toNull = dir_.path("null.png");
  ASSERT_EQ(symlink("/dev/null", toNull.c_str()), 0);
  for (const std::string& special : {fifo, toNull, std::string("/dev/null")}) {
    EXPECT_FALSE(host::beginOutput(special, true, &out, &error)) << special;
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  }
  EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));
  EXPECT_TRUE(S_ISCHR(modeOf("/dev/null")));
  EXPECT_EQ(namesIn(dir_.root()), (std::set<std::string>{"secret.eps", "victim", "link.eps",
                                                         "fifo.png", "null.png"}));
}

// Names of 248 to 255 bytes: the longest a folder entry may have.
TEST_P(HostOutput, LongestNamesWork) {
  for (size_t length : {248u, 251u, 255u}) {
    const std::string name = std::string(length - 4, 'n') + ".eps";
    const std::string target = dir_.path(name);
    for (bool replace : {false, true}) {
      std::string error;
      host::PendingOutput out;
      ASSERT_TRUE(host::beginOutput(target, replace, &out, &error)) << length << ": " << error;
      put(out.fd, std::to_string(length));
      ASSERT_TRUE(host::commitOutput(&out, &error)) << length << ": " << error;
    }
    EXPECT_EQ(testhost::toText(testhost::readFile(target)), std::to_string(length));
  }
  std::string error;
  host::PendingOutput out;
  EXPECT_FALSE(host::beginOutput(dir_.path(std::string(256, 'n')), false, &out, &error));
  EXPECT_NE(error.find("File name too long"), std::string::npos) << error;
}

// A save through the filter writes to the held descriptor; no file of the
// name it is given is created anywhere, and a write past the file size
// limit is told as such.
TEST_P(HostOutput, SaveRouteWritesToTheDescriptor) {
  host::FilterModule module;
  std::string error;
  ASSERT_TRUE(host::openFilterModule(std::string(EPS_FILTER_DIR) + "/epsfilter.so", &module,
                                     &error))
      << error;
  const testhost::Image image = testhost::makeImage(130, 7, 3);
  struct Rows {
    const testhost::Image* image;
  } rows{&image};
  host::RowSource source;
  source.width = image.width;
  source.height = image.height;
  source.readRow = [](host::RowSource* s, int32_t y, uint8_t* row, std::string*) {
    const auto& r = static_cast<Rows*>(s->state)->image->rows[static_cast<size_t>(y)];
    std::copy(r.begin(), r.end(), row);
    return true;
  };
  source.state = &rows;

  const std::string target = dir_.path("saved.eps");
  host::PendingOutput out;
  ASSERT_TRUE(host::beginOutput(target, false, &out, &error)) << error;
  host::SaveOutcome outcome;
  // The name handed to the filter is one that would land in this folder if
  // anything opened it.
  const std::string decoy = dir_.path("decoy.eps");
  ASSERT_TRUE(host::saveThroughFilterTo(module, out.fd, decoy, &source, &outcome))
      << outcome.error;
  EXPECT_FALSE(testhost::fileExists(decoy));
  ASSERT_TRUE(host::commitOutput(&out, &error)) << error;
  const std::string eps = testhost::toText(testhost::readFile(target));
  EXPECT_EQ(eps.rfind("%!PS-Adobe-3.0 EPSF-3.0\r\n", 0), 0u);
  EXPECT_NE(eps.find("showpage\r\n"), std::string::npos);
  EXPECT_GE(static_cast<int64_t>(eps.size()), host::minimumEpsBytes(130, 7));

  // An image whose hex alone passes 2 GiB is refused before anything is
  // written.
  source.width = 40000;
  source.height = 40000;
  ASSERT_TRUE(host::beginOutput(dir_.path("huge.eps"), false, &out, &error)) << error;
  EXPECT_FALSE(host::saveThroughFilterTo(module, out.fd, "huge.eps", &source, &outcome));
  EXPECT_NE(outcome.error.find("past the 2 GiB"), std::string::npos) << outcome.error;
  EXPECT_EQ(outcome.rowsGiven, 0);
  host::discardOutput(&out);
  host::closeFilterModule(&module);
  EXPECT_TRUE(testhost::kernelClean());
}

// Named temporaries pending on many threads are all removed by a signal
// that ends the process, whichever thread it reaches; the targets never
// appear.
TEST(HostOutputSignals, EveryPendingNameIsRemoved) {
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) {
    testhost::TempDir dir;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      host::useNamedTemporaries(true);
      host::removeOutputsOnSignal();
      constexpr int THREADS = 40;
      std::atomic<int> ready{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
          host::PendingOutput out;
          std::string error;
          if (!host::beginOutput(dir.path("out" + std::to_string(t) + ".png"), t % 2 == 0, &out,
                                 &error))
            _exit(3);
          ready.fetch_add(1);
          for (;;) pause();
        });
      while (ready.load() < THREADS) std::this_thread::yield();
      if (namesIn(dir.root()).size() != THREADS) _exit(4);
      kill(getpid(), sig);
      for (;;) pause();
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(namesIn(dir.root()).empty()) << namesIn(dir.root()).size() << " left";
  }
}

}  // namespace
