// The service record: what one job did to one device, kept so that a shop can ask later who
// serviced which device, when, with what, and what the device held before.
//
// A record never holds a password, nor anything of the settings sector beyond the network
// table's in-use flags and SSIDs: the rest of the sector may hold settings the tool knows nothing
// about, some of them secret, and a shop's database is shared. What it does hold of the sector
// is enough to say what changed and to recognise the sector again (two SHA-256 sums computed
// with the password fields left out).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devicedata/settings_image.hpp"
#include "engine/engine.hpp"

namespace wux::service {

enum class RecordOutcome { Ok, Failed, Refused, Interrupted };

// "ok", "failed", "refused", "interrupted".
const char* OutcomeText(RecordOutcome outcome);
std::optional<RecordOutcome> OutcomeFromText(std::string_view text);

// One slot of the network table as a record keeps it: never the password, only whether it
// changed (meaningful in the table after a write; false in the table before).
struct RecordNetwork {
  bool inUse = false;
  std::string ssid;  // device bytes, up to the first zero byte
  bool passwordChanged = false;
  bool operator==(const RecordNetwork&) const = default;
};
using RecordNetworkTable = std::array<RecordNetwork, NetworkSlot::kCount>;

// The firmware image a job uploaded.
struct RecordImage {
  int major = 0;           // the device version's major number it is for
  std::uint64_t size = 0;  // bytes
  std::string sha256;      // lower-case hex
  bool operator==(const RecordImage&) const = default;
};

struct Record {
  std::string id;            // a UUID, lower case, without braces; the store keeps each id once
  std::int64_t startMs = 0;  // UTC, milliseconds since 1970
  std::int64_t endMs = 0;
  std::string program;         // "wuxctl", "wuxtool"
  std::string programVersion;  // its version, as --version prints it
  std::string station;         // the host name unless the station was named
  std::string operatorName;    // the login name unless the operator was named
  std::string port;            // where the job started
  std::string portAfter;  // where the device came back after a firmware upload; empty: not moved

  // The device; empty when nothing identified.
  bool identified = false;
  std::array<std::uint32_t, 3> identityWords{};  // the payload's order: the first word first
  std::string imei;                              // decimal
  std::string label;                             // device bytes
  std::string versionBefore;                     // "5.2.0.17"
  std::string versionAfter;  // after a firmware upload, as the device reported when found again
  std::optional<std::uint32_t> settingsBase;

  std::string asked;  // the job kind ("read", "write", "flash"...) or the station's plan
  std::vector<std::string> steps;  // the steps done, in order
  std::string stepAtEnd;           // the step running when the job ended; empty when none was
  RecordOutcome outcome = RecordOutcome::Failed;
  std::string reason;         // why, unless ok
  std::string deviceMayHold;  // what an interrupted or failed upload leaves on the device

  std::optional<RecordImage> image;  // a firmware upload

  // The network table as read before the job and, where the job wrote, as written.
  std::optional<RecordNetworkTable> networksBefore;
  std::optional<RecordNetworkTable> networksAfter;
  // The fields that differ between the sector before and the one written ("network 2 SSID",
  // "network 2 password", "outside the network table").
  std::vector<std::string> changedFields;
  std::string sectorBeforeSha256;   // of the sector read, password fields left out
  std::string sectorWrittenSha256;  // of the sector written, password fields left out

  std::string backupPath;    // the backup file's whole path, where the job wrote one
  std::string backupSha256;  // of the backup file's bytes

  // Brought in by `records import` (from a journal or a file of record lines) rather than stored
  // by the job that made it: what it says was not seen by this store's own programs, so it never
  // stands in for a firmware upload.
  bool imported = false;

  // The values list of the job's run (the SHA-256 of its file, lower-case hex), and the line of
  // the device's entry there (0: the device is not on it, or it ended before its rows were
  // taken); empty and 0 when the run had no list.
  std::string valuesSha256;
  int valuesLine = 0;

  bool operator==(const Record&) const = default;
};

// A new record with a fresh id, the start set to now, the program, its version, and the station
// and operator from DefaultStationName() and DefaultOperatorName().
Record NewRecord(std::string program);

// A new UUID as text ("1b4e28ba-2fa1-11d2-883f-0016d3cca427").
std::string NewRecordId();
// The UTC time now, in milliseconds since 1970.
std::int64_t NowMs();
// The host name; "unknown" when the system gives none.
std::string DefaultStationName();
// The login name of the user running the program; "unknown" when the system gives none.
std::string DefaultOperatorName();

// Fills the device part from the identification: identity words, IMEI, label, version before,
// settings base.
void SetDevice(Record& record, const DeviceInfo& info);
// A version as one number that orders as the version does (5.2.0.17 → 0x05020011); nothing when
// the text is not four numbers 0-255 separated by dots, or fewer (5.2 is 5.2.0.0).
std::optional<std::uint32_t> VersionNumber(std::string_view text);

// The network table of a sector, without its passwords.
RecordNetworkTable NetworkTableOf(const SectorImage& sector);
// SHA-256 (lower-case hex) of the sector with the ten password fields left out: the other
// 3426 bytes, in order.
std::string SectorSha256WithoutPasswords(const SectorImage& sector);

// The network-table part of a record from the sector read before the job and, where the job
// wrote, the sector written: both tables, which passwords changed, the fields that changed and
// both SHA-256 sums.
void SetSectors(Record& record, const SectorImage& before, const SectorImage* written = nullptr);

// The network table as compact JSON, for a database column: ten [inUse, "ssidHex",
// passwordChanged] entries ([[1, "4E65742D31", 0], [0, "", 0], ...]), and back.
std::string NetworkTableText(const RecordNetworkTable& table);
std::optional<RecordNetworkTable> NetworkTableFromText(std::string_view text);

// The record as one line of JSON (no line end), lossless: device bytes as text with their hex
// beside them ("label" and "labelHex"), times in UTC milliseconds and as ISO 8601 text.
std::string RecordJson(const Record& record);

// Reads a line that RecordJson() wrote. Nothing when it is not one.
std::optional<Record> RecordFromJson(std::string_view line, std::string* error = nullptr);

}  // namespace wux::service
