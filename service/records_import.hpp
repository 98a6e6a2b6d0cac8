// Records from files: the station's journal (one JSON object a job, see journal.hpp) and the
// JSON lines of records that could be stored nowhere (RecordJson()).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/record.hpp"
#include "service/records.hpp"

namespace wux::service {

// A record from one line of a station journal. Its id is derived from the line's bytes, so the
// same line always gives the same record and importing it twice adds nothing.
std::optional<Record> RecordFromJournalLine(std::string_view line, std::string* error);

struct ImportResult {
  bool ok = false;  // the file was read and every readable line reached the store
  int records = 0;  // lines read as records
  int added = 0;    // records the store did not have yet
  int alreadyThere = 0;
  std::vector<std::string> skipped;  // "line 4: not a JSON object", for lines that are not records
  std::string error;                 // why the file or the store failed, when !ok
};

// Reads FILE (journal lines and record lines, mixed; empty lines are skipped) into the store.
ImportResult ImportRecordsFile(const std::string& path, RecordStore& store);

}  // namespace wux::service
