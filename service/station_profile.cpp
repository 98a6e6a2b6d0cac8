// Station profiles: the plan as a small JSON file.
#include "service/station_profile.hpp"

#include <algorithm>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "devicedata/device_text.hpp"
#include "files/durable_file.hpp"
#include "service/backup.hpp"
#include "service/plan_values.hpp"

namespace wux::service {

namespace {

// Turns a station profile into JSON and back, so that reading a written file gives the same
// settings, apart from passwords held back. ProfileJson writes each device text twice, escaped for
// a person and in hex, and ParseProfile takes the value from the hex alone. Parsing stops at the
// first fault and returns its message with a default profile, so a caller never gets a half-read
// one. ReadProfileFile and WriteProfileFile add the file access around these two. Nothing is
// shared between calls.
QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string S(const QString& text) {
  return text.toUtf8().toStdString();
}

ProfileParse Bad(std::string error) {
  ProfileParse p;
  p.error = std::move(error);
  return p;
}

// A text field of a row from its hex (which decides), checked against its byte limit.
std::string RowField(const QJsonObject& row, const char* name, std::size_t limit, int n,
                     std::optional<std::string>& out) {
  // Returns an empty string when the field is fine or left out, otherwise the complaint. A field
  // left out leaves `out` as nullopt, which means the device keeps its value.
  const QString hexName = QString::fromLatin1(name) + QStringLiteral("Hex");
  const std::string where = "network " + std::to_string(n) + " ";
  if (!row.contains(hexName)) {
    // A text without its hex is refused, not ignored: someone who edited only the readable text
    // would otherwise see the change silently dropped.
    if (row.contains(QLatin1String(name))) return where + name + " has no " + S(hexName);
    return {};
  }
  if (!row.value(hexName).isString()) return where + S(hexName) + " is not a text";
  const std::optional<std::string> bytes = BytesFromHex(S(row.value(hexName).toString()));
  if (!bytes) return where + S(hexName) + " is not hexadecimal digits, two a byte";
  if (bytes->find('\0') != std::string::npos) return where + S(hexName) + " holds a zero byte";
  // The limit counts decoded bytes, not hex digits: "53686F70" is eight digits but four bytes.
  if (bytes->size() > limit) {
    return where + name + " is " + std::to_string(bytes->size()) + " bytes long; at most " +
           std::to_string(limit) + " fit";
  }
  out = *bytes;
  return {};
}

// A missing number gives 0, which means no limit; nullopt means the value was refused and `error`
// says why.
std::optional<int> Count(const QJsonObject& o, const char* name, std::string* error) {
  if (!o.contains(QLatin1String(name))) return 0;
  const QJsonValue v = o.value(QLatin1String(name));
  const double d = v.toDouble(-1);
  // The range is tested before the cast, because casting a double that does not fit an int is
  // undefined. The last test catches fractions: 2.5 casts to 2 and is refused, while 3.0 passes.
  if (!v.isDouble() || d < 0 || d > 999999 || d != static_cast<int>(d)) {
    *error = std::string(name) + " is not a whole number from 0 to 999999";
    return std::nullopt;
  }
  return static_cast<int>(d);
}

}  // namespace

// Writing and parsing both take their words from here, so a changed word also changes which
// existing files can be read.
const char* FirmwareChoiceText(FirmwareChoice choice) {
  switch (choice) {
    case FirmwareChoice::Never:
      return "never";
    case FirmwareChoice::Always:
      return "always";
    case FirmwareChoice::IfNeeded:
      return "if-needed";
  }
  return "never";
}

// Always and IfNeeded give the same plan, with the firmware step in it; telling them apart is left
// to the caller. The plan does not carry passwordMissing either, so a password still to be given
// must be filled in before this is called.
Plan StationProfile::ToPlan() const {
  return StationPlan(backupDir, firmware != FirmwareChoice::Never, ssid, password);
}

std::string ProfileJson(const StationProfile& p) {
  QJsonObject o;
  o.insert(QStringLiteral("format"), Q(std::string(kStationProfileFormat)));
  o.insert(QStringLiteral("version"), kStationProfileVersion);
  QJsonArray ports;
  for (const std::string& glob : p.portGlobs) ports.append(Q(glob));
  o.insert(QStringLiteral("ports"), ports);
  o.insert(QStringLiteral("backupDir"), Q(p.backupDir));
  o.insert(QStringLiteral("firmware"), QString::fromLatin1(FirmwareChoiceText(p.firmware)));
  QJsonArray networks;
  // All three rows are written, even unused ones, because a row's position says which network it
  // is.
  for (std::size_t n = 0; n < 3; ++n) {
    QJsonObject row;
    if (!p.ssid[n] && !p.password[n] && !p.passwordMissing[n]) {
      row.insert(QStringLiteral("keep"), true);
    }
    if (p.ssid[n]) {
      row.insert(QStringLiteral("ssid"), Q(EscapeDeviceText(*p.ssid[n])));
      // The hex carries the exact bytes: an SSID need not be valid UTF-8, and Q would replace
      // bytes that are not.
      row.insert(QStringLiteral("ssidHex"), Q(HexBytes(*p.ssid[n])));
    }
    // With savePasswords off, a given password leaves only "passwordSaved": false, which reads
    // back as passwordMissing. A password already missing is marked the same way, so the mark
    // survives opening and saving again.
    if (p.password[n] || p.passwordMissing[n]) {
      if (p.savePasswords && p.password[n]) {
        row.insert(QStringLiteral("password"), Q(EscapeDeviceText(*p.password[n])));
        row.insert(QStringLiteral("passwordHex"), Q(HexBytes(*p.password[n])));
      } else {
        row.insert(QStringLiteral("passwordSaved"), false);
      }
    }
    networks.append(row);
  }
  o.insert(QStringLiteral("networks"), networks);
  o.insert(QStringLiteral("jobs"), p.jobs);
  o.insert(QStringLiteral("count"), p.count);
  o.insert(QStringLiteral("savePasswords"), p.savePasswords);
  return QJsonDocument(o).toJson(QJsonDocument::Indented).toStdString();
}

ProfileParse ParseProfile(std::string_view text) {
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(
      QByteArray(text.data(), static_cast<qsizetype>(text.size())), &parseError);
  if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
    return Bad("it is not a JSON object");
  }
  const QJsonObject o = doc.object();
  if (o.value(QStringLiteral("format")).toString() != Q(std::string(kStationProfileFormat))) {
    return Bad("it is no station profile (its format is not \"wux-station-profile\")");
  }
  const QJsonValue version = o.value(QStringLiteral("version"));
  if (!version.isDouble() || version.toDouble() != kStationProfileVersion) {
    return Bad("its version is not 1, the one this program reads");
  }
  ProfileParse result;
  StationProfile& p = result.profile;
  const QJsonValue ports = o.value(QStringLiteral("ports"));
  if (!ports.isUndefined()) {
    if (!ports.isArray()) return Bad("ports is not a list of globs");
    for (const QJsonValue& glob : ports.toArray()) {
      if (!glob.isString() || glob.toString().isEmpty()) return Bad("ports holds an empty glob");
      p.portGlobs.push_back(S(glob.toString()));
    }
  }
  const QJsonValue backupDir = o.value(QStringLiteral("backupDir"));
  if (!backupDir.isUndefined() && !backupDir.isString()) return Bad("backupDir is not a text");
  p.backupDir = S(backupDir.toString());
  const QString firmware = o.value(QStringLiteral("firmware")).toString(QStringLiteral("never"));
  bool knownFirmware = false;
  for (FirmwareChoice c :
       {FirmwareChoice::Never, FirmwareChoice::Always, FirmwareChoice::IfNeeded}) {
    if (firmware == QLatin1String(FirmwareChoiceText(c))) {
      p.firmware = c;
      knownFirmware = true;
    }
  }
  if (!knownFirmware) return Bad("firmware is not never, always or if-needed");
  const QJsonValue networks = o.value(QStringLiteral("networks"));
  if (!networks.isUndefined()) {
    // The limit of three also keeps the row index inside the profile's arrays. With fewer rows,
    // the networks left over keep what the device holds.
    if (!networks.isArray() || networks.toArray().size() > 3) {
      return Bad("networks is not a list of at most three rows");
    }
    const QJsonArray rows = networks.toArray();
    for (qsizetype i = 0; i < rows.size(); ++i) {
      const auto n = static_cast<std::size_t>(i);
      if (!rows[i].isObject()) return Bad("network " + std::to_string(i + 1) + " is no object");
      const QJsonObject row = rows[i].toObject();
      // "keep" wins over everything else in the row, whose other fields are then not even checked.
      if (row.value(QStringLiteral("keep")).toBool(false)) continue;
      std::string error = RowField(row, "ssid", kMaxSsidBytes, static_cast<int>(i + 1), p.ssid[n]);
      if (error.empty()) {
        error =
            RowField(row, "password", kMaxPasswordBytes, static_cast<int>(i + 1), p.password[n]);
      }
      if (!error.empty()) return Bad(error);
      const QJsonValue saved = row.value(QStringLiteral("passwordSaved"));
      // A password given in hex outweighs the mark, so passwordMissing is set only when there is
      // none.
      if (!p.password[n] && saved.isBool() && !saved.toBool()) p.passwordMissing[n] = true;
    }
  }
  std::string error;
  const std::optional<int> jobs = Count(o, "jobs", &error);
  if (!jobs) return Bad(error);
  const std::optional<int> count = Count(o, "count", &error);
  if (!count) return Bad(error);
  p.jobs = *jobs;
  p.count = *count;
  p.savePasswords = o.value(QStringLiteral("savePasswords")).toBool(false);
  // Set last, once every check has passed.
  result.ok = true;
  return result;
}

ProfileParse ReadProfileFile(const std::string& path) {
  // Read as a backup is: a named pipe or a device there is refused, never waited on.
  const files::SmallFile file = files::ReadSmallRegularFile(path, kMaxProfileFileSize);
  switch (file.failure) {
    case files::SmallFile::Failure::None:
      break;
    case files::SmallFile::Failure::Open:
    case files::SmallFile::Failure::Read:
      return Bad("cannot open " + EscapeDeviceText(path) + ": " + file.why);
    case files::SmallFile::Failure::NotRegular:
      return Bad("cannot open " + EscapeDeviceText(path) + ": it is not a regular file (it is " +
                 file.why + ")");
    case files::SmallFile::Failure::TooLarge:
    case files::SmallFile::Failure::Grew:
      return Bad(EscapeDeviceText(path) + " is too large for a station profile");
  }
  ProfileParse parse = ParseProfile(file.text);
  if (!parse.ok) parse.error = EscapeDeviceText(path) + " cannot be used: " + parse.error;
  return parse;
}

std::string WriteProfileFile(const std::string& path, const StationProfile& profile) {
  return files::WriteFileAtomically(path, ProfileJson(profile));
}

bool ProfileOverrides::PlanGiven() const {
  const auto any = [](const auto& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const auto& v) { return v.has_value(); });
  };
  return !portGlobs.empty() || firmware || backupDir || count || jobs || any(ssid);
}

std::string ApplyOverrides(StationProfile& profile, const ProfileOverrides& given, bool locked) {
  for (std::size_t n = 0; n < 3; ++n) {
    if (given.password[n] && locked && !profile.passwordMissing[n]) {
      return "--locked keeps the profile's plan: network " + std::to_string(n + 1) +
             "'s password is the profile's";
    }
  }
  if (!given.portGlobs.empty()) profile.portGlobs = given.portGlobs;
  if (given.firmware) profile.firmware = *given.firmware;
  if (given.backupDir) profile.backupDir = *given.backupDir;
  if (given.count) profile.count = *given.count;
  if (given.jobs) profile.jobs = *given.jobs;
  for (std::size_t n = 0; n < 3; ++n) {
    if (given.ssid[n]) profile.ssid[n] = given.ssid[n];
    if (given.password[n]) {
      profile.password[n] = given.password[n];
      profile.passwordMissing[n] = false;
    }
  }
  return {};
}

}  // namespace wux::service
