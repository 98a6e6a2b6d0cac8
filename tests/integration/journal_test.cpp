// The station's journal in-process: a failed append leaves the file as it was, a line cut short
// before never swallows the next entry, and a path that is no regular file is refused at once.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include "service/journal.hpp"
#include "tests/integration/child.hpp"

namespace {

using wux::service::Journal;
using wux::service::JournalEntry;
using wux::service::JournalLine;

JournalEntry Entry(const std::string& port, std::string reason = {}) {
  JournalEntry e;
  e.start = "2026-12-16T05:30:00.123Z";
  e.end = "2026-12-16T05:31:10.456Z";
  e.port = port;
  e.steps = {"identify", "read"};
  e.outcome = reason.empty() ? "ok" : "failed";
  e.reason = std::move(reason);
  return e;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Journal, AFailedAppendLeavesTheFileAsItWas) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("journal.jsonl").toStdString();
  {
    Journal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(path, &error)) << error;
    ASSERT_TRUE(journal.Append(Entry("/dev/ttyUSB0"), &error)) << error;
  }
  const std::string before = ReadAll(path);
  // The disk fills up halfway through the next line: the file may grow by 40 bytes only. The
  // limit is set in a child of its own so that it never reaches the test.
  const wux::test::ChildEnd end = wux::test::RunInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG instead
    Journal journal;
    std::string error;
    if (!journal.Open(path, &error)) return 10;
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = static_cast<rlim_t>(before.size()) + 40;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
    if (journal.Append(Entry("/dev/ttyUSB1", std::string(500, 'r')), &error)) return 12;
    if (error.find("cannot write to the journal") == std::string::npos) return 13;
    // The disk has room again: the next job's line is whole and on a line of its own.
    limit.rlim_cur = hard;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 14;
    if (!journal.Append(Entry("/dev/ttyUSB2"), &error)) return 15;
    return 0;
  });
  ASSERT_TRUE(end.Exited(0)) << end.Describe();
  EXPECT_EQ(ReadAll(path), before + JournalLine(Entry("/dev/ttyUSB2")) + "\n");
}

TEST(Journal, ALineCutShortBeforeDoesNotSwallowTheNextEntry) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("journal.jsonl").toStdString();
  const std::string whole = JournalLine(Entry("/dev/ttyUSB0")) + "\n";
  const std::string cut = "{\"start\": \"2026-12-16T05:3";  // power went while it was written
  {
    std::ofstream out(path, std::ios::binary);
    out << whole << cut;
  }
  Journal journal;
  std::string error;
  ASSERT_TRUE(journal.Open(path, &error)) << error;
  ASSERT_TRUE(journal.Append(Entry("/dev/ttyUSB1"), &error)) << error;
  ASSERT_TRUE(journal.Append(Entry("/dev/ttyUSB2"), &error)) << error;
  EXPECT_EQ(ReadAll(path), whole + cut + "\n" + JournalLine(Entry("/dev/ttyUSB1")) + "\n" +
                               JournalLine(Entry("/dev/ttyUSB2")) + "\n");
}

// A new journal is the user's alone whatever the umask lets through; one that exists keeps the
// mode its owner gave it, wider or narrower.
TEST(Journal, ANewJournalIsPrivateAndAnExistingOneKeepsItsMode) {
  QTemporaryDir dir;
  const mode_t umaskBefore = ::umask(0);  // nothing masked: the mode asked for is the mode made
  struct Case {
    const char* name;
    int existingMode;  // -1: no file yet
    mode_t expected;
  };
  const Case cases[] = {
      {"new.jsonl", -1, 0600},
      {"shared.jsonl", 0644, 0644},
      {"group.jsonl", 0640, 0640},
      {"owner-only.jsonl", 0400 | 0200, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.filePath(c.name).toStdString();
    if (c.existingMode >= 0) {
      std::ofstream(path, std::ios::binary) << JournalLine(Entry("/dev/ttyUSB0")) << "\n";
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existingMode)), 0);
    }
    Journal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(path, &error)) << error;
    ASSERT_TRUE(journal.Append(Entry("/dev/ttyUSB1"), &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
  ::umask(umaskBefore);
}

TEST(Journal, APathThatIsNoRegularFileIsRefusedAtOnce) {
  QTemporaryDir dir;
  const std::string pipe = dir.filePath("pipe").toStdString();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {pipe, "it is not a regular file"},
      {"/dev/null", "it is not a regular file"},
      {dir.path().toStdString(), "Is a directory"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    // Nobody ever opens the pipe's other end: an open that waits for one never returns, and
    // the child is killed at its bound.
    const wux::test::ChildEnd end = wux::test::RunInChild(
        [&] {
          Journal journal;
          std::string error;
          if (journal.Open(path, &error)) return 1;
          if (error.find("cannot open the journal " + path + ": " + reason) == std::string::npos) {
            return 2;
          }
          return 0;
        },
        10000);
    EXPECT_TRUE(end.Exited(0)) << end.Describe();
  }
}

}  // namespace
