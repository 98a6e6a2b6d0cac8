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

#include <sys/stat.h>

#include "devicedata/sector_diff.hpp"
#include "service/backup.hpp"
#include "tests/integration/folder.hpp"

namespace {

using wux::SectorImage;
using wux::service::Backup;
using wux::Difference;

Backup SampleBackup() {
  Backup b;
  b.created = "2026-12-16T05:26:29Z";
  b.toolName = "wuxctl";
  b.toolVersion = "0.1.0+gabc";
  b.device.identityWords = {0x00010005, 0x4B3A2918, 0x000007E8};
  b.device.label = "WUX - Caf\xE9\x1B";  // not UTF-8, and a control byte
  b.device.version = {5, 2, 0, 17};
  b.device.imei = -42;  // a device whose 64-bit value has its top bit set
  b.device.settingsBase = 0x81000;
  for (std::size_t i = 0; i < b.sector.size(); ++i) {
    b.sector[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return b;
}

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
  EXPECT_EQ(hash(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Backup, TheTextReadsBackToTheSameBackup) {
  const Backup b = SampleBackup();
  const std::string json = wux::service::BackupJson(b);
  EXPECT_TRUE(std::all_of(json.begin(), json.end(), [](char c) {
    return c == '\n' || (c >= 0x20 && c < 0x7F);
  })) << "a backup is printable ASCII";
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
  std::string error;
};

TEST(Backup, ABadFileIsRefusedSayingWhatIsWrong) {
  const Backup b = SampleBackup();
  const std::string good = wux::service::BackupJson(b);
  const std::string sectorHex = good.substr(good.find("\"sector\": \"") + 11, 8192);
  std::string flipped = sectorHex;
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
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
  }
}

TEST(Backup, TheFileIsWrittenWithMode0600AndReplacesTheOldOneWhole) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("backup.json").toStdString();
  {
    std::ofstream old(path);
    old << "old";
  }
  ::chmod(path.c_str(), 0644);
  const mode_t before = ::umask(0);  // the mode must not rely on the umask
  const std::string error = wux::service::WriteFileAtomically(path, "new content");
  ::umask(before);
  ASSERT_EQ(error, "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "new content");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"backup.json"}) << "no temporary left";

  const wux::service::BackupParse read = wux::service::ReadBackupFile(path);
  EXPECT_FALSE(read.ok);
  EXPECT_NE(read.error.find("it is not JSON"), std::string::npos) << read.error;
}

TEST(Backup, AFailedWriteLeavesNothingBehind) {
  QTemporaryDir dir;
  const std::string missing = dir.filePath("no/such/folder/backup.json").toStdString();
  const std::string error = wux::service::WriteFileAtomically(missing, "x");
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
  EXPECT_EQ(wux::service::BackupFileName(356938035643809, when),
            "356938035643809-20261216T052629Z.json");
}

struct DiffCase {
  std::string name;
  std::vector<std::size_t> changed;  // offsets changed in the second sector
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
  other = b.device;
  other.identityWords[2] ^= 1;
  EXPECT_FALSE(wux::service::SameDevice(b.device, other));
  EXPECT_EQ(wux::service::IdentityText(b.device), "identity 00010005 4B3A2918 000007E8, IMEI -42");
}

}  // namespace
