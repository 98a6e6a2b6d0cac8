// Records from files: the station's journal (one JSON object a job, see journal.hpp) and the
// JSON lines of records that could be stored nowhere (RecordJson()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"
#include "records/records.hpp"

namespace wux::service {

// A record from one line of a station journal. Its id is derived from the line's bytes, so the
// same line always gives the same record and importing it twice adds nothing.
std::optional<Record> RecordFromJournalLine(std::string_view line, std::string* error);

// The longest line read: a record line is a few kilobytes; anything longer is no record.
inline constexpr std::size_t kMaxImportLine = 1 << 20;

// The times a record may carry: from 2000 up to 2100 (UTC, milliseconds since 1970).
inline constexpr std::int64_t kEarliestRecordMs = 946684800000;  // 2000-01-01T00:00:00Z
inline constexpr std::int64_t kLatestRecordMs = 4102444800000;   // 2100-01-01T00:00:00Z

// What makes a record impossible (a time outside 2000-2100, an end before its start); empty when
// nothing does.
std::string ImpossibleRecordValue(const Record& record);

struct ImportResult {
  bool ok = false;           // the file was read and every readable line reached the store
  bool interrupted = false;  // a signal ended the import (`error` says where)
  bool notAFile = false;     // FILE is no regular file and was not read
  int records = 0;           // lines read as records
  int added = 0;             // records the store did not have yet
  int alreadyThere = 0;
  std::vector<std::string> skipped;  // "line 4: not a JSON object", for lines that are not records
  std::string error;                 // why the file or the store failed, when !ok
};

// Reads FILE (journal lines and record lines, mixed; empty lines are skipped) into the store,
// each record marked imported. "-" is standard input, whatever it is; any other FILE must be a
// regular file (a named pipe, a device or a folder is refused before anything is read). A line
// that is no record, holds an impossible value or runs over kMaxImportLine bytes is skipped and
// named in `skipped`; the others are stored, in batches of one transaction each. When
// `interruptFd` (the read end of the program's signal pipe) becomes readable, the import stops
// before the next batch.
ImportResult ImportRecordsFile(const std::string& path, RecordStore& store, int interruptFd = -1);

}  // namespace wux::service
