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

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// What a file that is not a regular one is, for messages.
std::string FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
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
  return "identity " +
         IdentityWordsText(d.identityWords[0], d.identityWords[1], d.identityWords[2]) + ", IMEI " +
         std::to_string(d.imei);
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
  // O_NONBLOCK: a named pipe would otherwise hold the open until someone writes into it, deaf
  // to everything but a signal that ends the process. Whatever it is, it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Bad("cannot open it: " + ErrnoText());
  const Descriptor closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Bad("cannot read it: " + ErrnoText());
  if (!S_ISREG(st.st_mode)) {
    return Bad("it is not a regular file (it is " + FileKind(st.st_mode) + ")");
  }
  if (st.st_size > static_cast<off_t>(kMaxBackupFileSize)) {
    return Bad("it is " + std::to_string(st.st_size) + " bytes long; a backup is about 9 KB");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Bad("cannot read it: " + ErrnoText());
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

namespace {

// A folder to create files in. O_DIRECTORY refuses anything else at once, a named pipe too.
int OpenFolder(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
}

// 0 when all of `content` went to `fd`, otherwise errno.
int WriteAllTo(int fd, std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// ".<stem>.<six letters and digits>": a hidden name for a file on its way to its own name. The
// stem is cut so that the name stays within the 255 bytes a name may have.
std::string HiddenName(const std::string& stem) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string name = "." + stem.substr(0, 200) + ".";
  for (int i = 0; i < 6; ++i) name += kChars[pick(random)];
  return name;
}

constexpr int kHiddenNameTries = 100;

// A complete copy of a file's content, of mode 0600 and synced to the disk, in its folder but
// not yet under the name it is for.
//
// It is written as a file with no name at all (O_TMPFILE): a process that is killed, or a write
// that fails, leaves nothing behind, and the content gets its name only once it is whole. Only
// where the file system has no unnamed files is it written under a hidden name instead, which a
// process killed before the end leaves behind (mode 0600, so still closed to others).
class StagedFile {
 public:
  StagedFile(int dirFd, std::string folder, std::string stem)
      : dirFd_(dirFd), folder_(std::move(folder)), stem_(std::move(stem)) {}
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlinkat(dirFd_, temp_.c_str(), 0);
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Writes and syncs `content`. Empty when done, otherwise what failed.
  std::string Write(std::string_view content) {
    fd_ = ::openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // EOPNOTSUPP: a file system without unnamed files; EISDIR: a kernel that does not know them.
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
      for (int i = 0; i < kHiddenNameTries; ++i) {
        temp_ = HiddenName(stem_);
        fd_ = ::openat(dirFd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       0600);
        if (fd_ >= 0 || errno != EEXIST) break;
      }
      if (fd_ < 0) temp_.clear();
    }
    if (fd_ < 0) return "cannot create a file in " + folder_ + ": " + ErrnoText();
    // The umask may have taken bits from 0600; the passwords need exactly these, whatever it is.
    if (::fchmod(fd_, 0600) != 0) return "cannot create a file in " + folder_ + ": " + ErrnoText();
    if (const int err = WriteAllTo(fd_, content); err != 0) {
      return "cannot write a file in " + folder_ + ": " + std::strerror(err);
    }
    if (::fsync(fd_) != 0) {
      return "cannot write a file in " + folder_ + " to the disk: " + ErrnoText();
    }
    return {};
  }

  // Gives the file `name`, never in place of another: 0 when done, EEXIST when the name is
  // taken, otherwise errno.
  int LinkAs(const std::string& name) {
    if (!temp_.empty()) {
      return ::linkat(dirFd_, temp_.c_str(), dirFd_, name.c_str(), 0) == 0 ? 0 : errno;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    int err = errno;
    if (err == ENOENT) {
      // No /proc: the descriptor itself, which only a process allowed to search everywhere
      // (CAP_DAC_READ_SEARCH) may link.
      if (::linkat(fd_, "", dirFd_, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
      err = errno;
    }
    return err;
  }

  // Puts the file in place of `name`, replacing what is there at once: 0 when done, otherwise
  // errno.
  int ReplaceAs(const std::string& name) {
    if (!temp_.empty()) {
      if (::renameat(dirFd_, temp_.c_str(), dirFd_, name.c_str()) != 0) return errno;
      temp_.clear();
      return 0;
    }
    // A file with no name cannot be renamed over another, and a link never replaces one: it
    // takes a hidden name of its own, complete and synced, and is renamed over `name` at the
    // next call. A process killed between these two system calls leaves that hidden copy
    // behind (mode 0600); killed at any other moment it leaves nothing.
    std::string hidden;
    int err = EEXIST;
    for (int i = 0; i < kHiddenNameTries && err == EEXIST; ++i) {
      hidden = HiddenName(stem_);
      err = LinkAs(hidden);
    }
    if (err != 0) return err;
    if (::renameat(dirFd_, hidden.c_str(), dirFd_, name.c_str()) != 0) {
      err = errno;
      ::unlinkat(dirFd_, hidden.c_str(), 0);
      return err;
    }
    return 0;
  }

 private:
  int dirFd_;
  std::string folder_;  // for messages
  std::string stem_;    // the hidden name's stem
  int fd_ = -1;
  std::string temp_;  // the hidden name, where the file system has no unnamed files
};

// The time a backup records, for its file name; the current time when the text is not one.
std::chrono::system_clock::time_point CreatedTime(const std::string& created) {
  std::tm tm{};
  const char* end = ::strptime(created.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::chrono::system_clock::now();
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace

std::string WriteFileAtomically(const std::string& path, std::string_view content) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const std::string folder =
      target.has_parent_path() ? target.parent_path().string() : std::string(".");
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return path + " names a folder, not a file";
  const Descriptor dir(OpenFolder(folder));
  if (dir.fd < 0) return "cannot create a file in " + folder + ": " + ErrnoText();
  // Only a regular file is replaced: a named pipe or a device node (/dev/null, for root) is no
  // earlier backup, and must keep its place.
  struct stat st {};
  if (::fstatat(dir.fd, name.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode)) {
    return path + " is not a regular file (it is " + FileKind(st.st_mode) + ")";
  }
  StagedFile staged(dir.fd, folder, name);
  if (std::string error = staged.Write(content); !error.empty()) return error;
  if (const int err = staged.ReplaceAs(name); err != 0) {
    return "cannot put the new file in place of " + path + ": " + std::strerror(err);
  }
  // The new name reaches the disk with its folder.
  if (::fsync(dir.fd) != 0) {
    return path + " was written, but its folder could not be flushed to the disk: " + ErrnoText();
  }
  return {};
}

std::string WriteBackupFile(const std::string& path, const Backup& backup) {
  return WriteFileAtomically(path, BackupJson(backup));
}

std::string WriteBackupInto(const std::string& dir, const Backup& backup, std::string* path) {
  const Descriptor folder(OpenFolder(dir));
  if (folder.fd < 0) return "cannot create a file in " + dir + ": " + ErrnoText();
  StagedFile staged(folder.fd, dir, std::to_string(backup.device.imei));
  if (std::string error = staged.Write(BackupJson(backup)); !error.empty()) return error;
  const auto when = CreatedTime(backup.created);
  for (int copy = 1; copy <= kMaxBackupCopies; ++copy) {
    const std::string name = BackupFileName(backup.device.imei, when, copy);
    const std::string whole = (std::filesystem::path(dir) / name).string();
    const int err = staged.LinkAs(name);
    if (err == EEXIST) continue;
    if (err != 0) return "cannot name the file " + whole + ": " + std::strerror(err);
    *path = whole;
    if (::fsync(folder.fd) != 0) {
      return whole +
             " was written, but its folder could not be flushed to the disk: " + ErrnoText();
    }
    return {};
  }
  return "the names " + BackupFileName(backup.device.imei, when) + " to " +
         BackupFileName(backup.device.imei, when, kMaxBackupCopies) + " are all taken in " + dir;
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string BackupFileName(std::int64_t imei, std::chrono::system_clock::time_point when,
                           int copy) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  const std::string suffix = copy > 1 ? "-" + std::to_string(copy) : std::string();
  return std::to_string(imei) + "-" + buf + suffix + ".json";
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  const QByteArray data(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<qsizetype>(bytes.size()));
  return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
}

}  // namespace wux::service
