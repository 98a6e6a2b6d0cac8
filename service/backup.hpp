// Settings backups: one device's whole 4096-byte settings sector with the identification it
// came with, as one JSON file, and the comparison of two sectors by field.
//
// A backup holds the device's passwords in the clear: it is written to a file of mode 0600 in the
// destination's folder that gets its name only when complete (see WriteFileAtomically and
// WriteBackupInto), so no one can read it and no half of it is ever seen under a name.
//
//     {
//       "format": "wux-settings-backup",
//       "formatVersion": 1,
//       "created": "2026-12-16T05:26:29Z",
//       "tool": {"name": "wuxctl", "version": "0.1.0+g7c4dea6"},
//       "device": {
//         "identityWords": ["00010005", "4B3A2918", "000007E8"],
//         "label": "WUX - TRK-5",
//         "labelHex": "575558202D2054524B2D35",
//         "version": "5.2.0.17",
//         "imei": "356938035643809",
//         "settingsBase": "0x81000"
//       },
//       "sector": "<8192 hex digits>",
//       "sha256": "<64 hex digits, of the 4096 sector bytes>"
//     }
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devicedata/settings_image.hpp"
#include "engine/engine.hpp"

namespace wux::service {

inline constexpr std::string_view kBackupFormat = "wux-settings-backup";
inline constexpr int kBackupFormatVersion = 1;
// No backup comes near this; a larger file is refused before it is read.
inline constexpr std::size_t kMaxBackupFileSize = 1 << 20;

// The identification a backup records.
struct BackupDevice {
  std::array<std::uint32_t, 3> identityWords{};  // payload order: first word first
  std::string label;                             // the device's 8-bit bytes
  std::array<std::uint8_t, 4> version{};
  std::int64_t imei = 0;
  std::uint32_t settingsBase = 0;
  bool operator==(const BackupDevice&) const = default;
};

BackupDevice DeviceFromInfo(const DeviceInfo& info);

// Same identity words and IMEI: the backup came from this device.
bool SameDevice(const BackupDevice& a, const BackupDevice& b);

// "identity 00010005 4B3A2918 000007E8, IMEI 356938035643809" for messages.
std::string IdentityText(const BackupDevice& device);

struct Backup {
  std::string created;  // UTC, ISO 8601
  std::string toolName;
  std::string toolVersion;
  BackupDevice device;
  SectorImage sector{};
};

// The file's text: the object above, printable ASCII, ending in a line end.
std::string BackupJson(const Backup& backup);

struct BackupParse {
  bool ok = false;
  Backup backup;
  std::string error;  // what is wrong with the file, when !ok
};

// Checks and reads a backup's text: JSON, format, formatVersion, the sector's length and hex
// digits, its sha256, and the device fields. Anything amiss gives ok = false and the reason.
BackupParse ParseBackup(std::string_view text);

// Reads (at most kMaxBackupFileSize bytes) and parses the file at `path`.
BackupParse ReadBackupFile(const std::string& path);

// `wuxctl backup FILE`: the backup's text written to FILE as files::WriteFileAtomically() does.
std::string WriteBackupFile(const std::string& path, const Backup& backup);

// The most backups of one device with one time that a folder takes: <IMEI>-<UTC>.json, then
// <IMEI>-<UTC>-2.json up to <IMEI>-<UTC>-1000.json.
inline constexpr int kMaxBackupCopies = 1000;

// `wuxctl backup DIR` and the station's backups: writes the backup into the folder `dir` under a
// name no file there has, and never in place of one. The name is BackupFileName() of the IMEI
// and the time in `backup.created` (the current time when that is no UTC time); when a file has
// it, the next copy number is tried: 356938035643809-20261216T052629Z.json, then
// 356938035643809-20261216T052629Z-2.json, -3 and so on. The file (mode 0600) gets its name
// only when it is complete and synced, and the folder is synced after. Returns an empty string
// when done, with `*path` the whole path written (`dir`/name); otherwise what failed, and
// nothing is left in `dir` (only when the folder itself could not be synced is the file in
// place: `*path` names it then, and the error says so). A process killed on the way leaves
// nothing at all.
std::string WriteBackupInto(const std::string& dir, const Backup& backup, std::string* path);

// "2026-12-16T05:26:29Z".
std::string UtcTimestamp(std::chrono::system_clock::time_point when);
// "356938035643809-20261216T052629Z.json": a backup's default name, without characters that
// some file systems refuse. A `copy` from 2 on adds its number: "...T052629Z-2.json".
std::string BackupFileName(std::int64_t imei, std::chrono::system_clock::time_point when,
                           int copy = 1);

// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace wux::service
