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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devicedata/device_text.hpp"

namespace wux::service {

namespace {

std::string Hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%.8X", v);
  return buf;
}

std::string VersionText(const std::array<std::uint8_t, 4>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

std::string ErrnoText() {
  return std::strerror(errno);
}

// A JSON string field of `o` as bytes (its UTF-8), or nothing when absent or not a string.
std::optional<std::string> StringField(const QJsonObject& o, const char* name) {
  const QJsonValue v = o.value(QLatin1String(name));
  if (!v.isString()) return std::nullopt;
  return v.toString().toStdString();
}

bool ParseHexWord(const std::string& text, std::uint32_t& out) {
  const std::optional<std::string> bytes = BytesFromHex(text);
  if (!bytes || bytes->size() != 4) return false;
  out = 0;
  for (char c : *bytes) out = (out << 8) | static_cast<unsigned char>(c);
  return true;
}

// "5.2.0.17": four numbers 0 to 255.
bool ParseVersion(const std::string& text, std::array<std::uint8_t, 4>& out) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t end = at;
    unsigned value = 0;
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
  if (text.empty() || text.size() > 20) return false;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  // Accumulate negatively so that the smallest value fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const int d = text[i] - '0';
    if (v < (kMin + d) / 10) return false;
    v = v * 10 - d;
  }
  if (text[0] == '-') {
    out = v;
  } else {
    if (v == kMin) return false;
    out = -v;
  }
  return true;
}

BackupParse Bad(std::string error) {
  BackupParse r;
  r.error = std::move(error);
  return r;
}

}  // namespace

BackupDevice DeviceFromInfo(const DeviceInfo& info) {
  BackupDevice d;
  d.identityWords = {info.IdWord1, info.IdWord2, info.IdWord3};
  d.label = info.DeviceLabel;
  d.version = info.Version;
  d.imei = info.Imei;
  d.settingsBase = info.SettingsBase;
  return d;
}

bool SameDevice(const BackupDevice& a, const BackupDevice& b) {
  return a.identityWords == b.identityWords && a.imei == b.imei;
}

std::string IdentityText(const BackupDevice& d) {
  return "identity " + Hex8(d.identityWords[0]) + " " + Hex8(d.identityWords[1]) + " " +
         Hex8(d.identityWords[2]) + ", IMEI " + std::to_string(d.imei);
}

std::string BackupJson(const Backup& b) {
  // Written by hand so that the fields keep the documented order and every string its bytes.
  const BackupDevice& d = b.device;
  char base[16];
  std::snprintf(base, sizeof base, "0x%X", d.settingsBase);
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
  json += "    \"labelHex\": \"" + HexBytes(d.label) + "\",\n";
  json += "    \"version\": \"" + VersionText(d.version) + "\",\n";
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
  if (format != std::string(kBackupFormat)) {
    return Bad("it is not a settings backup (its \"format\" is " +
               (format ? JsonText(*format) : std::string("missing")) + ", not \"" +
               std::string(kBackupFormat) + "\")");
  }
  const QJsonValue version = o.value(QLatin1String("formatVersion"));
  if (!version.isDouble() || version.toDouble() != kBackupFormatVersion) {
    return Bad("its formatVersion is " +
               (version.isDouble() ? QByteArray::number(version.toDouble()).toStdString()
                                   : std::string("missing")) +
               "; this wuxctl reads version " + std::to_string(kBackupFormatVersion));
  }

  const std::optional<std::string> sectorHex = StringField(o, "sector");
  if (!sectorHex) return Bad("it has no \"sector\"");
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
  if (QByteArray::fromStdString(*sha).toLower().toStdString() != computed) {
    return Bad("its sector does not match its sha256: the file was changed or damaged");
  }

  const QJsonValue deviceValue = o.value(QLatin1String("device"));
  if (!deviceValue.isObject()) return Bad("it has no \"device\" object");
  const QJsonObject device = deviceValue.toObject();
  BackupDevice& d = r.backup.device;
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
  bool baseOk =
      baseText && baseText->size() > 2 && baseText->size() <= 10 && baseText->substr(0, 2) == "0x";
  if (baseOk) {
    bool converted = false;
    d.settingsBase = QByteArray::fromStdString(baseText->substr(2)).toUInt(&converted, 16);
    baseOk = converted;
  }
  if (!baseOk) return Bad("its device.settingsBase is missing or not hex (0x81000)");

  r.backup.created = StringField(o, "created").value_or("");
  const QJsonObject tool = o.value(QLatin1String("tool")).toObject();
  r.backup.toolName = StringField(tool, "name").value_or("");
  r.backup.toolVersion = StringField(tool, "version").value_or("");
  r.ok = true;
  return r;
}

BackupParse ReadBackupFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Bad("cannot open it: " + ErrnoText());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Bad("cannot read it: " + ErrnoText());
  if (!S_ISREG(st.st_mode)) return Bad("it is not a regular file");
  if (st.st_size > static_cast<off_t>(kMaxBackupFileSize)) {
    return Bad("it is " + std::to_string(st.st_size) + " bytes long; a backup is about 9 KB");
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Bad("cannot read it: " + ErrnoText());
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxBackupFileSize) return Bad("it grew beyond the size of a backup");
  }
  return ParseBackup(text);
}

std::string WriteFileAtomically(const std::string& path, std::string_view content) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (target.filename().empty()) return path + " names a folder, not a file";
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file with mode 0600: the passwords are never readable by others, not
  // even for a moment.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return "cannot create a file in " + folder.string() + ": " + ErrnoText();
  auto fail = [&](const std::string& what) {
    const std::string why = what + ": " + ErrnoText();
    ::close(fd);
    ::unlink(temp.c_str());
    return why;
  };
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write " + temp);
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot write " + temp + " to the disk");
  if (::close(fd) != 0) {
    const std::string why = "cannot write " + temp + ": " + ErrnoText();
    ::unlink(temp.c_str());
    return why;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = "cannot rename " + temp + " to " + path + ": " + ErrnoText();
    ::unlink(temp.c_str());
    return why;
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string BackupFileName(std::int64_t imei, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::to_string(imei) + "-" + buf + ".json";
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  const QByteArray data(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<qsizetype>(bytes.size()));
  return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
}

}  // namespace wux::service
