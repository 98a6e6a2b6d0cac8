// The records store on SQLite and PostgreSQL through Qt SQL.
#include "records/records.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devicedata/device_text.hpp"

namespace wux::service {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The columns of a record, in the order the statements below use them.
constexpr const char* kColumns =
    "id, start_ms, end_ms, program, program_version, station, operator, port, port_after, "
    "identity, imei, label, version_before, version_after, version_now, settings_base, asked, "
    "steps, step_at_end, outcome, reason, device_may_hold, image_major, image_size, "
    "image_sha256, networks_before, networks_after, changed_fields, sector_before_sha256, "
    "sector_written_sha256, backup_path, backup_sha256, imported, values_sha256, values_line";
constexpr int kColumnCount = 35;

// The schema; BLOB and BIGINT are spelled per database.
std::vector<std::string> SchemaStatements(bool postgres) {
  const std::string blob = postgres ? "BYTEA" : "BLOB";
  return {
      "CREATE TABLE wux_schema (version INTEGER NOT NULL, created_ms BIGINT NOT NULL, "
      "created_by TEXT)",
      "CREATE TABLE wux_records ("
      "id TEXT PRIMARY KEY, "
      "start_ms BIGINT NOT NULL, end_ms BIGINT NOT NULL, "
      "program TEXT, program_version TEXT, station TEXT, operator TEXT, "
      "port TEXT, port_after TEXT, "
      "identity TEXT, imei TEXT, label " +
          blob +
          ", version_before TEXT, version_after TEXT, "
          "version_now BIGINT, settings_base BIGINT, "
          "asked TEXT, steps TEXT, step_at_end TEXT, outcome TEXT NOT NULL, reason TEXT, "
          "device_may_hold TEXT, "
          "image_major INTEGER, image_size BIGINT, image_sha256 TEXT, "
          "networks_before TEXT, networks_after TEXT, changed_fields TEXT, "
          "sector_before_sha256 TEXT, sector_written_sha256 TEXT, "
          "backup_path TEXT, backup_sha256 TEXT, imported INTEGER, values_sha256 TEXT, "
          "values_line INTEGER)",
      // A device's history; what was done when; what failed when; a station's work.
      "CREATE INDEX wux_records_imei ON wux_records (imei, start_ms)",
      "CREATE INDEX wux_records_start ON wux_records (start_ms)",
      "CREATE INDEX wux_records_outcome ON wux_records (outcome, start_ms)",
      "CREATE INDEX wux_records_station ON wux_records (station, start_ms)",
  };
}

QVariant Text(const std::string& s) {
  if (s.empty()) return QVariant(QMetaType(QMetaType::QString));
  return QString::fromStdString(s);
}

QVariant Bytes(const std::string& s) {
  if (s.empty()) return QVariant(QMetaType(QMetaType::QByteArray));
  return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

QVariant Number(std::optional<std::int64_t> n) {
  if (!n) return QVariant(QMetaType(QMetaType::LongLong));
  return QVariant(static_cast<qlonglong>(*n));
}

std::string TextArrayJson(const std::vector<std::string>& items) {
  std::string json = "[";
  for (std::size_t i = 0; i < items.size(); ++i) json += (i ? ", " : "") + JsonText(items[i]);
  return json + "]";
}

std::vector<std::string> TextArrayFrom(const QString& json) {
  std::vector<std::string> out;
  // Written by TextArrayJson(): a JSON array of strings.
  const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
  for (const QJsonValue& v : doc.array()) out.push_back(v.toString().toStdString());
  return out;
}

std::string IdentityText(const Record& r) {
  if (!r.identified) return {};
  char words[32];
  std::snprintf(words, sizeof words, "%.8X %.8X %.8X", r.identityWords[0], r.identityWords[1],
                r.identityWords[2]);
  return words;
}

void BindRecord(QSqlQuery& q, const Record& r) {
  const std::string& now = r.versionAfter.empty() ? r.versionBefore : r.versionAfter;
  const std::optional<std::uint32_t> versionNow = VersionNumber(now);
  int i = 0;
  q.bindValue(i++, Text(r.id));
  q.bindValue(i++, QVariant(static_cast<qlonglong>(r.startMs)));
  q.bindValue(i++, QVariant(static_cast<qlonglong>(r.endMs)));
  q.bindValue(i++, Text(r.program));
  q.bindValue(i++, Text(r.programVersion));
  q.bindValue(i++, Text(r.station));
  q.bindValue(i++, Text(r.operatorName));
  q.bindValue(i++, Text(r.port));
  q.bindValue(i++, Text(r.portAfter));
  q.bindValue(i++, Text(IdentityText(r)));
  q.bindValue(i++, Text(r.imei));
  q.bindValue(i++, Bytes(r.label));
  q.bindValue(i++, Text(r.versionBefore));
  q.bindValue(i++, Text(r.versionAfter));
  q.bindValue(i++, versionNow ? Number(*versionNow) : Number(std::nullopt));
  q.bindValue(i++, r.settingsBase ? Number(*r.settingsBase) : Number(std::nullopt));
  q.bindValue(i++, Text(r.asked));
  q.bindValue(i++, Text(TextArrayJson(r.steps)));
  q.bindValue(i++, Text(r.stepAtEnd));
  q.bindValue(i++, Text(OutcomeText(r.outcome)));
  q.bindValue(i++, Text(r.reason));
  q.bindValue(i++, Text(r.deviceMayHold));
  q.bindValue(i++, r.image ? Number(r.image->major) : Number(std::nullopt));
  q.bindValue(i++,
              r.image ? Number(static_cast<std::int64_t>(r.image->size)) : Number(std::nullopt));
  q.bindValue(i++, Text(r.image ? r.image->sha256 : std::string()));
  q.bindValue(i++, Text(r.networksBefore ? NetworkTableText(*r.networksBefore) : std::string()));
  q.bindValue(i++, Text(r.networksAfter ? NetworkTableText(*r.networksAfter) : std::string()));
  q.bindValue(i++, Text(TextArrayJson(r.changedFields)));
  q.bindValue(i++, Text(r.sectorBeforeSha256));
  q.bindValue(i++, Text(r.sectorWrittenSha256));
  q.bindValue(i++, Text(r.backupPath));
  q.bindValue(i++, Text(r.backupSha256));
  q.bindValue(i++, QVariant(r.imported ? 1 : 0));
  q.bindValue(i++, Text(r.valuesSha256));
  q.bindValue(i++, r.valuesLine > 0 ? Number(r.valuesLine) : Number(std::nullopt));
}

std::string Str(const QVariant& v) {
  return v.isNull() ? std::string() : v.toString().toStdString();
}

Record RecordFromRow(const QSqlQuery& q) {
  Record r;
  int i = 0;
  r.id = Str(q.value(i++));
  r.startMs = q.value(i++).toLongLong();
  r.endMs = q.value(i++).toLongLong();
  r.program = Str(q.value(i++));
  r.programVersion = Str(q.value(i++));
  r.station = Str(q.value(i++));
  r.operatorName = Str(q.value(i++));
  r.port = Str(q.value(i++));
  r.portAfter = Str(q.value(i++));
  const std::string identity = Str(q.value(i++));
  if (identity.size() == 26) {
    r.identified = true;
    for (std::size_t w = 0; w < 3; ++w) {
      r.identityWords[w] =
          static_cast<std::uint32_t>(std::strtoul(identity.substr(w * 9, 8).c_str(), nullptr, 16));
    }
  }
  r.imei = Str(q.value(i++));
  const QByteArray label = q.value(i++).toByteArray();
  r.label.assign(label.constData(), static_cast<std::size_t>(label.size()));
  r.versionBefore = Str(q.value(i++));
  r.versionAfter = Str(q.value(i++));
  ++i;  // version_now: for queries only
  const QVariant base = q.value(i++);
  if (!base.isNull()) r.settingsBase = static_cast<std::uint32_t>(base.toLongLong());
  r.asked = Str(q.value(i++));
  r.steps = TextArrayFrom(q.value(i++).toString());
  r.stepAtEnd = Str(q.value(i++));
  r.outcome = OutcomeFromText(Str(q.value(i++))).value_or(RecordOutcome::Failed);
  r.reason = Str(q.value(i++));
  r.deviceMayHold = Str(q.value(i++));
  const QVariant major = q.value(i++);
  const QVariant size = q.value(i++);
  const std::string sha = Str(q.value(i++));
  if (!major.isNull()) {
    r.image = RecordImage{major.toInt(), static_cast<std::uint64_t>(size.toLongLong()), sha};
  }
  const std::string before = Str(q.value(i++));
  const std::string after = Str(q.value(i++));
  if (!before.empty()) r.networksBefore = NetworkTableFromText(before);
  if (!after.empty()) r.networksAfter = NetworkTableFromText(after);
  r.changedFields = TextArrayFrom(q.value(i++).toString());
  r.sectorBeforeSha256 = Str(q.value(i++));
  r.sectorWrittenSha256 = Str(q.value(i++));
  r.backupPath = Str(q.value(i++));
  r.backupSha256 = Str(q.value(i++));
  const QVariant imported = q.value(i++);  // null: stored by a program that did not know it
  r.imported = !imported.isNull() && imported.toInt() != 0;
  r.valuesSha256 = Str(q.value(i++));
  const QVariant valuesLine = q.value(i++);
  if (!valuesLine.isNull()) r.valuesLine = std::max(0, valuesLine.toInt());
  return r;
}

// %XX escapes undone, once; a % that starts no escape stays.
std::string PercentDecoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether `text` holds a URL whose user part carries a password (scheme://USER:PASSWORD@HOST).
bool UserPasswordIn(std::string_view text) {
  for (std::size_t at = text.find("://"); at != std::string_view::npos;
       at = text.find("://", at + 3)) {
    const std::size_t start = at + 3;
    const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t userEnd = authority.rfind('@');
    if (userEnd != std::string_view::npos &&
        authority.substr(0, userEnd).find(':') != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether `text` sets a password the way libpq reads one: "password=" or "sslpassword=" as an
// option of the URL or inside an option's value (a connection string given as dbname), in any
// case and with spaces before the =.
bool PasswordKeywordIn(std::string_view text) {
  const std::string lower = Lower(std::string(text));
  for (std::size_t at = lower.find("password"); at != std::string::npos;
       at = lower.find("password", at + 1)) {
    std::size_t after = at + 8;
    while (after < lower.size() && (lower[after] == ' ' || lower[after] == '\t')) ++after;
    if (after < lower.size() && lower[after] == '=') return true;
  }
  return false;
}

// The form a password takes in a records URL, for the refusal; nothing when it holds none.
// Escapes are undone as often as they nest (%253A is %3A is :).
const char* PasswordForm(std::string_view url) {
  std::string text(url);
  for (int round = 0; round < 8; ++round) {
    const std::size_t query = std::min(text.find_first_of("?#"), text.size());
    const std::size_t start = text.find("//") + 2;
    const std::size_t end = std::min(text.find('/', start), query);
    const std::string_view authority = std::string_view(text).substr(start, end - start);
    const std::size_t userEnd = authority.rfind('@');
    if (userEnd != std::string_view::npos &&
        authority.substr(0, userEnd).find(':') != std::string_view::npos) {
      return round == 0 ? "as USER:PASSWORD@HOST" : "as USER:PASSWORD@HOST, its colon escaped";
    }
    const std::string_view rest = std::string_view(text).substr(end);
    if (UserPasswordIn(rest)) return "in a URL inside one of its options";
    if (PasswordKeywordIn(rest)) return "as an option password= or sslpassword=";
    const std::string decoded = PercentDecoded(text);
    if (decoded == text) break;
    text = decoded;
  }
  return nullptr;
}

std::atomic<int> connectionCount{0};

class SqlRecordStore : public RecordStore {
 public:
  explicit SqlRecordStore(RecordsLocation location)
      : location_(std::move(location)),
        postgres_(location_.kind == RecordsLocation::Kind::Postgresql),
        connection_(QStringLiteral("wux-records-%1").arg(++connectionCount)) {}
  ~SqlRecordStore() override { Close(); }

  bool Open(std::string* error) override;
  bool isOpen() const override { return open_; }
  void Close() override;
  bool Insert(const std::vector<Record>& records, int* added, std::string* error) override;
  bool ForEach(const RecordQuery& query, const std::function<bool(const Record&)>& each,
               std::string* error) override;
  bool Remove(const std::vector<std::string>& ids, std::string* error) override;
  bool Count(std::int64_t* count, std::string* error) override;
  std::string Name() const override { return StoreName(location_); }

 private:
  // Runs `sql`; on failure fills `error` with what was being done and the database's words.
  bool Exec(QSqlQuery& q, const std::string& doing, std::string* error);
  bool Exec(const std::string& sql, const std::string& doing, std::string* error);
  bool Fail(const std::string& doing, const QSqlError& e, std::string* error);
  bool CheckSchema(std::string* error);
  bool AddLaterColumns(std::string* error);
  bool AddColumn(const std::string& name, const std::string& type, std::string* error);
  bool PrepareFile(std::string* error);

  RecordsLocation location_;
  bool postgres_;
  QString connection_;
  QSqlDatabase db_;
  bool open_ = false;
};

bool SqlRecordStore::Fail(const std::string& doing, const QSqlError& e, std::string* error) {
  // Driver texts run over several lines; one line reads better in a log.
  std::string words = e.text().simplified().toStdString();
  if (words.empty()) words = "no reason given";
  *error = Name() + ": " + doing + " failed: " + TerminalLine(words);
  return false;
}

bool SqlRecordStore::Exec(QSqlQuery& q, const std::string& doing, std::string* error) {
  if (q.exec()) return true;
  return Fail(doing, q.lastError(), error);
}

bool SqlRecordStore::Exec(const std::string& sql, const std::string& doing, std::string* error) {
  QSqlQuery q(db_);
  if (q.exec(QString::fromStdString(sql))) return true;
  return Fail(doing, q.lastError(), error);
}

// The file is made before SQLite opens it, so that it is 0600 from the start (SQLite gives its
// WAL and shared-memory files the database file's mode), in a folder made 0700.
bool SqlRecordStore::PrepareFile(std::string* error) {
  const std::filesystem::path path(location_.path);
  if (path.has_parent_path()) {
    std::string made = MakePrivateFolder(path.parent_path().string());
    if (!made.empty()) {
      *error = Name() + ": " + made;
      return false;
    }
  }
  const int fd = ::open(location_.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Name() + " cannot be opened: " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

bool SqlRecordStore::Open(std::string* error) {
  if (open_) return true;
  const QString driver = postgres_ ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
  if (!QSqlDatabase::isDriverAvailable(driver)) {
    *error = std::string("Qt's ") + (postgres_ ? "PostgreSQL" : "SQLite") +
             " driver is not installed, so " + Name() + " cannot be used: install the package " +
             (postgres_ ? "libqt6sql6-psql" : "libqt6sql6-sqlite");
    return false;
  }
  if (!postgres_ && !PrepareFile(error)) return false;
  db_ = QSqlDatabase::addDatabase(driver, connection_);
  if (postgres_) {
    if (!location_.host.empty()) db_.setHostName(QString::fromStdString(location_.host));
    if (location_.port) db_.setPort(location_.port);
    if (!location_.database.empty())
      db_.setDatabaseName(QString::fromStdString(location_.database));
    if (!location_.user.empty()) db_.setUserName(QString::fromStdString(location_.user));
    // No password is ever set: libpq takes it from ~/.pgpass, PGPASSFILE or a service file.
    // The driver passes the options to libpq separated by spaces.
    QString options = QStringLiteral("connect_timeout=2;application_name=wux");
    for (const auto& [key, value] : location_.options) {
      options +=
          QStringLiteral(";%1=%2").arg(QString::fromStdString(key), QString::fromStdString(value));
    }
    db_.setConnectOptions(options);
  } else {
    db_.setDatabaseName(QString::fromStdString(location_.path));
    // A database held by another writer is waited for at most this long.
    db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(location_.waitMs));
  }
  if (!db_.open()) {
    Fail(postgres_ ? "connecting" : "opening", db_.lastError(), error);
    Close();
    return false;
  }
  if (!postgres_) {
    // WAL lets the window, a station and single commands write at once; FULL syncs every
    // commit, so a record stored is a record kept.
    QSqlQuery q(db_);
    if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !q.next()) {
      Fail("reading it (is it damaged?)", q.lastError(), error);
      Close();
      return false;
    }
    if (!Exec("PRAGMA synchronous=FULL", "setting it up", error)) {
      Close();
      return false;
    }
  }
  if (!CheckSchema(error) || !AddLaterColumns(error)) {
    Close();
    return false;
  }
  open_ = true;
  return true;
}

bool SqlRecordStore::CheckSchema(std::string* error) {
  auto readVersion = [this](int* version, bool* exists, std::string* error) {
    QSqlQuery q(db_);
    const QString exists_sql =
        postgres_ ? QStringLiteral(
                        "SELECT 1 FROM information_schema.tables WHERE table_name = 'wux_schema' "
                        "AND table_schema = current_schema()")
                  : QStringLiteral(
                        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'wux_schema'");
    if (!q.exec(exists_sql)) return Fail("reading its schema", q.lastError(), error);
    *exists = q.next();
    if (!*exists) return true;
    if (!q.exec(QStringLiteral("SELECT MAX(version) FROM wux_schema"))) {
      return Fail("reading its schema version", q.lastError(), error);
    }
    *version = q.next() ? q.value(0).toInt() : 0;
    return true;
  };
  int version = 0;
  bool exists = false;
  if (!readVersion(&version, &exists, error)) return false;
  if (!exists) {
    // Made in one transaction; several programs starting at once make it once.
    if (!Exec(postgres_ ? "BEGIN" : "BEGIN IMMEDIATE", "creating its schema", error)) return false;
    if (postgres_ &&
        !Exec("SELECT pg_advisory_xact_lock(7308812161)", "creating its schema", error)) {
      Exec("ROLLBACK", "creating its schema", error);
      return false;
    }
    if (!readVersion(&version, &exists, error)) {
      std::string ignored;
      Exec("ROLLBACK", "creating its schema", &ignored);
      return false;
    }
    if (!exists) {
      for (const std::string& sql : SchemaStatements(postgres_)) {
        if (!Exec(sql, "creating its schema", error)) {
          std::string ignored;
          Exec("ROLLBACK", "creating its schema", &ignored);
          return false;
        }
      }
      QSqlQuery q(db_);
      q.prepare(QStringLiteral(
          "INSERT INTO wux_schema (version, created_ms, created_by) VALUES (?, ?, ?)"));
      q.addBindValue(kRecordsSchemaVersion);
      q.addBindValue(static_cast<qlonglong>(NowMs()));
      q.addBindValue(QStringLiteral("wux-tool"));
      if (!Exec(q, "creating its schema", error)) {
        std::string ignored;
        Exec("ROLLBACK", "creating its schema", &ignored);
        return false;
      }
      version = kRecordsSchemaVersion;
    }
    if (!Exec("COMMIT", "creating its schema", error)) return false;
  }
  if (version > kRecordsSchemaVersion) {
    *error = Name() + " has records schema version " + std::to_string(version) +
             ", newer than this program knows (" + std::to_string(kRecordsSchemaVersion) +
             "); it was left as it is. Use a newer wux-tool with it, or another store "
             "(--records URL).";
    return false;
  }
  if (version < 1) {
    *error = Name() + " has a wux_schema table without a version; it was left as it is.";
    return false;
  }
  return true;
}

// The columns `imported`, `values_sha256` and `values_line` came after the first schema: a store
// made before them gains them (null in the rows there). Programs that do not know them leave
// them null.
bool SqlRecordStore::AddLaterColumns(std::string* error) {
  return AddColumn("imported", "INTEGER", error) && AddColumn("values_sha256", "TEXT", error) &&
         AddColumn("values_line", "INTEGER", error);
}

bool SqlRecordStore::AddColumn(const std::string& name, const std::string& type,
                               std::string* error) {
  const std::string doing = "adding the column " + name;
  auto has = [this, &name](bool* found, std::string* error) {
    QSqlQuery q(db_);
    if (postgres_) {
      q.prepare(QStringLiteral(
          "SELECT 1 FROM information_schema.columns WHERE table_name = 'wux_records' AND "
          "column_name = ? AND table_schema = current_schema()"));
      q.bindValue(0, QString::fromStdString(name));
      if (!q.exec()) return Fail("reading its columns", q.lastError(), error);
      *found = q.next();
      return true;
    }
    if (!q.exec(QStringLiteral("PRAGMA table_info(wux_records)"))) {
      return Fail("reading its columns", q.lastError(), error);
    }
    *found = false;
    while (q.next()) *found = *found || q.value(1).toString().toStdString() == name;
    return true;
  };
  // Looked at first, so that a store that has it is never locked for the change.
  bool found = false;
  if (!has(&found, error)) return false;
  if (found) return true;
  if (postgres_) {
    return Exec("ALTER TABLE wux_records ADD COLUMN IF NOT EXISTS " + name + " " + type, doing,
                error);
  }
  // Another program may add it at the same moment: looked at again inside the write lock.
  if (!Exec("BEGIN IMMEDIATE", doing, error)) return false;
  std::string ignored;
  if (!has(&found, error)) {
    Exec("ROLLBACK", doing, &ignored);
    return false;
  }
  if (!found && !Exec("ALTER TABLE wux_records ADD COLUMN " + name + " " + type, doing, error)) {
    Exec("ROLLBACK", doing, &ignored);
    return false;
  }
  return Exec("COMMIT", doing, error);
}

void SqlRecordStore::Close() {
  open_ = false;
  if (!db_.isValid()) return;
  db_.close();
  db_ = QSqlDatabase();
  QSqlDatabase::removeDatabase(connection_);
}

bool SqlRecordStore::Insert(const std::vector<Record>& records, int* added, std::string* error) {
  *added = 0;
  if (!open_ && !Open(error)) return false;
  if (!db_.transaction()) return Fail("starting a transaction", db_.lastError(), error);
  QSqlQuery q(db_);
  QString placeholders;
  for (int i = 0; i < kColumnCount; ++i)
    placeholders += i ? QStringLiteral(", ?") : QStringLiteral("?");
  q.prepare(QStringLiteral("INSERT INTO wux_records (%1) VALUES (%2) ON CONFLICT (id) DO NOTHING")
                .arg(QLatin1String(kColumns), placeholders));
  for (const Record& r : records) {
    BindRecord(q, r);
    if (!q.exec()) {
      Fail("storing a record", q.lastError(), error);
      q.finish();
      db_.rollback();
      *added = 0;
      return false;
    }
    *added += q.numRowsAffected() > 0 ? 1 : 0;
  }
  q.finish();
  if (!db_.commit()) {
    Fail("storing a record", db_.lastError(), error);
    db_.rollback();
    *added = 0;
    return false;
  }
  return true;
}

bool SqlRecordStore::ForEach(const RecordQuery& query,
                             const std::function<bool(const Record&)>& each, std::string* error) {
  if (!open_ && !Open(error)) return false;
  QString sql = QStringLiteral("SELECT %1 FROM wux_records").arg(QLatin1String(kColumns));
  QStringList where;
  QVariantList values;
  if (query.sinceMs) {
    where << QStringLiteral("start_ms >= ?");
    values << QVariant(static_cast<qlonglong>(*query.sinceMs));
  }
  if (query.untilMs) {
    where << QStringLiteral("start_ms < ?");
    values << QVariant(static_cast<qlonglong>(*query.untilMs));
  }
  if (!query.imei.empty()) {
    where << QStringLiteral("imei = ?");
    values << QString::fromStdString(query.imei);
  }
  if (query.outcome) {
    where << QStringLiteral("outcome = ?");
    values << QString::fromLatin1(OutcomeText(*query.outcome));
  }
  if (query.versionBelow) {
    where << QStringLiteral("version_now < ?");
    values << QVariant(static_cast<qlonglong>(*query.versionBelow));
  }
  if (!query.station.empty()) {
    where << QStringLiteral("station = ?");
    values << QString::fromStdString(query.station);
  }
  if (!query.program.empty()) {
    where << QStringLiteral("program = ?");
    values << QString::fromStdString(query.program);
  }
  if (!where.isEmpty()) sql += QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
  sql += query.oldestFirst ? QStringLiteral(" ORDER BY start_ms, id")
                           : QStringLiteral(" ORDER BY start_ms DESC, id DESC");
  if (query.limit) sql += QStringLiteral(" LIMIT %1").arg(query.limit);
  QSqlQuery q(db_);
  q.setForwardOnly(true);
  q.prepare(sql);
  for (const QVariant& v : values) q.addBindValue(v);
  if (!Exec(q, "finding records", error)) return false;
  while (q.next()) {
    if (!each(RecordFromRow(q))) return true;
  }
  if (q.lastError().isValid()) return Fail("reading records", q.lastError(), error);
  return true;
}

bool SqlRecordStore::Remove(const std::vector<std::string>& ids, std::string* error) {
  if (!open_ && !Open(error)) return false;
  if (!db_.transaction()) return Fail("starting a transaction", db_.lastError(), error);
  QSqlQuery q(db_);
  q.prepare(QStringLiteral("DELETE FROM wux_records WHERE id = ?"));
  for (const std::string& id : ids) {
    q.bindValue(0, QString::fromStdString(id));
    if (!q.exec()) {
      Fail("removing a record", q.lastError(), error);
      q.finish();
      db_.rollback();
      return false;
    }
  }
  q.finish();
  if (!db_.commit()) {
    Fail("removing records", db_.lastError(), error);
    db_.rollback();
    return false;
  }
  return true;
}

bool SqlRecordStore::Count(std::int64_t* count, std::string* error) {
  *count = 0;
  if (!open_ && !Open(error)) return false;
  QSqlQuery q(db_);
  if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM wux_records"))) {
    return Fail("counting records", q.lastError(), error);
  }
  if (q.next()) *count = q.value(0).toLongLong();
  return true;
}

std::string Home() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}

}  // namespace

bool RecordStore::Find(const RecordQuery& query, std::vector<Record>* found, std::string* error) {
  found->clear();
  return ForEach(
      query,
      [found](const Record& r) {
        found->push_back(r);
        return true;
      },
      error);
}

LocationParse ParseRecordsUrl(std::string_view url) {
  LocationParse result;
  RecordsLocation& l = result.location;
  l.url = std::string(url);
  auto fail = [&result](std::string why) {
    result.ok = false;
    result.error = std::move(why);
    return result;
  };
  if (url == "none") {
    l.kind = RecordsLocation::Kind::None;
    result.ok = true;
    return result;
  }
  if (StartsWith(url, "sqlite:")) {
    l.kind = RecordsLocation::Kind::Sqlite;
    l.path = std::string(url.substr(7));
    if (StartsWith(l.path, "//")) l.path = l.path.substr(2);  // sqlite:///var/wux.sqlite
    if (l.path.empty())
      return fail("sqlite: needs the database file's path, such as sqlite:records.sqlite");
    result.ok = true;
    return result;
  }
  if (StartsWith(url, "postgresql://") || StartsWith(url, "postgres://")) {
    l.kind = RecordsLocation::Kind::Postgresql;
    // A password in any spelling is refused before anything else looks at the URL, and neither
    // it nor the URL that held it is said again.
    if (const char* form = PasswordForm(url)) {
      l.url.clear();
      return fail(std::string("a password does not belong in the records URL (") + form +
                  "; everyone on this machine can read a command line): put it in ~/.pgpass or "
                  "the file PGPASSFILE names, and give postgresql://USER@HOST/DBNAME");
    }
    const QUrl parsed(QString::fromStdString(std::string(url)), QUrl::StrictMode);
    if (!parsed.isValid() || !parsed.password().isEmpty()) {
      return fail(
          "the records URL is not a valid postgresql:// URL: give postgresql://USER@HOST/DBNAME, "
          "postgresql://USER@HOST:PORT/DBNAME or postgresql:///DBNAME?service=NAME");
    }
    l.user = parsed.userName().toStdString();
    l.host = parsed.host().toStdString();
    l.port = parsed.port(0);
    QString path = parsed.path();
    if (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
    if (path.contains(QLatin1Char('/')))
      return fail("the records URL names more than one database");
    l.database = path.toStdString();
    const QUrlQuery query(parsed);
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
      const bool plain =
          !key.isEmpty() &&
          std::all_of(key.begin(), key.end(),
                      [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }) &&
          !value.contains(QLatin1Char(' ')) && !value.contains(QLatin1Char(';')) &&
          !value.contains(QLatin1Char('\''));
      if (!plain) {
        return fail("the records URL's option " + TerminalLine(key.toStdString()) +
                    " has a value with a space, a ; or a quote, which cannot be passed on");
      }
      l.options.emplace_back(key.toStdString(), value.toStdString());
    }
    result.ok = true;
    return result;
  }
  // Not repeated: it may hold a password typed in the wrong place.
  return fail("the records URL is none of sqlite:PATH, postgresql://USER@HOST/DBNAME or none");
}

std::string RecordsFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::string base = data && *data == '/' ? std::string(data) : Home() + "/.local/share";
  return base + "/wux";
}

std::string DefaultRecordsPath() {
  return RecordsFolder() + "/records.sqlite";
}

std::string SpoolPath() {
  return RecordsFolder() + "/spool.sqlite";
}

std::string ChooseRecordsUrl(const std::string& given) {
  if (!given.empty()) return given;
  const char* env = std::getenv("WUX_RECORDS");
  if (env && *env) return env;
  return "sqlite:" + DefaultRecordsPath();
}

std::string MakePrivateFolder(const std::string& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  const std::filesystem::path path(folder);
  if (path.has_parent_path() && path.parent_path() != path) {
    std::string parent = MakePrivateFolder(path.parent_path().string());
    if (!parent.empty()) return parent;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot make the folder " + EscapeDeviceText(folder) + ": " + std::strerror(errno);
  }
  return {};
}

std::string StoreName(const RecordsLocation& location) {
  switch (location.kind) {
    case RecordsLocation::Kind::Postgresql:
      return "the records server " + EscapeDeviceText(location.url);
    case RecordsLocation::Kind::Sqlite:
      return "the records database " + EscapeDeviceText(location.path);
    case RecordsLocation::Kind::None:
      break;
  }
  return "no records store";
}

std::unique_ptr<RecordStore> MakeRecordStore(const RecordsLocation& location) {
  if (location.kind == RecordsLocation::Kind::None) return nullptr;
  return std::make_unique<SqlRecordStore>(location);
}

}  // namespace wux::service
