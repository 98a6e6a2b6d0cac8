// Small regular files read back, and what is refused: a named pipe is refused without a reader
// waiting on it, and a station profile is read the same way.
#include "files/durable_file.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "service/station_profile.hpp"

namespace {

namespace fs = std::filesystem;
using wux::files::ReadSmallRegularFile;
using wux::files::SmallFile;

// Each test works in a fresh directory of its own, so the count of directory entries in the last
// test sees only what that test made. Write returns the path it wrote, which lets a table of cases
// create its files while it is being built.
class DurableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/durable_file_test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string Write(const std::string& name, const std::string& text) const {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  }
  std::string dir_;
};

TEST_F(DurableFile, ReadsSmallRegularFilesAndRefusesEverythingElse) {
  const std::string fifo = Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string path;
    std::size_t max;
    SmallFile::Failure failure;
    std::string why;  // a part of it
  };
  // The limit is inclusive: "hello" is exactly 5 bytes and is read, "hello!" is 6 and is refused
  // with its size in the reason.
  const std::vector<Case> cases = {
      {"a small file", Write("small", "hello"), 5, SmallFile::Failure::None, ""},
      {"an empty file", Write("empty", ""), 5, SmallFile::Failure::None, ""},
      {"one byte over", Write("big", "hello!"), 5, SmallFile::Failure::TooLarge, "6 bytes"},
      {"a named pipe, no writer", fifo, 5, SmallFile::Failure::NotRegular, "a named pipe"},
      {"a folder", dir_, 5, SmallFile::Failure::NotRegular, "a folder"},
      {"a device", "/dev/null", 5, SmallFile::Failure::NotRegular, "a device"},
      {"nothing there", Path("missing"), 5, SmallFile::Failure::Open, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SmallFile file = ReadSmallRegularFile(c.path, c.max);
    EXPECT_EQ(file.failure, c.failure) << file.why;
    // An empty `why` is found at position 0 of any string, so the two readable cases put no
    // condition on the reason here.
    EXPECT_NE(file.why.find(c.why), std::string::npos) << file.why;
    if (c.failure == SmallFile::Failure::None) {
      std::ifstream in(c.path, std::ios::binary);
      EXPECT_EQ(file.text, std::string(std::istreambuf_iterator<char>(in), {}));
    } else {
      // A refusal hands back no partial text, not even for the file that is one byte over.
      EXPECT_TRUE(file.text.empty());
    }
  }
}

TEST_F(DurableFile, AProfileThatIsANamedPipeIsRefusedAtOnce) {
  const std::string fifo = Path("profile.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With no writer, an open for reading would wait for one for ever.
  const wux::service::ProfileParse parse = wux::service::ReadProfileFile(fifo);
  EXPECT_FALSE(parse.ok);
  EXPECT_NE(parse.error.find("not a regular file (it is a named pipe)"), std::string::npos)
      << parse.error;
}

TEST_F(DurableFile, AWrittenFileReplacesTheOldOneWholeAndLeavesNothingElse) {
  const std::string path = Write("settings.json", "old");
  // An empty string means the write succeeded; otherwise the string says what went wrong.
  EXPECT_EQ(wux::files::WriteFileAtomically(path, "new content"), "");
  const SmallFile file = ReadSmallRegularFile(path, 100);
  EXPECT_EQ(file.text, "new content");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The old file got its mode from the stream and the umask, so
  // the new one must bring its own owner-only mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A temporary file left behind would make this 2. The check has to come before the pipe is made,
  // which adds a second entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // A named pipe in the way keeps its place.
  const std::string fifo = Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NE(wux::files::WriteFileAtomically(fifo, "x").find("is not a regular file"),
            std::string::npos);
}

}  // namespace
