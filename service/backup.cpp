// Settings backups: the file's text, its checks, its atomic write, and sector differences.
#include "service/backup.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devicedata/device_text.hpp"
#include "files/durable_file.hpp"
#include "files/utc_text.hpp"

namespace wux::service {

namespace {

// A 32-bit value takes at most 8 hex digits, so with the closing null it always fits the 9 bytes.
// Zeros fill the front: 0x7E8 becomes "000007E8", the fixed width in which ParseHexWord() takes it
// back.
std::string Hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%.8X", v);
  return buf;
}

// to_string() promotes each byte to int, so 17 comes out as "17" and not as a character.
// ParseVersion() reads the result back.
std::string VersionText(const std::array<std::uint8_t, 4>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

// Empty both for a field that is absent and for one of another JSON type, so callers report the
// two cases alike.
std::optional<std::string> StringField(const QJsonObject& o, const char* name) {
  const QJsonValue v = o.value(QLatin1String(name));
  if (!v.isString()) return std::nullopt;
  return v.toString().toStdString();
}

// First byte highest: "000007E8" gives the bytes 00 00 07 E8 and so 0x7E8. `out` is left as it was
// when the text is refused.
bool ParseHexWord(const std::string& text, std::uint32_t& out) {
  const std::optional<std::string> bytes = BytesFromHex(text);
  if (!bytes || bytes->size() != 4) return false;
  out = 0;
  // Without the cast to unsigned char, a byte such as E8 could be sign-extended where char is
  // signed, and would then set all the bits above it.
  for (char c : *bytes) out = (out << 8) | static_cast<unsigned char>(c);
  return true;
}

// "5.2.0.17": four numbers 0 to 255.
bool ParseVersion(const std::string& text, std::array<std::uint8_t, 4>& out) {
  // `at` is where the current number starts. `out` is filled as the numbers are read, so after a
  // refusal it may hold the first few of them.
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t end = at;
    unsigned value = 0;
    // Three digits at most keep `value` at 999 or below, so it can't overflow before the check
    // against 255. A fourth digit stays unread and then fails as a missing dot, or as trailing
    // text after the last number.
    while (end < text.size() && end - at < 3 && text[end] >= '0' && text[end] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[end] - '0');
      ++end;
    }
    if (end == at || value > 255) return false;
    out[i] = static_cast<std::uint8_t>(value);
    if (i < 3) {
      if (end >= text.size() || text[end] != '.') return false;
      at = end + 1;
    } else if (end != text.size()) {
      return false;
    }
  }
  return true;
}

// A signed 64-bit decimal, as the IMEI is written.
bool ParseDecimal64(const std::string& text, std::int64_t& out) {
  // 20 characters is the length of the longest value, "-9223372036854775808". A lone "-" is
  // refused just below.
  if (text.empty() || text.size() > 20) return false;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  // Accumulate negatively so that the smallest value fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const int d = text[i] - '0';
    // Tests before multiplying, as signed overflow is undefined. The division rounds toward zero:
    // with v at -922337203685477580, the digit 8 gives the bound -922337203685477580 and passes,
    // reaching the minimum exactly, while 9 gives the bound -922337203685477579 and is refused.
    if (v < (kMin + d) / 10) return false;
    v = v * 10 - d;
  }
  if (text[0] == '-') {
    out = v;
  } else {
    // "9223372036854775808" without a sign gets this far, but the minimum has no positive
    // counterpart: negating it would overflow.
    if (v == kMin) return false;
    out = -v;
  }
  return true;
}

// Gives a fresh result with ok still false, so a backup that ParseBackup() had partly filled never
// reaches the caller along with an error.
BackupParse Bad(std::string error) {
  BackupParse r;
  r.error = std::move(error);
  return r;
}

}  // namespace

BackupDevice DeviceFromInfo(const DeviceInfo& info) {
  // The order of the identity words matters: SameDevice(), IdentityText() and BackupJson() go by
  // their position.
  BackupDevice d;
  d.identityWords = {info.IdWord1, info.IdWord2, info.IdWord3};
  d.label = info.DeviceLabel;
  d.version = info.Version;
  d.imei = info.Imei;
  d.settingsBase = info.SettingsBase;
  return d;
}

bool SameDevice(const BackupDevice& a, const BackupDevice& b) {
  // Label, version and settings base are left out on purpose of the comparison: a device still
  // matches its backup after a firmware upload has changed its version.
  return a.identityWords == b.identityWords && a.imei == b.imei;
}

std::string IdentityText(const BackupDevice& d) {
  return "identity " +
         IdentityWordsText(d.identityWords[0], d.identityWords[1], d.identityWords[2]) + ", IMEI " +
         std::to_string(d.imei);
}

std::string BackupJson(const Backup& b) {
  // Written by hand so that the fields keep the documented order and every string its bytes.
  const BackupDevice& d = b.device;
  // "0x" and up to 8 digits make 10 characters at most, the same limit that ParseBackup() sets for
  // this field.
  char base[16];
  std::snprintf(base, sizeof base, "0x%X", d.settingsBase);
  // Strings that may hold any character go through JsonText(). What is put between quotes directly
  // is hex, digits, dots or the format constant, none of which JSON needs escaped.
  std::string json = "{\n";
  json += "  \"format\": \"" + std::string(kBackupFormat) + "\",\n";
  json += "  \"formatVersion\": " + std::to_string(kBackupFormatVersion) + ",\n";
  json += "  \"created\": " + JsonText(b.created) + ",\n";
  json += "  \"tool\": {\"name\": " + JsonText(b.toolName) +
          ", \"version\": " + JsonText(b.toolVersion) + "},\n";
  json += "  \"device\": {\n";
  json += "    \"identityWords\": [\"" + Hex8(d.identityWords[0]) + "\", \"" +
          Hex8(d.identityWords[1]) + "\", \"" + Hex8(d.identityWords[2]) + "\"],\n";
  json += "    \"label\": " + JsonText(d.label) + ",\n";
  // The label's exact bytes. ParseBackup() takes the label from here and does not look at "label",
  // which is there for people to read.
  json += "    \"labelHex\": \"" + HexBytes(d.label) + "\",\n";
  json += "    \"version\": \"" + VersionText(d.version) + "\",\n";
  // Quoted, because ParseBackup() accepts the IMEI only as a string; a reader that keeps JSON
  // numbers as doubles would lose digits beyond 2^53.
  json += "    \"imei\": \"" + std::to_string(d.imei) + "\",\n";
  json += "    \"settingsBase\": \"" + std::string(base) + "\"\n";
  json += "  },\n";
  json += "  \"sector\": \"" +
          HexBytes({reinterpret_cast<const char*>(b.sector.data()), b.sector.size()}) + "\",\n";
  json += "  \"sha256\": \"" + Sha256Hex(b.sector) + "\"\n";
  json += "}\n";
  return json;
}

BackupParse ParseBackup(std::string_view text) {
  // ReadBackupFile() applies the same limit while reading; this check covers text that comes from
  // elsewhere.
  if (text.size() > kMaxBackupFileSize) {
    return Bad("it is " + std::to_string(text.size()) + " bytes long; a backup is about 9 KB");
  }
  QJsonParseError jsonError;
  const QJsonDocument doc = QJsonDocument::fromJson(
      QByteArray(text.data(), static_cast<qsizetype>(text.size())), &jsonError);
  if (jsonError.error != QJsonParseError::NoError) {
    return Bad("it is not JSON (" + jsonError.errorString().toStdString() + " at byte " +
               std::to_string(jsonError.offset) + "); the file may be cut short or damaged");
  }
  if (!doc.isObject()) return Bad("it is not one JSON object");
  const QJsonObject o = doc.object();

  const std::optional<std::string> format = StringField(o, "format");
  // An absent format compares unequal to any string, so it ends here too and is reported as
  // "missing".
  if (format != std::string(kBackupFormat)) {
    return Bad("it is not a settings backup (its \"format\" is " +
               (format ? JsonText(*format) : std::string("missing")) + ", not \"" +
               std::string(kBackupFormat) + "\")");
  }
  const QJsonValue version = o.value(QLatin1String("formatVersion"));
  // Compared as a double, so 1.5 is refused rather than cut to 1. A version written as the string
  // "1" is refused and reported as "missing".
  if (!version.isDouble() || version.toDouble() != kBackupFormatVersion) {
    return Bad("its formatVersion is " +
               (version.isDouble() ? QByteArray::number(version.toDouble()).toStdString()
                                   : std::string("missing")) +
               "; this wuxctl reads version " + std::to_string(kBackupFormatVersion));
  }

  const std::optional<std::string> sectorHex = StringField(o, "sector");
  if (!sectorHex) return Bad("it has no \"sector\"");
  // The exact length, 8192 digits for 4096 bytes, is settled before decoding: the memcpy below
  // copies kSectorSize bytes without a check of its own.
  if (sectorHex->size() != 2 * kSectorSize) {
    return Bad("its sector holds " + std::to_string(sectorHex->size()) + " hex digits, not " +
               std::to_string(2 * kSectorSize) + " (4096 bytes): the file is cut short or changed");
  }
  const std::optional<std::string> sectorBytes = BytesFromHex(*sectorHex);
  if (!sectorBytes) return Bad("its sector holds a character that is not a hex digit");
  BackupParse r;
  std::memcpy(r.backup.sector.data(), sectorBytes->data(), kSectorSize);

  const std::optional<std::string> sha = StringField(o, "sha256");
  if (!sha) return Bad("it has no \"sha256\"");
  const std::string computed = Sha256Hex(r.backup.sector);
  // Sha256Hex() gives lower case, so the file's digest is lowered first and may be written in
  // either case.
  if (QByteArray::fromStdString(*sha).toLower().toStdString() != computed) {
    return Bad("its sector does not match its sha256: the file was changed or damaged");
  }

  const QJsonValue deviceValue = o.value(QLatin1String("device"));
  if (!deviceValue.isObject()) return Bad("it has no \"device\" object");
  const QJsonObject device = deviceValue.toObject();
  BackupDevice& d = r.backup.device;
  // toArray() gives an empty array when the field is absent or no array, which the size check then
  // refuses.
  const QJsonArray words = device.value(QLatin1String("identityWords")).toArray();
  bool wordsOk = words.size() == 3;
  for (qsizetype i = 0; wordsOk && i < 3; ++i) {
    wordsOk =
        words[i].isString() && ParseHexWord(words[i].toString().toStdString(), d.identityWords[i]);
  }
  if (!wordsOk) return Bad("its device.identityWords are not three words of 8 hex digits");
  const std::optional<std::string> labelHex = StringField(device, "labelHex");
  const std::optional<std::string> label = labelHex ? BytesFromHex(*labelHex) : std::nullopt;
  if (!label) return Bad("its device.labelHex is missing or not hex");
  d.label = *label;
  const std::optional<std::string> versionText = StringField(device, "version");
  if (!versionText || !ParseVersion(*versionText, d.version)) {
    return Bad("its device.version is missing or not four numbers (5.2.0.17)");
  }
  const std::optional<std::string> imei = StringField(device, "imei");
  if (!imei || !ParseDecimal64(*imei, d.imei)) {
    return Bad("its device.imei is missing or not a decimal number");
  }
  const std::optional<std::string> baseText = StringField(device, "settingsBase");
  // "0x" and 1 to 8 digits, so the number can't exceed 32 bits.
  bool baseOk =
      baseText && baseText->size() > 2 && baseText->size() <= 10 && baseText->substr(0, 2) == "0x";
  if (baseOk) {
    bool converted = false;
    // toUInt() returns 0 on failure, which is also a possible value, so only the flag tells
    // whether the text was a number.
    d.settingsBase = QByteArray::fromStdString(baseText->substr(2)).toUInt(&converted, 16);
    baseOk = converted;
  }
  if (!baseOk) return Bad("its device.settingsBase is missing or not hex (0x81000)");

  // The time and the tool are optional: without them the backup is still valid and these stay
  // empty. WriteBackupInto() names a backup without a time by the current time.
  r.backup.created = StringField(o, "created").value_or("");
  const QJsonObject tool = o.value(QLatin1String("tool")).toObject();
  r.backup.toolName = StringField(tool, "name").value_or("");
  r.backup.toolVersion = StringField(tool, "version").value_or("");
  r.ok = true;
  return r;
}

BackupParse ReadBackupFile(const std::string& path) {
  const files::SmallFile file = files::ReadSmallRegularFile(path, kMaxBackupFileSize);
  // Every failure returns its own message; only None goes on to the parser. A new kind of failure
  // needs a case here, or its text would be parsed as if it had been read.
  switch (file.failure) {
    case files::SmallFile::Failure::None:
      break;
    case files::SmallFile::Failure::Open:
      return Bad("cannot open it: " + file.why);
    case files::SmallFile::Failure::NotRegular:
      return Bad("it is not a regular file (it is " + file.why + ")");
    case files::SmallFile::Failure::TooLarge:
      return Bad("it is " + std::to_string(file.size) + " bytes long; a backup is about 9 KB");
    case files::SmallFile::Failure::Grew:
      return Bad("it grew beyond the size of a backup");
    case files::SmallFile::Failure::Read:
      return Bad("cannot read it: " + file.why);
  }
  return ParseBackup(file.text);
}

namespace {

// The time a backup records, for its file name; the current time when the text is not one.
std::chrono::system_clock::time_point CreatedTime(const std::string& created) {
  std::tm tm{};
  const char* end = ::strptime(created.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // strptime() gives null when the text doesn't match and otherwise points behind what it read, so
  // anything after the "Z" counts as no time as well.
  if (end == nullptr || *end != '\0') return std::chrono::system_clock::now();
  // timegm() takes the fields as UTC; mktime() would shift them by the machine's time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace

std::string WriteBackupFile(const std::string& path, const Backup& backup) {
  return files::WriteFileAtomically(path, BackupJson(backup));
}

std::string WriteBackupInto(const std::string& dir, const Backup& backup, std::string* path) {
  const files::Folder folder(dir);
  if (!folder.ok()) return folder.error();
  files::StagedFile staged(folder, std::to_string(backup.device.imei));
  // The whole text is written before any name is tried, so the loop below only has to find a free
  // name and never writes the content again.
  if (std::string error = staged.Write(BackupJson(backup)); !error.empty()) return error;
  const auto when = CreatedTime(backup.created);
  for (int copy = 1; copy <= kMaxBackupCopies; ++copy) {
    const std::string name = BackupFileName(backup.device.imei, when, copy);
    const std::string whole = (std::filesystem::path(dir) / name).string();
    // Linking itself reports a name that is taken, so there is no gap between looking and naming
    // in which another process could take it. With the plain name and "-2" there already, the
    // third pass makes "-3". Any error but EEXIST ends the search.
    const int err = staged.LinkAs(name);
    if (err == EEXIST) continue;
    if (err != 0) return "cannot name the file " + whole + ": " + std::strerror(err);
    *path = whole;
    return folder.Sync(whole);
  }
  return "the names " + BackupFileName(backup.device.imei, when) + " to " +
         BackupFileName(backup.device.imei, when, kMaxBackupCopies) + " are all taken in " + dir;
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
  return files::UtcSecondsText(when);
}

std::string BackupFileName(std::int64_t imei, std::chrono::system_clock::time_point when,
                           int copy) {
  // The first copy has no number, so the suffixes start at "-2".
  const std::string suffix = copy > 1 ? "-" + std::to_string(copy) : std::string();
  return std::to_string(imei) + "-" + files::UtcCompactText(when) + suffix + ".json";
}

// The lower-case digits of toHex() are what ParseBackup() compares with.
std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  const QByteArray data(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<qsizetype>(bytes.size()));
  return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
}

}  // namespace wux::service
