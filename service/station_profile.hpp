// A station's plan as a file, so that a shop sets a customer's plan once and opens it on any
// bench: the ports watched, the steps, the networks to write, the jobs at once and the count.
//
//     {
//       "format": "wux-station-profile",
//       "version": 1,
//       "ports": ["/dev/ttyUSB*"],            (none: the default set)
//       "backupDir": "/srv/backups",          (empty: no backup)
//       "firmware": "if-needed",              (never, always, if-needed)
//       "networks": [
//         {"ssid": "Shop", "ssidHex": "53686F70", "password": "...", "passwordHex": "..."},
//         {"ssid": "", "ssidHex": "", "passwordSaved": false},
//         {"keep": true}
//       ],
//       "jobs": 4,                            (0: no limit)
//       "count": 0,                           (0: no end)
//       "savePasswords": true
//     }
//
// A field of a row that is left out keeps what the device holds. The hex of a text decides; the
// text beside it is for a person. A password goes into the file only when savePasswords is
// true; otherwise a row that gives one says "passwordSaved": false, and the password must be
// given again when the profile is opened. The file is written as a whole, mode 0600.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/job.hpp"

namespace wux::service {

inline constexpr std::string_view kStationProfileFormat = "wux-station-profile";
inline constexpr int kStationProfileVersion = 1;
// No profile comes near this; a larger file is refused before it is read.
inline constexpr std::size_t kMaxProfileFileSize = 64 * 1024;

enum class FirmwareChoice { Never, Always, IfNeeded };

// "never", "always", "if-needed".
const char* FirmwareChoiceText(FirmwareChoice choice);

struct StationProfile {
  std::vector<std::string> portGlobs;  // empty: the default set
  std::string backupDir;               // empty: no backup
  FirmwareChoice firmware = FirmwareChoice::Never;
  // A row's fields as given; nullopt keeps what the device holds.
  std::array<std::optional<std::string>, 3> ssid;
  std::array<std::optional<std::string>, 3> password;
  // The row gives a password that the file did not keep: it must be given again.
  std::array<bool, 3> passwordMissing{};
  int jobs = 0;   // at most this many jobs at a time (0: no limit)
  int count = 0;  // end after this many devices (0: never)
  bool savePasswords = false;

  bool operator==(const StationProfile&) const = default;
  // The station's plan: backup, firmware, write and verify as the profile asks.
  Plan ToPlan() const;
};

// What an operator gives beside a profile (wuxctl station --profile, wuxstation --profile):
// each given value takes the profile's place.
struct ProfileOverrides {
  std::vector<std::string> portGlobs;  // empty: the profile's
  std::optional<FirmwareChoice> firmware;
  std::optional<std::string> backupDir;
  std::optional<int> count;
  std::optional<int> jobs;
  std::array<std::optional<std::string>, 3> ssid;
  std::array<std::optional<std::string>, 3> password;
  // Any of the above but the passwords: a locked profile takes none of them.
  bool PlanGiven() const;
};

// Applies `given` over `profile`. A locked profile keeps its plan and takes only the passwords it
// did not keep: the refusal's words, without the program's name, for a password it kept
// ("--locked keeps the profile's plan: network 2's password is the profile's"); empty when done.
std::string ApplyOverrides(StationProfile& profile, const ProfileOverrides& given, bool locked);

// The file's text (ending in a line end). Passwords only when `savePasswords`.
std::string ProfileJson(const StationProfile& profile);

struct ProfileParse {
  bool ok = false;
  StationProfile profile;
  std::string error;  // what is wrong with the file, when !ok
};

// Checks and reads a profile's text: format, version, every field's type, the hex of the texts
// and their byte limits.
ProfileParse ParseProfile(std::string_view text);

// Reads (at most kMaxProfileFileSize bytes) and parses the file at `path`.
ProfileParse ReadProfileFile(const std::string& path);

// Writes the profile to `path` whole (mode 0600, see WriteFileAtomically). Empty when done,
// otherwise what failed; `path` is then untouched.
std::string WriteProfileFile(const std::string& path, const StationProfile& profile);

}  // namespace wux::service
