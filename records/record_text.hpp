// A record's fields as a person reads them: the same words in wuxctl's history and records and in
// the station window's History tab. Every text that came from a device (or from a file that was
// imported) is escaped, so that none of it can act on a terminal.
#pragma once

#include <string>

#include "records/record.hpp"

namespace wux::service {

// When the job started, in local time with its offset: "2026-12-16 06:30:00 +01:00".
std::string RecordWhenText(const Record& record);

// The version the device reported, and the one it came back with when that differs:
// "5.2.0.17", "5.2.0.17 → 5.3.0.1"; empty when the record holds none.
std::string RecordVersionText(const Record& record);

// Why a job did not end ok, with what the device may hold after it: "the device gave no answer;
// a partial firmware image; flash it again". An interrupted job whose reason is what the device
// may hold says it once. Empty for an ok job without a reason.
std::string RecordReasonText(const Record& record);

// What the device held before the job: its version and the SSIDs of the networks in use,
// "version 5.2.0.17; networks: "Old-Net", "Café"" ("version -" when none was reported; no
// networks part when the job read no settings).
std::string RecordHeldBeforeText(const Record& record);

// "-" for an empty text: a column that has nothing to show.
std::string OrDash(const std::string& text);

}  // namespace wux::service
