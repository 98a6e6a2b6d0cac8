// The real wuxsim program on real pseudo-terminals, opened the way a host opens a serial
// port (plain POSIX termios, raw mode).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "host_side.hpp"
#include "version/version.hpp"
#include "wuxsim/launcher.hpp"
#include "wuxsim/sector.hpp"

namespace {

namespace fs = std::filesystem;
using hostside::Bytes;
using hostside::DevicePackage;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Generous: these bound waiting for something that should come, they time nothing.
constexpr milliseconds kWait{5000};

class Port {
 public:
  explicit Port(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
    ::tcflush(fd_, TCIOFLUSH);  // as a host does right after opening
  }
  // Takes over an open descriptor (the master of a pair the test made).
  static Port Adopt(int fd) { return Port(fd); }
  Port(Port&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
    other.fd_ = -1;
  }
  ~Port() { Close(); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Close() {
    // Resetting fd_ makes a second call do nothing, so a test may close early and the destructor
    // still runs without closing a number that was reused since.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // One write() call with no retry: a short write counts as failure just as an error does.
  bool Write(const Bytes& bytes) {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Reads until one whole package has arrived (bytes before a start byte are skipped).
  std::optional<DevicePackage> ReadPackage(milliseconds timeout = kWait) {
    // One deadline covers the whole package, so bytes that trickle in do not extend the wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      while (!buffer_.empty() && buffer_[0] != 0xBC) buffer_.erase(buffer_.begin());
      // Five bytes are enough to know the length, which is big-endian in bytes 3 and 4. Another
      // eight bytes surround the payload: the read request BC 21 07 00 05 ... has n = 5 and is 13
      // bytes long.
      if (buffer_.size() >= 5) {
        const std::size_t n = (buffer_[3] << 8) | buffer_[4];
        if (buffer_.size() >= n + 8) {
          // Cuts out exactly one package and leaves what follows it in the buffer for the next
          // call.
          Bytes one(buffer_.begin(), buffer_.begin() + n + 8);
          buffer_.erase(buffer_.begin(), buffer_.begin() + n + 8);
          auto pkgs = hostside::Split(one);
          // A package that Split() does not return as exactly one is reported as no package. Its
          // bytes have already left the buffer.
          if (pkgs.size() != 1) return std::nullopt;
          return pkgs[0];
        }
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // Waits until the line reports a hang-up or an error (the device went away).
  bool WaitForHangUp(milliseconds timeout = kWait) {
    // Polls in slices of 50 ms until the deadline. Data that still arrives is read and thrown
    // away, not put in buffer_, so no package can be expected from this port afterwards.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        // poll() reports these two flags even though only POLLIN was asked for.
        if (p.revents & (POLLHUP | POLLERR)) return true;
        std::uint8_t buf[256];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        // A terminal whose other end is gone may also show it through the read, as end of file or
        // EIO. Other read errors, such as EAGAIN, just lead to the next poll.
        if (n == 0 || (n < 0 && errno == EIO)) return true;
      }
    }
    return false;
  }

 private:
  explicit Port(int fd) : fd_(fd) {}
  bool Fill(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    std::uint8_t buf[1024];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.insert(buffer_.end(), buf, buf + n);
    return true;
  }

  // -1 means closed or never opened.
  int fd_ = -1;
  // Received bytes that no ReadPackage() call has returned yet.
  Bytes buffer_;
};

// Gives each test an empty folder of its own for links, logs and saved files. The process id and
// the test name in the path keep test programs running side by side apart.
class SimProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("wuxsim-process-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown() may have left a folder of the same name, and old files in
    // it would spoil the checks for existence.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Takes the first package off the port and checks that it is an identification of the expected
// major version. Later reads rely on it being consumed. A failed ASSERT here returns from this
// helper only, not from the calling test.
void ExpectIdentification(Port& port, std::uint8_t major = 5) {
  auto ident = port.ReadPackage();
  ASSERT_TRUE(ident.has_value()) << "no identification";
  EXPECT_EQ(ident->address, 0x12);
  EXPECT_EQ(ident->command, 4);
  ASSERT_EQ(ident->payload.size(), 48u);
  // The four version parts start at payload byte 36, the major one first;
  // IdentityOptionsReachTheWire shows the whole layout.
  EXPECT_EQ(ident->payload[36], major);
}

// Runs the same conversation twice on one simulator: the second round passes only if the close at
// the end of the first was noticed and the new open was announced afresh.
TEST_F(SimProcessTest, AnnouncesAnswersAndAnnouncesAgainOnReopen) {
  wuxsim::SimProcess sim;
  // rfind() with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(sim.port().rfind("/dev/pts/", 0), 0u) << sim.port();
  const wuxsim::Sector sector = wuxsim::DefaultSector();

  for (int round = 0; round < 2; ++round) {
    Port port(sim.port());
    ASSERT_TRUE(port.ok());
    ExpectIdentification(port);
    // The documented first read request.
    ASSERT_TRUE(port.Write(
        Bytes{0xBC, 0x21, 0x07, 0x00, 0x05, 0x08, 0x10, 0x00, 0x01, 0xF4, 0x00, 0x01, 0xF6}));
    auto data = port.ReadPackage();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->command, 7);
    EXPECT_EQ(data->U24(0), 0x81000u);
    // The request asked for 0x01F4 = 500 bytes. The answer puts 3 address bytes and 2 more before
    // them, hence 505 and the comparison from byte 5.
    ASSERT_EQ(data->payload.size(), 505u);
    EXPECT_TRUE(std::equal(data->payload.begin() + 5, data->payload.end(), sector.begin()));
    port.Close();
  }
  EXPECT_TRUE(sim.running());
  EXPECT_EQ(sim.Stop(), 0);
}

// A file that does not exist yet reads as empty text, so a log can be polled before the simulator
// has created it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts `line` only with its newline, so a last line still being written is not counted. The
// search goes on at that newline: for "ab" in "ab\nab\n" it finds 0, continues at 2, finds 3 and
// returns 2. A longer line that ends in `line` counts too.
std::size_t CountLines(const std::string& path, const std::string& line) {
  const std::string log = ReadText(path);
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find(line + "\n", at)) != std::string::npos;
       at += line.size()) {
    ++n;
  }
  return n;
}

// Waits until the simulator's log holds `line` `count` times.
bool WaitForLines(const std::string& path, const std::string& line, std::size_t count) {
  const auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    if (CountLines(path, line) >= count) return true;
    ::usleep(5000);
  }
  return false;
}

TEST_F(SimProcessTest, HangUpFlagAloneAlsoFollowsTheHost) {
  wuxsim::SimProcess::Options options;
  options.stderrPath = (dir_ / "sim.log").string();
  wuxsim::SimProcess sim({"--hup-only", "--verbose"}, options);
  // The log keeps growing over both rounds, so round 0 waits for one close line and round 1 for
  // two.
  for (int round = 0; round < 2; ++round) {
    Port port(sim.port());
    ASSERT_TRUE(port.ok());
    ExpectIdentification(port);
    ASSERT_TRUE(port.Write(hostside::ReadRequest(0x81000, 16)));
    auto data = port.ReadPackage();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->command, 7);
    port.Close();
    // By the flag alone a close is only seen while it lasts: let the device see it.
    ASSERT_TRUE(WaitForLines(options.stderrPath, "wuxsim: host closed the port", round + 1));
  }
  // Exactly two: a further open line would mean that the simulator took something other than the
  // host's two opens for a connection.
  EXPECT_EQ(CountLines(options.stderrPath, "wuxsim: host opened the port"), 2u);
}

TEST_F(SimProcessTest, LinkIsCreatedAndRemoved) {
  const std::string link = (dir_ / "ttyWUX0").string();
  {
    wuxsim::SimProcess sim({"--link", link});
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link).string(), sim.port());
    EXPECT_EQ(sim.link(), link) << "the LINK line after the PORT line";
    Port port(link);
    ASSERT_TRUE(port.ok());
    ExpectIdentification(port);
    port.Close();
    EXPECT_EQ(sim.Stop(), 0);
    // symlink_status() looks at the link itself. Plain exists(link) would follow it, and a link
    // left behind to a vanished terminal would pass as removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  }
  {  // SIGINT stops it as cleanly as SIGTERM.
    wuxsim::SimProcess sim({"--link", link});
    ASSERT_TRUE(fs::is_symlink(link));
    ::kill(sim.pid(), SIGINT);
    // Gives the process time to end by SIGINT before Stop() is called, so that the status and the
    // removed link are the signal's doing.
    const auto deadline = Clock::now() + kWait;
    while (sim.running() && Clock::now() < deadline) ::usleep(10000);
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  }
}

// Sets or clears an environment variable for one test (the simulator inherits it).
class ScopedEnv {
 public:
  // Saves the old value as a copy, because the pointer from getenv() need not survive setenv(). A
  // null `value` removes the variable. The object must exist before the simulator is started,
  // since a child gets its environment at launch.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back what was there, and keeps a variable that was unset apart from one that was set to
  // an empty text.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(SimProcessTest, VersionNamesTheProgramAndTheProjectVersion) {
  // The single quotes keep a path with spaces in one piece when popen() hands the command to the
  // shell.
  const std::string command = "'" + wuxsim::SimProcess::DefaultExecutable() + "' --version";
  std::FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  // Reads up to end of file before pclose(), so the program is never cut off while it still
  // writes.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose() returns a wait status, not the exit code itself, hence the WIFEXITED and WEXITSTATUS
  // below.
  const int status = ::pclose(p);
  EXPECT_EQ(out, "wuxsim " + std::string(wux::Version()) + "\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(SimProcessTest, ABareLinkNameGoesToThePrivateUserFolder) {
  // The fallback folder is shared by everything this user runs, so the process id keeps the link
  // name unique there.
  const std::string name = "ComWuxTest" + std::to_string(::getpid());
  const fs::path runtime = dir_ / "runtime";
  fs::create_directories(runtime);
  // Lies outside dir_, so TearDown() does not remove it.
  const fs::path fallback = "/tmp/wux-" + std::to_string(::geteuid());
  struct Case {
    const char* xdg;  // XDG_RUNTIME_DIR, or unset
    fs::path folder;
  };
  // The first case points into this string, so it must live as long as `cases`.
  const std::string runtimeText = runtime.string();
  const Case cases[] = {
      {runtimeText.c_str(), runtime / "wux"},
      {nullptr, fallback},
      {"relative/dir", fallback},  // not an absolute path: not a usable runtime folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    // Declared before the simulator, so it is in force at launch and is undone only after the
    // simulator is gone.
    ScopedEnv env("XDG_RUNTIME_DIR", c.xdg);
    const fs::path link = c.folder / name;
    wuxsim::SimProcess sim({"--link", name});
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link).string(), sim.port());
    // The LINK line says where the bare name went, XDG_RUNTIME_DIR set or not.
    EXPECT_EQ(sim.link(), link.string());
    struct stat st {};
    // lstat() does not follow links, so a symlink in place of the folder would fail the directory
    // check.
    ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masks off the file type and then wants exactly owner read, write and search, with nothing
    // for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    Port port(link.string());
    ASSERT_TRUE(port.ok());
    ExpectIdentification(port);
    port.Close();
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  }
}

// The LINK line gives the link's absolute path: a relative --link is resolved against the
// folder wuxsim was started in.
TEST_F(SimProcessTest, TheLinkLineIsAbsolute) {
  // The folder must exist for "sub/.." to resolve. The expected link path below no longer contains
  // that detour.
  fs::create_directories(dir_ / "sub");
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process and the simulator inherits it at launch.
  fs::current_path(dir_);
  // Lives outside the try block, so that the simulator keeps running once the old working
  // directory is restored.
  std::optional<wuxsim::SimProcess> sim;
  std::string error;
  // The launch may throw. Catching that here lets the directory be restored first; otherwise later
  // tests would run in a folder that TearDown() deletes.
  try {
    sim.emplace(std::vector<std::string>{"--link=sub/../ttyWUXrel"});
  } catch (const std::exception& e) {
    error = e.what();
  }
  fs::current_path(before);
  ASSERT_TRUE(sim.has_value()) << error;
  const fs::path link = dir_ / "ttyWUXrel";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(sim->link(), link.string());
  EXPECT_EQ(sim->Stop(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// Puts something unsuitable where the private folder belongs, once per case, and expects the
// simulator to exit with status 1, name that folder on stderr and create no link.
TEST_F(SimProcessTest, AUserFolderOthersCouldTouchIsRefused) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The symlink's target is itself private, so in that case only the symlink can be the reason for
  // the refusal.
  fs::permissions(elsewhere, fs::perms::owner_all);
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> make;
  };
  std::vector<Case> cases = {
      {"open to others",
       [](const fs::path& f) {
         fs::create_directory(f);
         // Set explicitly to 0755, because the mode a new folder gets depends on the umask.
         fs::permissions(f, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
       }},
      {"a symlink to a private folder",
       [&](const fs::path& f) { fs::create_directory_symlink(elsewhere, f); }},
      {"a plain file", [](const fs::path& f) { std::ofstream(f.string()) << "x"; }},
  };
  if (::geteuid() == 0) {  // only root can hand a folder to another user
    cases.push_back({"owned by another user", [](const fs::path& f) {
                       fs::create_directory(f);
                       fs::permissions(f, fs::perms::owner_all);
                       ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                     }});
  }
  // A runtime folder per case keeps what one case made from affecting the next.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const fs::path runtime = dir_ / ("runtime-" + std::to_string(i));
    fs::create_directories(runtime);
    const fs::path folder = runtime / "wux";
    cases[i].make(folder);
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
    wuxsim::SimProcess::Options options;
    options.stderrPath = (runtime / "err.txt").string();
    // The constructor throws when the program ends instead of announcing a port. FAIL() is reached
    // only if it started, and it ends the test.
    try {
      wuxsim::SimProcess sim({"--link", "ComWuxTest"}, options);
      FAIL() << "started with a link folder that is not private";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("exited with status 1"), std::string::npos) << e.what();
    }
    const std::string text = ReadText(options.stderrPath);
    EXPECT_NE(text.find("--link: the link folder " + folder.string()), std::string::npos) << text;
    // The refusal must come before anything is created through the symlink.
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

TEST_F(SimProcessTest, IdentityOptionsReachTheWire) {
  wuxsim::SimProcess sim({"--firmware-version", "3.2.9.1", "--id", "1,AB,CD", "--name-a", "AB",
                          "--name-b", "CD", "--imei", "15"});
  Port port(sim.port());
  ASSERT_TRUE(port.ok());
  auto ident = port.ReadPackage();
  ASSERT_TRUE(ident.has_value());
  // Three 4-byte numbers from --id, read as hex, then two zero-padded names of 12 bytes at 12 and
  // 24, the version at 36 and the IMEI as 8 big-endian bytes at 40. That makes 48.
  const Bytes expected = {0, 0, 0, 1, 0, 0, 0, 0xAB, 0,   0,   0, 0xCD, 'A', 'B', 0, 0,
                          0, 0, 0, 0, 0, 0, 0, 0,    'C', 'D', 0, 0,    0,   0,   0, 0,
                          0, 0, 0, 0, 3, 2, 9, 1,    0,   0,   0, 0,    0,   0,   0, 15};
  EXPECT_EQ(ident->payload, expected);
  // Major 3 keeps its settings at 0xF1000.
  ASSERT_TRUE(port.Write(hostside::ReadRequest(0xF1FA0, 96)));
  // The request covers the end of the sector: 0xFA0 is 4000, and 4000 + 96 = 4096.
  auto data = port.ReadPackage();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->command, 7);
  // With major 3 this address is outside the settings, and the answer is command 3 instead of
  // data.
  ASSERT_TRUE(port.Write(hostside::ReadRequest(0x81000, 500)));
  auto refused = port.ReadPackage();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->command, 3);
}

TEST_F(SimProcessTest, MalformedIdentificationSize) {
  // One byte more than the regular 48. ReadPackage() takes the length from the header, so it can
  // still deliver such a package whole.
  wuxsim::SimProcess sim({"--ident-size", "49"});
  Port port(sim.port());
  auto ident = port.ReadPackage();
  ASSERT_TRUE(ident.has_value());
  EXPECT_EQ(ident->command, 4);
  EXPECT_EQ(ident->payload.size(), 49u);
}

TEST_F(SimProcessTest, SettingsUploadIsOnDiskWhenTheClosingBlockIsAcknowledged) {
  const std::string out = (dir_ / "sector.bin").string();
  const std::string in = (dir_ / "start.bin").string();
  wuxsim::Sector start = wuxsim::DefaultSector();
  wuxsim::WriteNetwork(start, 0, 1, "FromFile", "pw");
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the simulator is launched.
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(start.data()), start.size());

  wuxsim::SimProcess sim({
      "--sector-in",
      in,
      "--sector-out",
      out,
      "--split",
      "16:1",
  });
  Port port(sim.port());
  ASSERT_TRUE(port.ok());
  ExpectIdentification(port);

  // The sector given on the command line is what the device reads back.
  ASSERT_TRUE(port.Write(hostside::ReadRequest(0x81000 + 1000, 500)));
  auto read = port.ReadPackage();
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(std::equal(read->payload.begin() + 5, read->payload.end(), start.begin() + 1000));

  // Starts from the sector the device already holds and adds a second network, so the saved file
  // must show both the old entry and the new one.
  wuxsim::Sector image = start;
  wuxsim::WriteNetwork(image, 1, 1, "OverThePty", "secret");
  const auto pkgs = hostside::SettingsUpload(image, 0x4321, 0x81000);
  // One block at a time: the next goes out only after the acknowledgement of the one before, whose
  // payload starts with the block number, counted from 1.
  for (std::size_t i = 0; i < pkgs.size(); ++i) {
    ASSERT_TRUE(port.Write(pkgs[i]));
    auto ack = port.ReadPackage();
    ASSERT_TRUE(ack.has_value()) << "block " << i + 1;
    ASSERT_EQ(ack->command, 2) << "block " << i + 1;
    ASSERT_EQ(ack->U16(0), i + 1);
    // Until the last block is acknowledged no output file may exist, so an upload broken off half
    // way leaves none behind.
    if (i + 1 < pkgs.size()) {
      ASSERT_FALSE(fs::exists(out)) << "written before the commit";
    }
  }
  // No waiting: the file was complete before the acknowledgement went out.
  std::ifstream file(out, std::ios::binary);
  const Bytes saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, Bytes(image.begin(), image.end()));
}

TEST_F(SimProcessTest, FirmwareImageIsSaved) {
  const std::string out = (dir_ / "fw.bin").string();
  wuxsim::SimProcess sim({"--firmware-out", out});
  Port port(sim.port());
  ExpectIdentification(port);
  Bytes image(1000);
  // The cast wraps at 256, so byte 37 holds 259 - 256 = 3. Neighbouring bytes differ, and data
  // shifted by less than 256 bytes does not compare equal.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  const std::array<std::uint8_t, 5> trailer{0x29, 0x00, 0x91, 0x8A, 0xD5};
  const auto pkgs = hostside::FirmwareUpload(image, 77, trailer);
  for (const Bytes& pkg : pkgs) {
    ASSERT_TRUE(port.Write(pkg));
    auto ack = port.ReadPackage();
    ASSERT_TRUE(ack.has_value());
    ASSERT_EQ(ack->command, 2);
  }
  // Read right after the last acknowledgement, with no wait, so both files must be complete by
  // then.
  std::ifstream file(out, std::ios::binary);
  EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()), image);
  // The trailer has a file of its own; the image file holds the 1000 image bytes and nothing else.
  std::ifstream tfile(out + ".trailer", std::ios::binary);
  EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(tfile)), std::istreambuf_iterator<char>()),
            Bytes(trailer.begin(), trailer.end()));
}

TEST_F(SimProcessTest, HangUpClosesTheLineAndTheDeviceComesBack) {
  const std::string link = (dir_ / "ttyWUX1").string();
  wuxsim::SimProcess sim({"--hangup-after", "1", "--link", link});
  const std::string first = sim.port();
  Port port(link);
  ASSERT_TRUE(port.ok());
  ExpectIdentification(port);
  // The identification alone does not use up the one allowed by --hangup-after 1; this request
  // does.
  ASSERT_TRUE(port.Write(hostside::ReadRequest(0x81000, 8)));
  EXPECT_TRUE(port.WaitForHangUp()) << "the host's port must report the hang-up";
  port.Close();

  // The device returns on a new pseudo-terminal, so the old descriptor is of no more use and the
  // host must open the link again.
  auto next = sim.WaitForNextPort(kWait);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(sim.port(), *next);
  EXPECT_EQ(fs::read_symlink(link).string(), *next) << "the link follows the new line";
  EXPECT_EQ(sim.link(), link) << "a LINK line follows the new PORT line";
  Port again(link);
  ASSERT_TRUE(again.ok());
  ExpectIdentification(again);
}

// A device restarted by its new firmware leaves its port and comes back on another one: the
// first link goes away once the firmware is acknowledged, the other link appears with the same
// device behind it, and a second firmware sends it back to the first link. A --restart-link
// that names the --link itself brings it back under the name it left, leading to the new line
// (which may well reuse the old line's number, as the kernel gives a USB device its old node).
TEST_F(SimProcessTest, RestartAfterFirmwareMovesTheDeviceToTheOtherLink) {
  const std::string first = (dir_ / "ttyWUXa").string();
  const std::string second = (dir_ / "ttyWUXb").string();
  for (const std::string& restartLink : {second, first}) {
    const bool same = restartLink == first;
    SCOPED_TRACE(same ? "back under the same name" : "back under another name");
    wuxsim::SimProcess sim(
        {"--link", first, "--restart-link", restartLink, "--imei", "123456789012345"});
    const std::array<std::uint8_t, 5> trailer{1, 2, 3, 4, 5};
    const Bytes image(100, 0x5A);
    const std::vector<std::string> order = {first, restartLink, first};
    for (std::size_t round = 0; round + 1 < order.size(); ++round) {
      const std::string& from = order[round];
      const std::string& to = order[round + 1];
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(fs::is_symlink(from));
      EXPECT_EQ(sim.link(), from);
      if (!same) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
      }
      Port port(from);
      ASSERT_TRUE(port.ok());
      ExpectIdentification(port);
      for (const Bytes& pkg : hostside::FirmwareUpload(image, 9, trailer)) {
        ASSERT_TRUE(port.Write(pkg));
        auto ack = port.ReadPackage();
        ASSERT_TRUE(ack.has_value());
        ASSERT_EQ(ack->command, 2);
      }
      EXPECT_TRUE(port.WaitForHangUp()) << "the restart hangs the line up";
      port.Close();
      const auto next = sim.WaitForNextPort(kWait);
      ASSERT_TRUE(next.has_value());
      if (!same) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(from))) << "the old link stays away";
      }
      ASSERT_TRUE(fs::is_symlink(to));
      EXPECT_EQ(fs::read_symlink(to).string(), *next);
      EXPECT_EQ(sim.link(), to) << "the LINK line names the link it came back on";
      Port back(to);
      ASSERT_TRUE(back.ok());
      auto ident = back.ReadPackage();
      ASSERT_TRUE(ident.has_value());
      ASSERT_EQ(ident->payload.size(), 48u);
      std::uint64_t imei = 0;
      for (std::size_t i = 40; i < 48; ++i) imei = (imei << 8) | ident->payload[i];
      EXPECT_EQ(imei, 123456789012345u) << "the same device comes back";
    }
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(first)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(second)));
  }
}

TEST_F(SimProcessTest, VerboseLogGoesToStderrOnly) {
  const std::string log = (dir_ / "sim.log").string();
  wuxsim::SimProcess::Options options;
  options.stderrPath = log;
  {
    wuxsim::SimProcess sim({"--verbose"}, options);
    Port port(sim.port());
    ExpectIdentification(port);
    ASSERT_TRUE(port.Write(hostside::ReadRequest(0x81000, 4)));
    ASSERT_TRUE(port.ReadPackage().has_value());
    port.Close();
    EXPECT_EQ(sim.Stop(), 0);
    // Once the program has ended, its output is all there to read, up to its end.
    EXPECT_FALSE(sim.WaitForNextPort(kWait).has_value()) << "nothing but the PORT line on stdout";
  }
  const std::string text = ReadText(log);
  EXPECT_NE(text.find("rx BC 21 07 00 05 08 10 00 00 04"), std::string::npos) << text;
  EXPECT_NE(text.find("read 0x081000 count 4 -> read data"), std::string::npos) << text;
}

TEST_F(SimProcessTest, LaunchedSimulatorsDoNotInheritOpenPorts) {
  wuxsim::SimProcess first;
  // A descriptor without close-on-exec, as careless test code might leave one.
  const int leaky = ::open(first.port().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(leaky, 0);
  {  // Let that connection's identification arrive, so that it cannot pass for a new one.
    pollfd p{leaky, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kWait.count())), 1);
    std::uint8_t buf[64];
    // 48 payload bytes and 8 around them. This descriptor is read directly, without a Port, so the
    // whole package must come in one read.
    ASSERT_EQ(::read(leaky, buf, sizeof buf), 56);
  }
  {
    // Launched while `leaky` is still open. If it inherited the descriptor, the close below would
    // not be the last one and the first simulator would see no hang-up.
    wuxsim::SimProcess second;  // must not keep `leaky` open in its process
    ::close(leaky);
    // Only if the first simulator saw that close does a new open count as a new connection.
    Port port(first.port());
    ASSERT_TRUE(port.ok());
    ExpectIdentification(port);
  }
}

// A serial device that is not the simulator's own, as a USB gadget's /dev/ttyGS0 is: the test
// makes a pseudo-terminal pair, gives the slave to --tty and plays the far end of the line on
// the master. The host's node that --watch-open follows is a plain file here.
class SerialDevice {
 public:
  SerialDevice() {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) return;
    slave_ = ::ptsname(fd);
    master_.emplace(Port::Adopt(fd));
  }
  const std::string& path() const { return slave_; }
  Port& far() { return *master_; }

 private:
  std::string slave_;
  std::optional<Port> master_;
};

// Makes the node without opening it (an open would count as a host's).
void Touch(const fs::path& path) {
  ASSERT_EQ(::mknod(path.c_str(), S_IFREG | 0644, 0), 0) << path;
}

// Holds a node open as a host program does while it uses the port.
class HostOpen {
 public:
  explicit HostOpen(const fs::path& node) : fd_(::open(node.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~HostOpen() { Close(); }
  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void ExpectReadAnswered(Port& far) {
  ASSERT_TRUE(far.Write(hostside::ReadRequest(0x81000, 8)));
  auto answer = far.ReadPackage();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->command, 7);
}

TEST_F(SimProcessTest, OnASerialDeviceTheWatchedNodesOpensStartConnections) {
  SerialDevice line;
  ASSERT_FALSE(line.path().empty());
  const fs::path node = dir_ / "ttyACM0";
  Touch(node);
  wuxsim::SimProcess::Options options;
  options.stderrPath = (dir_ / "sim.log").string();
  wuxsim::SimProcess sim({"--tty", line.path(), "--watch-open", node.string(), "--verbose"},
                         options);
  EXPECT_EQ(sim.port(), line.path()) << "the PORT line names the serial device";
  {
    HostOpen host(node);
    ASSERT_TRUE(host.ok());
    ExpectIdentification(line.far());
    ExpectReadAnswered(line.far());
  }
  ASSERT_TRUE(WaitForLines(options.stderrPath, "wuxsim: host closed the port", 1));
  {
    HostOpen host(node);
    ExpectIdentification(line.far());
    // The device leaves the bus while the host holds its node: the node goes away, and so
    // does the connection.
    fs::remove(node);
    ASSERT_TRUE(WaitForLines(options.stderrPath, "wuxsim: host closed the port", 2));
  }
  // It comes back under the same name, and a host that opens it is greeted again.
  Touch(node);
  HostOpen again(node);
  ExpectIdentification(line.far());
  ExpectReadAnswered(line.far());
  EXPECT_EQ(CountLines(options.stderrPath, "wuxsim: host opened the port"), 3u);
}

TEST_F(SimProcessTest, OnASerialDeviceWithoutAWatchTheDeviceAnnouncesAtItsStart) {
  SerialDevice line;
  wuxsim::SimProcess::Options options;
  options.stderrPath = (dir_ / "sim.log").string();
  wuxsim::SimProcess sim({"--tty", line.path(), "--verbose"}, options);
  ExpectIdentification(line.far());
  ExpectReadAnswered(line.far());
  // Another program's traffic on the line (a modem manager's probe) is named in the log.
  ASSERT_TRUE(line.far().Write(Bytes{'A', 'T', '\r'}));
  EXPECT_TRUE(WaitForLines(options.stderrPath,
                           "wuxsim: line noise: 3 bytes outside any package, in: AT\\x0D", 1))
      << ReadText(options.stderrPath);
  ExpectReadAnswered(line.far());
}

// After a committed firmware the device runs the restart command with its line closed, opens
// the line again (another PORT line) and then follows the node it came back under.
TEST_F(SimProcessTest, OnASerialDeviceTheRestartCommandRunsAndTheOtherNodeIsWatched) {
  SerialDevice line;
  const fs::path first = dir_ / "ttyACM0";
  const fs::path second = dir_ / "ttyACM1";
  const fs::path marker = dir_ / "restarts";
  Touch(first);
  Touch(second);
  wuxsim::SimProcess::Options options;
  options.stderrPath = (dir_ / "sim.log").string();
  wuxsim::SimProcess sim(
      {"--tty", line.path(), "--watch-open", first.string(), "--restart-watch", second.string(),
       "--restart-command", "echo restart >>'" + marker.string() + "'", "--verbose"},
      options);
  const std::array<std::uint8_t, 5> trailer{1, 2, 3, 4, 5};
  const Bytes image(100, 0x5A);
  {
    HostOpen host(first);
    ExpectIdentification(line.far());
    for (const Bytes& pkg : hostside::FirmwareUpload(image, 9, trailer)) {
      ASSERT_TRUE(line.far().Write(pkg));
      auto ack = line.far().ReadPackage();
      ASSERT_TRUE(ack.has_value());
      ASSERT_EQ(ack->command, 2);
    }
  }
  const auto back = sim.WaitForNextPort(kWait);
  ASSERT_TRUE(back.has_value()) << ReadText(options.stderrPath);
  EXPECT_EQ(*back, line.path());
  EXPECT_EQ(ReadText(marker.string()), "restart\n") << "the command ran once";
  HostOpen host(second);
  ExpectIdentification(line.far());
  ExpectReadAnswered(line.far());
}

// An adapter unplugged and plugged in again: its line hangs up, its node goes away for a while
// and comes back (here a link to a pseudo-terminal that is replaced), and the device is there
// again for the next host.
TEST_F(SimProcessTest, OnASerialDeviceALineThatHungUpIsOpenedAgainWhenItIsBack) {
  auto line = std::make_unique<SerialDevice>();
  const fs::path tty = dir_ / "ttyUSB0";
  fs::create_symlink(line->path(), tty);
  const fs::path node = dir_ / "host-ttyUSB0";
  Touch(node);
  wuxsim::SimProcess::Options options;
  options.stderrPath = (dir_ / "sim.log").string();
  wuxsim::SimProcess sim({"--tty", tty.string(), "--watch-open", node.string(), "--verbose"},
                         options);
  {
    HostOpen host(node);
    ExpectIdentification(line->far());
  }
  line.reset();
  fs::remove(tty);
  ASSERT_TRUE(WaitForLines(options.stderrPath,
                           "wuxsim: the line hung up (its link went away); opening it again in "
                           "500 ms",
                           1))
      << ReadText(options.stderrPath);
  SerialDevice again;
  fs::create_symlink(again.path(), tty);
  const auto back = sim.WaitForNextPort(kWait);
  ASSERT_TRUE(back.has_value()) << ReadText(options.stderrPath);
  EXPECT_EQ(*back, tty.string());
  HostOpen host(node);
  ExpectIdentification(again.far());
  ExpectReadAnswered(again.far());
}

TEST_F(SimProcessTest, ASerialDeviceThatWillNotOpenEndsTheProgramWithStatus1) {
  wuxsim::SimProcess::Options options;
  options.stderrPath = (dir_ / "err.txt").string();
  const std::string missing = (dir_ / "ttyGS9").string();
  try {
    wuxsim::SimProcess sim({"--tty", missing}, options);
    FAIL() << "started on a serial device that is not there";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("exited with status 1"), std::string::npos) << e.what();
  }
  EXPECT_NE(
      ReadText(options.stderrPath).find("--tty: cannot open the serial device: open " + missing),
      std::string::npos)
      << ReadText(options.stderrPath);
}

TEST_F(SimProcessTest, BadOptionExitsWithStatus2) {
  wuxsim::SimProcess::Options options;
  options.stderrPath = (dir_ / "err.txt").string();
  try {
    wuxsim::SimProcess sim({"--drop", "2"}, options);
    FAIL() << "started despite a bad option";
  } catch (const std::runtime_error& e) {
    // Status 2 stands for a bad command line, unlike the status 1 of a refused link folder.
    EXPECT_NE(std::string(e.what()).find("exited with status 2"), std::string::npos) << e.what();
  }
  const std::string text = ReadText(options.stderrPath);
  EXPECT_NE(text.find("--drop"), std::string::npos);
  EXPECT_NE(text.find("Usage:"), std::string::npos);
}

TEST_F(SimProcessTest, LauncherReportsAMissingProgram) {
  wuxsim::SimProcess::Options options;
  options.executable = (dir_ / "no-such-wuxsim").string();
  // A program that cannot be started must surface as an exception from the constructor, not as an
  // object without a port.
  EXPECT_THROW(wuxsim::SimProcess sim({}, options), std::runtime_error);
}

}  // namespace
