// The backup module in-process: the file's text and its checks, the atomic write, the file name
// and the field-named differences.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <functional>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devicedata/sector_diff.hpp"
#include "files/durable_file.hpp"
#include "service/backup.hpp"
#include "tests/integration/child.hpp"
#include "tests/integration/folder.hpp"

namespace {

using wux::Difference;
using wux::SectorImage;
using wux::service::Backup;

// Builds one fixed backup and runs it through the service's text form, its file writers and its
// readers, with the sector differences, the file names and the device comparison tested beside
// them. Most tests start from SampleBackup, spoil or vary one part, and compare the error text,
// the file's bytes or the folder listing with what is expected. A writer answers with an empty
// string on success and a message on failure, while a parse answers with ok and error. Each test
// that touches files has a temporary folder of its own. The umask belongs to the whole process, so
// the tests that set it to 0 put it back before an assertion can end them.
Backup SampleBackup() {
  Backup b;
  b.created = "2026-12-16T05:26:29Z";
  b.toolName = "wuxctl";
  b.toolVersion = "0.1.0+gabc";
  // The JSON keeps these words in this order, but IdentityText prints them last to first, as the
  // last test in this file shows.
  b.device.identityWords = {0x00010005, 0x4B3A2918, 0x000007E8};
  b.device.label = "WUX - Caf\xE9\x1B";  // not UTF-8, and a control byte
  b.device.version = {5, 2, 0, 17};
  b.device.imei = -42;  // a device whose 64-bit value has its top bit set
  b.device.settingsBase = 0x81000;
  for (std::size_t i = 0; i < b.sector.size(); ++i) {
    // 7 shares no factor with 256, so each byte value occurs before the pattern repeats: byte 0 is
    // 3, byte 36 is 255 and byte 37 wraps to 6.
    b.sector[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return b;
}

// Changes the first occurrence only. A `from` that does not occur is a test failure of its own,
// because the text would otherwise come back unchanged and a bad-file case would be parsing the
// good file.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

using wux::test::FilesIn;

TEST(Backup, Sha256MatchesTheStandardVectors) {
  auto hash = [](const std::string& s) {
    return wux::service::Sha256Hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 1000000 bytes are exactly 15625 blocks of 64, so this covers many blocks and a padding that
  // falls in a block of its own; "abc" and its padding fit in one block.
  EXPECT_EQ(hash(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Backup, TheTextReadsBackToTheSameBackup) {
  const Backup b = SampleBackup();
  const std::string json = wux::service::BackupJson(b);
  // A byte above 0x7F fails here whether char is signed or not: as a signed char it is negative
  // and below 0x20, as an unsigned one it is not below 0x7F.
  EXPECT_TRUE(std::all_of(json.begin(), json.end(), [](char c) {
    return c == '\n' || (c >= 0x20 && c < 0x7F);
  })) << "a backup is printable ASCII";
  // These parts pin the spelling in the file, which a round trip alone would not: the label goes
  // out as hex because its last two bytes are not printable ASCII, and the IMEI as a signed
  // decimal in a string.
  for (const char* part : {"\"format\": \"wux-settings-backup\"", "\"formatVersion\": 1",
                           "\"created\": \"2026-12-16T05:26:29Z\"",
                           "\"identityWords\": [\"00010005\", \"4B3A2918\", "
                           "\"000007E8\"]",
                           "\"labelHex\": \"575558202D20436166E91B\"", "\"version\": \"5.2.0.17\"",
                           "\"imei\": \"-42\"", "\"settingsBase\": \"0x81000\""}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
  const wux::service::BackupParse parsed = wux::service::ParseBackup(json);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.backup.device, b.device);
  EXPECT_EQ(parsed.backup.sector, b.sector);
  EXPECT_EQ(parsed.backup.created, b.created);
  EXPECT_EQ(parsed.backup.toolVersion, b.toolVersion);
}

struct BadFile {
  std::string name;
  std::string text;
  // A part that must occur in the parser's error, not the whole message.
  std::string error;
};

TEST(Backup, ABadFileIsRefusedSayingWhatIsWrong) {
  const Backup b = SampleBackup();
  const std::string good = wux::service::BackupJson(b);
  // The 11 skips the key, the colon, the blank and the opening quote; 8192 digits are the 4096
  // bytes of the sector at two digits each.
  const std::string sectorHex = good.substr(good.find("\"sector\": \"") + 11, 8192);
  std::string flipped = sectorHex;
  // Character 100 is the first digit of byte 50. That byte is 50 * 7 + 3 = 353, cut to 0x61, so
  // the 6 becomes 0. The result is still valid hex of the right length, which leaves the checksum
  // as the check that must notice it.
  flipped[100] = flipped[100] == '0' ? '1' : '0';
  const std::vector<BadFile> cases = {
      {"truncated", good.substr(0, good.size() / 2), "it is not JSON"},
      {"empty", "", "it is not JSON"},
      {"array", "[1, 2]", "not one JSON object"},
      {"foreign", R"({"port": "/dev/pts/3", "version": "5.2.0.17", "networks": []})",
       "it is not a settings backup (its \"format\" is missing"},
      {"other format", Replaced(good, "wux-settings-backup", "wux-firmware"),
       "its \"format\" is \"wux-firmware\""},
      {"newer version", Replaced(good, "\"formatVersion\": 1", "\"formatVersion\": 2"),
       "its formatVersion is 2; this wuxctl reads version 1"},
      {"changed byte", Replaced(good, sectorHex, flipped),
       "does not match its sha256: the file was changed or damaged"},
      {"short sector", Replaced(good, sectorHex, sectorHex.substr(0, 8000)),
       "its sector holds 8000 hex digits, not 8192"},
      {"not hex", Replaced(good, sectorHex, "zz" + sectorHex.substr(2)), "not a hex digit"},
      {"no checksum", Replaced(good, "\"sha256\"", "\"sha1\""), "it has no \"sha256\""},
      {"bad words", Replaced(good, "\"4B3A2918\"", "\"4B3A29\""),
       "identityWords are not three words"},
      {"bad imei", Replaced(good, "\"imei\": \"-42\"", "\"imei\": \"12x\""),
       "device.imei is missing or not a decimal number"},
      {"bad version", Replaced(good, "\"5.2.0.17\"", "\"5.2.0.256\""), "device.version"},
      {"bad base", Replaced(good, "\"0x81000\"", "\"81000\""), "device.settingsBase"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    const wux::service::BackupParse parsed = wux::service::ParseBackup(c.text);
    EXPECT_FALSE(parsed.ok);
    // Only expectations are used in this loop, so one wrong message does not hide the results of
    // the cases after it.
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
  }
}

TEST(Backup, TheFileIsWrittenWithMode0600AndReplacesTheOldOneWhole) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("backup.json").toStdString();
  {
    // The stream is closed at the end of this block, so the old content is in the file before its
    // mode is changed and it is replaced.
    std::ofstream old(path);
    old << "old";
  }
  ::chmod(path.c_str(), 0644);
  const mode_t before = ::umask(0);  // the mode must not rely on the umask
  const std::string error = wux::files::WriteFileAtomically(path, "new content");
  ::umask(before);
  // The umask is already back by now; an assertion that returned earlier would leave it at 0 for
  // the tests that follow in this process.
  ASSERT_EQ(error, "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The old file had 0644 and the umask masked nothing, so 0600 can come neither from the replaced
  // file nor from the environment.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "new content");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"backup.json"}) << "no temporary left";

  // The same path read as a backup: the file opens, so the error must be the parser's and not one
  // about opening.
  const wux::service::BackupParse read = wux::service::ReadBackupFile(path);
  EXPECT_FALSE(read.ok);
  EXPECT_NE(read.error.find("it is not JSON"), std::string::npos) << read.error;
}

TEST(Backup, AFailedWriteLeavesNothingBehind) {
  QTemporaryDir dir;
  const std::string missing = dir.filePath("no/such/folder/backup.json").toStdString();
  const std::string error = wux::files::WriteFileAtomically(missing, "x");
  // The writer must report a missing parent folder and not make it; the listing below checks that
  // no file was left on the way.
  EXPECT_NE(error.find("cannot create a file in"), std::string::npos) << error;
  EXPECT_TRUE(FilesIn(dir.path()).empty());

  const wux::service::BackupParse read = wux::service::ReadBackupFile(missing);
  EXPECT_FALSE(read.ok);
  EXPECT_NE(read.error.find("cannot open it"), std::string::npos) << read.error;
}

TEST(Backup, TheNameCarriesTheImeiAndTheUtcTime) {
  // 2026-12-16 05:26:29 UTC
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797398789));
  EXPECT_EQ(wux::service::UtcTimestamp(when), "2026-12-16T05:26:29Z");
  // The name uses the same time as UtcTimestamp, without the dashes and colons, after the IMEI and
  // one dash.
  EXPECT_EQ(wux::service::BackupFileName(356938035643809, when),
            "356938035643809-20261216T052629Z.json");
}

// Gives an empty string for a file that cannot be opened, so a caller that expects some content
// fails in that case too.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the file or empties an existing one. The stream closes on return, so the text can be
// read back at once.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Follows a symbolic link. The struct starts zeroed, so after a failed stat the result is 0, which
// does not equal 0600 either.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(Backup, WritingIntoAFolderNeverReplacesAFile) {
  QTemporaryDir dir;
  const std::string folder = dir.path().toStdString();
  // The leading dash is the sign of the sample's IMEI, -42.
  const std::string first = "-42-20261216T052629Z";
  // Someone's file holds the name the second backup would take.
  WriteAll(folder + "/" + first + "-2.json", "kept");
  std::vector<std::string> paths;
  const mode_t before = ::umask(0);
  for (std::uint8_t copy = 0; copy < 3; ++copy) {
    // Three devices with the same IMEI, backed up within the same second.
    Backup b = SampleBackup();
    // The first sector byte marks which of the three backups a file holds; it is compared again
    // when the files are read back.
    b.sector[0] = copy;
    std::string path;
    const std::string error = wux::service::WriteBackupInto(folder, b, &path);
    EXPECT_EQ(error, "");
    paths.push_back(path);
  }
  ::umask(before);
  // The first backup gets the plain name. The second finds that name and -2 taken and moves on to
  // -3, and the third goes to -4.
  EXPECT_EQ(paths, (std::vector<std::string>{folder + "/" + first + ".json",
                                             folder + "/" + first + "-3.json",
                                             folder + "/" + first + "-4.json"}));
  // The plain name comes last because '-' (0x2D) sorts before '.' (0x2E).
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{first + "-2.json", first + "-3.json",
                                                           first + "-4.json", first + ".json"}));
  EXPECT_EQ(ReadAll(folder + "/" + first + "-2.json"), "kept");
  for (std::size_t copy = 0; copy < paths.size(); ++copy) {
    SCOPED_TRACE(paths[copy]);
    const wux::service::BackupParse read = wux::service::ReadBackupFile(paths[copy]);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.backup.sector[0], copy) << "each device keeps its own backup";
    EXPECT_EQ(ModeOf(paths[copy]), 0600u);
  }
}

TEST(Backup, WritingIntoAFolderThatIsNoneSaysSo) {
  QTemporaryDir dir;
  const std::string file = dir.filePath("plain").toStdString();
  WriteAll(file, "x");
  const std::string pipe = dir.filePath("pipe").toStdString();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);  // never opened for reading: it must not wait
  for (const std::string& folder : {dir.filePath("missing").toStdString(), file, pipe}) {
    SCOPED_TRACE(folder);
    // The out parameter is set beforehand so the test can see that a failed write leaves it alone.
    std::string path = "unchanged";
    const std::string error = wux::service::WriteBackupInto(folder, SampleBackup(), &path);
    EXPECT_NE(error.find("cannot create a file in " + folder + ": "), std::string::npos) << error;
    EXPECT_EQ(path, "unchanged");
  }
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"pipe", "plain"}));
}

TEST(Backup, WritingAFileReplacesOnlyARegularFile) {
  QTemporaryDir dir;
  const std::string file = dir.filePath("backup.json").toStdString();
  WriteAll(file, "old");
  ASSERT_EQ(wux::service::WriteBackupFile(file, SampleBackup()), "");
  // SampleBackup gives equal values on each call, so the text built here must match the file byte
  // for byte.
  EXPECT_EQ(ReadAll(file), wux::service::BackupJson(SampleBackup()));
  EXPECT_EQ(ModeOf(file), 0600u);

  // A named pipe, or a device node for root, is no backup to replace.
  const std::string pipe = dir.filePath("pipe").toStdString();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string error = wux::service::WriteBackupFile(pipe, SampleBackup());
  EXPECT_NE(error.find(pipe + " is not a regular file"), std::string::npos) << error;
  struct stat st {};
  // lstat looks at the entry itself, so a link put in the pipe's place would not pass for the
  // pipe.
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was replaced";
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"backup.json", "pipe"}));
}

// A backup whose writer is killed (SIGKILL) in the middle of its write: the folder must hold
// what it held before, and no copy of the passwords under any name.
TEST(Backup, AWriterKilledInTheMiddleLeavesTheFolderAsItWas) {
  struct Case {
    std::string name;
    // Returns nothing because the process is meant to die inside it. The error string of the
    // writers is dropped for the same reason.
    std::function<void(const std::string& folder)> write;
  };
  const std::vector<Case> cases = {
      {"into the folder",
       [](const std::string& folder) {
         std::string path;
         wux::service::WriteBackupInto(folder, SampleBackup(), &path);
       }},
      {"over a file",
       [](const std::string& folder) {
         wux::service::WriteBackupFile(folder + "/backup.json", SampleBackup());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    WriteAll(folder + "/backup.json", "old backup");
    // The limit, the signal handler and the dumpable flag are set in the child only, so the test
    // process keeps its own. The old backup is written before the fork and is not under the limit.
    const wux::test::ChildEnd end = wux::test::RunInChild([&] {
      // The file may grow to 4096 bytes; the next write raises SIGXFSZ, which kills the
      // writer at once, as SIGKILL would, halfway through its 9 KB.
      ::prctl(PR_SET_DUMPABLE, 0);
      // The handler has to be in place before the limit is set. It turns the signal into a
      // SIGKILL, which runs no cleanup code in the writer.
      std::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
      const rlimit limit{4096, RLIM_INFINITY};
      // Code 3 tells a limit that could not be set from 0, a write that ran to its end. Both fail
      // the KilledBy check below, and Describe shows which it was.
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
      c.write(folder);
      return 0;
    });
    // A child that RunInChild had to kill at its time bound has finished == false, so it does not
    // count here although SIGKILL ended it too.
    EXPECT_TRUE(end.KilledBy(SIGKILL)) << end.Describe();
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"backup.json"});
    EXPECT_EQ(ReadAll(folder + "/backup.json"), "old backup");
  }
}

struct DiffCase {
  std::string name;
  std::vector<std::size_t> changed;  // offsets changed in the second sector
  // One text for each run of changed bytes within one field, in order of offset.
  std::vector<std::string> described;
};

TEST(Backup, DifferencesAreNamedByTheFieldTheyLieIn) {
  // The table starts at 1027; each slot is 100 bytes: flag, SSID (32), password (67).
  const std::vector<DiffCase> cases = {
      {"equal", {}, {}},
      {"header byte", {5}, {"byte 5 (0x5): outside the network table"}},
      {"flag of network 1", {1027}, {"byte 1027 (0x403): network 1 in-use flag"}},
      {"password of network 2",
       {1160, 1161, 1162},
       {"bytes 1160-1162 (0x488-0x48A): network 2 password"}},
      {"across SSID and password",
       {1158, 1159, 1160},
       {"bytes 1158-1159 (0x486-0x487): network 2 SSID", "byte 1160 (0x488): network 2 password"}},
      {"across two slots",
       {1126, 1127},
       {"byte 1126 (0x466): network 1 password", "byte 1127 (0x467): network 2 in-use flag"}},
      {"before and into the table",
       {1025, 1026, 1027},
       {"bytes 1025-1026 (0x401-0x402): outside the network table",
        "byte 1027 (0x403): network 1 in-use flag"}},
      {"after the table and the last byte",
       {2027, 4095},
       {"byte 2027 (0x7EB): outside the network table",
        "byte 4095 (0xFFF): outside the network table"}},
      {"network 10", {2026}, {"byte 2026 (0x7EA): network 10 password"}},
  };
  SectorImage a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    SectorImage b = a;
    // XOR with a nonzero value changes a byte whatever it held, so each listed offset really
    // differs.
    for (std::size_t at : c.changed) b[at] ^= 0x5A;
    std::vector<std::string> described;
    for (const Difference& d : wux::Differences(a, b)) {
      described.push_back(wux::DescribeDifference(d));
    }
    EXPECT_EQ(described, c.described);
  }
}

TEST(Backup, TheSameDeviceIsTheSameWordsAndImei) {
  const Backup b = SampleBackup();
  wux::service::BackupDevice other = b.device;
  other.label = "another label";
  other.version = {5, 3, 0, 0};
  EXPECT_TRUE(wux::service::SameDevice(b.device, other)) << "label and version may change";
  other.imei = 1;
  EXPECT_FALSE(wux::service::SameDevice(b.device, other));
  // Starts again from the original, since the IMEI changed above would make the devices differ by
  // itself and hide a word that is not compared.
  other = b.device;
  other.identityWords[2] ^= 1;
  EXPECT_FALSE(wux::service::SameDevice(b.device, other));
  EXPECT_EQ(wux::service::IdentityText(b.device), "identity 000007E8 4B3A2918 00010005, IMEI -42");
}

}  // namespace
