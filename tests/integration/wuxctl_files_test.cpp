// wuxctl as a process, on what it is given as files: a backup path that is no regular file, and
// a port path whose bytes are not UTF-8. Arguments go to the program as bytes, exactly.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service/backup.hpp"
#include "tests/integration/folder.hpp"
#include "wuxsim/launcher.hpp"

namespace {

struct CtlRun {
  bool finished = false;  // within the bound
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs wuxctl with `args` as they are (no text conversion on the way), killing it when it has not
// ended within `boundMs`.
CtlRun RunCtlBytes(const std::vector<std::string>& args, int boundMs = 60000) {
  CtlRun r;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  std::vector<std::string> all = {WUXCTL_EXECUTABLE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  int open = 2;
  while (open > 0) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= boundMs || ::poll(fds, 2, static_cast<int>(boundMs - elapsed)) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  r.finished = open == 0;
  if (!r.finished) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (r.finished && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Files, RestoreAndVerifyRefuseANamedPipeAtOnce) {
  QTemporaryDir dir;
  const std::string pipe = dir.filePath("backup.json").toStdString();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const char* command : {"restore", "verify"}) {
    SCOPED_TRACE(command);
    // Nobody writes into the pipe: a read that waits for a writer would wait for ever.
    const CtlRun r =
        RunCtlBytes({"--port", dir.filePath("no-port").toStdString(), command, pipe}, 20000);
    ASSERT_TRUE(r.finished) << "wuxctl waited on the pipe";
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, "wuxctl: " + pipe +
                                    " cannot be used as a settings backup: it is not a regular "
                                    "file (it is a named pipe)"))
        << r.err;
  }
}

TEST(Files, APortWhoseNameIsNotUtf8Opens) {
  QTemporaryDir dir;
  wuxsim::SimProcess sim;
  // A link named in Latin-1, as an old udev rule or a script might make it.
  const std::string link = dir.path().toStdString() + "/tracker-caf\xE9-\xFF";
  ASSERT_EQ(::symlink(sim.port().c_str(), link.c_str()), 0);
  const CtlRun r = RunCtlBytes({"--port", link, "read"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "Current settings available\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Network 1: ")) << r.out;
}

TEST(Files, BackingUpIntoAFolderNeverReplacesAFile) {
  QTemporaryDir dir;
  wuxsim::SimProcess sim;
  const std::string folder = dir.path().toStdString();
  // Files under every name the backup could take by its clock while the test runs: someone's
  // earlier backups of the same device.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> kept;
  for (int s = -2; s <= 90; ++s) {
    const std::string name =
        wux::service::BackupFileName(356938035643809, now + std::chrono::seconds(s));
    std::ofstream(folder + "/" + name) << "kept";
    kept.push_back(name);
  }
  const CtlRun r = RunCtlBytes({"--port", sim.port(), "backup", folder});
  ASSERT_TRUE(r.finished);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> made;
  for (const std::string& name : wux::test::FilesIn(dir.path())) {
    std::ifstream in(folder + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) {
      EXPECT_TRUE(text.str() == "kept") << name << " was replaced";
    } else {
      made.push_back(name);
    }
  }
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(wux::service::ReadBackupFile(folder + "/" + made[0]).ok) << made[0];
  EXPECT_TRUE(Contains(r.out, "Backup written to " + folder + "/" + made[0])) << r.out;
}

}  // namespace
