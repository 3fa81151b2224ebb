// The tool writing into a folder that another user controls, while that
// user swaps every name that appears there for a symbolic link to a file it
// must not reach, and plants links at the target name.  Run as root, the
// attacker is an unprivileged user id; run as anyone else, the attacker is
// the same user and the file it aims at lies outside the folder.  However
// the race falls, no file but the target name may change.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "support/testhost.h"

namespace {

const std::string TOOL = std::string(EPS_BINARY_DIR) + "/bin/epsfilter";

// A user id no account has: enough for the kernel's permission checks.
constexpr uid_t ATTACKER = 54321;

struct Snapshot {
  testhost::Bytes bytes;
  mode_t mode = 0;
  uid_t owner = 0;
  bool operator==(const Snapshot& o) const {
    return bytes == o.bytes && mode == o.mode && owner == o.owner;
  }
};

Snapshot snapshot(const std::string& path) {
  Snapshot s;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    s.mode = st.st_mode;
    s.owner = st.st_uid;
  }
  s.bytes = testhost::readFile(path);
  return s;
}

// The attacker: over and over, every entry of `folder` that is not a
// symbolic link is replaced by one to a victim, and now and then the
// target names are planted as links too.  Never returns.
[[noreturn]] void attack(const std::string& folder, const std::vector<std::string>& victims,
                         const std::vector<std::string>& targets) {
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) _exit(2);
  for (unsigned round = 0;; ++round) {
    const int listing = dup(dir);
    DIR* d = fdopendir(listing);
    if (!d) _exit(3);
    rewinddir(d);
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
        continue;
      struct stat st {};
      if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
      if (unlinkat(dir, e->d_name, 0) == 0)
        symlinkat(victims[round % victims.size()].c_str(), dir, e->d_name);
    }
    closedir(d);
    if (round % 7 == 0)
      for (const std::string& t : targets)
        symlinkat(victims[round % victims.size()].c_str(), dir, t.c_str());
    if (round % 7 == 3)
      for (const std::string& t : targets) unlinkat(dir, t.c_str(), 0);
  }
}

int runTool(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>("epsfilter")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TOOL.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(CliAttack, SymlinkSwapsInTheOutputFolderChangeNothingElse) {
  const bool root = geteuid() == 0;
  testhost::TempDir dir;
  ASSERT_EQ(chmod(dir.root().c_str(), 0711), 0);
  const std::string folder = dir.path("theirs");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  if (root) {
    ASSERT_EQ(chown(folder.c_str(), ATTACKER, ATTACKER), 0);
  }

  // What the attacker aims at: a file only root may read (or, for another
  // user, one outside the folder), an empty one, and the inputs themselves.
  const std::string secret = dir.path("secret");
  testhost::writeFile(secret, std::string("root only\n"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string empty = dir.path("empty");
  testhost::writeFile(empty, std::string());
  const std::string pgm = dir.path("in.pgm");
  std::string image = "P5\n64 48\n255\n";
  for (int i = 0; i < 64 * 48; ++i) image.push_back(static_cast<char>(i * 7));
  testhost::writeFile(pgm, image);
  const std::string eps = dir.path("in.eps");
  ASSERT_EQ(runTool({"save", pgm, eps}), 0);
  const std::vector<std::string> victims{secret, empty, eps, pgm};
  std::vector<Snapshot> before;
  for (const std::string& v : victims) before.push_back(snapshot(v));

  const std::vector<std::string> targets{"out.png", "out.pgm", "out.tif", "out.eps"};
  const pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    if (root && (setgroups(0, nullptr) != 0 || setgid(ATTACKER) != 0 || setuid(ATTACKER) != 0))
      _exit(4);
    attack(folder, victims, targets);
  }
  // Stopped on every way out of the test, a failed assertion included.
  struct Stop {
    pid_t pid;
    int status = 0;
    ~Stop() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  } stop{attacker};

  int succeeded = 0;
  int runs = 0;
  for (int round = 0; round < 40; ++round) {
    for (const char* force : {"", "--force"}) {
      for (const std::string& t : targets) {
        std::vector<std::string> args;
        args.push_back(t == "out.eps" ? "save" : "load");
        if (*force) args.push_back(force);
        args.push_back(t == "out.eps" ? pgm : eps);
        args.push_back(folder + "/" + t);
        const int status = runTool(args);
        ++runs;
        if (status == 0) ++succeeded;
        EXPECT_TRUE(status == 0 || status == 1) << status;
      }
    }
    for (size_t i = 0; i < victims.size(); ++i)
      ASSERT_TRUE(snapshot(victims[i]) == before[i])
          << victims[i] << " changed in round " << round;
  }
  EXPECT_EQ(waitpid(attacker, nullptr, WNOHANG), 0) << "the attacker stopped early";
  for (size_t i = 0; i < victims.size(); ++i)
    EXPECT_TRUE(snapshot(victims[i]) == before[i]) << victims[i];
  // The runs did write (some succeed, whatever the attacker does to the
  // names) and refused the planted links.
  EXPECT_GT(succeeded, 0);
  EXPECT_LT(succeeded, runs);
}
