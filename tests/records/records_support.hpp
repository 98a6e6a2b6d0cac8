// What the records tests share: sample records with known passwords behind them, and the look
// for those passwords in files.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devicedata/device_text.hpp"
#include "devicedata/settings_image.hpp"
#include "records/record.hpp"

namespace wux::test {

// Passwords that a job had in the sector before and wrote; none may reach a record.
inline const std::vector<std::string> kPasswords = {"Old-Secret-1", "New-Secret-2", "Tr\xE4wurst-9",
                                                    "Third-Secret-3"};

inline void PutSlot(SectorImage& sector, std::size_t slot, bool inUse, const std::string& ssid,
                    const std::string& password) {
  const std::size_t at = NetworkSlot::Offset(slot);
  sector[at + NetworkSlot::kFlag] = inUse ? 1 : 0;
  std::memcpy(&sector[at + NetworkSlot::kSsid], ssid.data(), ssid.size());
  std::memcpy(&sector[at + NetworkSlot::kPassword], password.data(), password.size());
}

// A sector before a write and the one written: network 1's SSID and password change, network
// 2 keeps its SSID and gets a new password, network 3 comes into use.
inline void SampleSectors(SectorImage& before, SectorImage& written) {
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<std::uint8_t>(i * 13);
  for (std::size_t slot = 0; slot < NetworkSlot::kCount; ++slot) {
    const std::size_t at = NetworkSlot::Offset(slot);
    std::memset(&before[at], 0, NetworkSlot::kSize);
  }
  PutSlot(before, 0, true, "Caf\xE9-Net", kPasswords[0]);
  PutSlot(before, 1, true, "Shop-Net", kPasswords[1]);
  written = before;
  std::memset(&written[NetworkSlot::Offset(0)], 0, NetworkSlot::kSize);
  PutSlot(written, 0, true, "New-Net", kPasswords[1]);
  std::memset(&written[NetworkSlot::Offset(1)], 0, NetworkSlot::kSize);
  PutSlot(written, 1, true, "Shop-Net", kPasswords[2]);
  PutSlot(written, 2, true, "Third\x1B", kPasswords[3]);
}

// A record with every field filled, as a settings write with a firmware upload leaves it.
inline service::Record FullRecord(const std::string& imei, std::int64_t startMs) {
  service::Record r = service::NewRecord("wuxctl");
  r.startMs = startMs;
  r.endMs = startMs + 12345;
  r.station = "bench-1";
  r.operatorName = "ann";
  r.port = "/dev/ttyUSB0";
  r.portAfter = "/dev/ttyUSB1";
  r.identified = true;
  r.identityWords = {0x00010005, 0x4B3A2918, 0x000007E8};
  r.imei = imei;
  r.label = std::string("WUX - TRK\xE9\x00\x1B", 12);
  r.versionBefore = "5.2.0.17";
  r.versionAfter = "5.3.0.1";
  r.settingsBase = 0x81000;
  r.asked = "station: backup, flash, write, verify";
  r.steps = {"identify", "read", "backup", "flash", "find again", "write", "verify"};
  r.stepAtEnd = "";
  r.outcome = service::RecordOutcome::Ok;
  r.image = service::RecordImage{5, 114616, std::string(64, 'a')};
  SectorImage before{}, written{};
  SampleSectors(before, written);
  service::SetSectors(r, before, &written);
  r.backupPath = "/var/backups/wux/356938035643809-20261216T052629Z.json";
  r.backupSha256 = std::string(64, 'b');
  r.valuesSha256 = std::string(64, 'c');
  r.valuesLine = 17;
  return r;
}

inline std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first of the passwords found in `bytes`, as they are or in hex (either case); empty when
// none is.
inline std::string PasswordIn(const std::string& bytes) {
  const std::string lower = Lower(bytes);
  for (const std::string& p : kPasswords) {
    if (bytes.find(p) != std::string::npos) return p;
    if (lower.find(Lower(HexBytes(p))) != std::string::npos) return p + " (hex)";
  }
  return {};
}

// Every file under `dir` that holds a password, with the password.
inline std::vector<std::string> FilesWithPasswords(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file()) continue;
    const std::string p = PasswordIn(FileBytes(e.path()));
    if (!p.empty()) found.push_back(e.path().string() + ": " + p);
  }
  return found;
}

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (at most `waitMs`).
inline Ran RunProgram(const QString& program, const QStringList& args, int waitMs = 60000) {
  QProcess p;
  p.start(program, args);
  Ran ran;
  if (!p.waitForFinished(waitMs)) {
    p.kill();
    p.waitForFinished(5000);
    ran.err = "did not finish";
    return ran;
  }
  ran.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  ran.out = p.readAllStandardOutput().toStdString();
  ran.err = p.readAllStandardError().toStdString();
  return ran;
}

}  // namespace wux::test
