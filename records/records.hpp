// Where service records live, and the store that keeps and finds them.
//
// A store is a database reached through Qt SQL: an SQLite file on this machine (the default,
// $XDG_DATA_HOME/wux/records.sqlite) or a PostgreSQL server that several stations share. It is
// chosen by a URL:
//   sqlite:PATH
//   postgresql://USER@HOST[:PORT]/DBNAME[?OPTION=VALUE&...]   (libpq options: sslmode, service...)
//   none
// A PostgreSQL password never appears in the URL: libpq finds it where it always does (~/.pgpass,
// PGPASSFILE, a service file), so it is on no command line and in no process list.
//
// The program creates the schema on first use. The schema carries its version; a database whose
// schema is newer than the program knows is refused and never altered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace wux::service {

// The schema this program writes and reads.
inline constexpr int kRecordsSchemaVersion = 1;

struct RecordsLocation {
  enum class Kind { None, Sqlite, Postgresql };
  Kind kind = Kind::None;
  std::string url;  // as given; never holds a password
  // sqlite: the file, and how long to wait for another writer that holds it.
  std::string path;
  int waitMs = 1000;
  // postgresql: empty fields are left to libpq's defaults; port 0 is the default port.
  std::string user;
  std::string host;
  int port = 0;
  std::string database;
  std::vector<std::pair<std::string, std::string>> options;  // libpq connection options
};

struct LocationParse {
  bool ok = false;
  RecordsLocation location;
  std::string error;  // what is wrong with the URL, when !ok (never repeats a password)
};

LocationParse ParseRecordsUrl(std::string_view url);

// $XDG_DATA_HOME/wux, or ~/.local/share/wux when XDG_DATA_HOME is not set.
std::string RecordsFolder();
// RecordsFolder()/records.sqlite.
std::string DefaultRecordsPath();
// RecordsFolder()/spool.sqlite: where records wait that their store could not take.
std::string SpoolPath();
// The URL to use: `given` (--records) when not empty, else WUX_RECORDS, else
// "sqlite:" + DefaultRecordsPath().
std::string ChooseRecordsUrl(const std::string& given);

// Creates `folder` and any missing parent with mode 0700. Empty when done, else why not.
std::string MakePrivateFolder(const std::string& folder);

// What to find. Every given condition must hold.
struct RecordQuery {
  std::optional<std::int64_t> sinceMs;  // start >= since (UTC ms)
  std::optional<std::int64_t> untilMs;  // start < until
  std::string imei;
  std::optional<RecordOutcome> outcome;
  std::optional<std::uint32_t> versionBelow;  // the version the device holds now (after, else
                                              // before) is below this VersionNumber()
  std::string station;
  std::string program;
  std::size_t limit = 0;     // 0: all
  bool oldestFirst = false;  // default newest first
};

// One database of records. Not thread-safe: use a store from the thread that opened it.
class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // Connects, creating the database file and the schema when missing. A newer schema, a
  // damaged file or a server that cannot be reached gives false and why.
  virtual bool Open(std::string* error) = 0;
  virtual bool isOpen() const = 0;
  // Drops the connection; the next Open() makes a new one.
  virtual void Close() = 0;
  // Stores the records in one transaction. An id the store already holds is left as it is (the
  // id decides: a record is never stored twice). `added` counts the records that were new.
  virtual bool Insert(const std::vector<Record>& records, int* added, std::string* error) = 0;
  // Calls `each` with every record found, in order, without holding them all; `each` returns
  // false to stop.
  virtual bool ForEach(const RecordQuery& query, const std::function<bool(const Record&)>& each,
                       std::string* error) = 0;
  bool Find(const RecordQuery& query, std::vector<Record>* found, std::string* error);
  virtual bool Remove(const std::vector<std::string>& ids, std::string* error) = 0;
  virtual bool Count(std::int64_t* count, std::string* error) = 0;
  // "the records database /home/ann/.local/share/wux/records.sqlite",
  // "the records server postgresql://wux@shop/wux": for messages.
  virtual std::string Name() const = 0;
};

// "the records database PATH" or "the records server URL": for messages.
std::string StoreName(const RecordsLocation& location);

// A store for the location, not yet open; nothing for Kind::None.
std::unique_ptr<RecordStore> MakeRecordStore(const RecordsLocation& location);

}  // namespace wux::service
