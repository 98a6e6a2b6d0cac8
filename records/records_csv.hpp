// Service records as CSV, for a spreadsheet: one header line, then one line a record. Device
// text is escaped as everywhere it is shown; a field that a spreadsheet would take for a formula
// is kept as text. The identity words are in the column identity as the log's "Id:" line gives
// them, the third word first.
#pragma once

#include <string>
#include <vector>

#include "records/record.hpp"

namespace wux::service {

// The header line: id,start,end,station,operator,...,backup_path (no line end).
std::string RecordsCsvHeader();
// One record's line (no line end).
std::string RecordCsvLine(const Record& record);

// One field as CSV takes it: quoted when it must be, and prefixed with ' when it starts with a
// character a spreadsheet reads as a formula (= + - @).
std::string CsvField(std::string text);

}  // namespace wux::service
