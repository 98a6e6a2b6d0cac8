// The shop's questions to the service records, as the station window's History tab asks them:
// each is a query for the store and, where the store cannot say it in a query, which of the
// records found answer it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "records/record.hpp"
#include "records/records.hpp"

namespace wux::service {

enum class RecordsQuestion {
  Latest,             // the latest jobs, newest first
  Device,             // every job of one IMEI, newest first
  ServicedYesterday,  // the jobs of yesterday that ended ok (with the firmware they got)
  HeldBeforeChange,   // the jobs of one IMEI that changed something, with what it held before
  FailuresThisWeek,   // the failed and refused jobs since Monday, 00:00 local time
};

// How many records Latest asks for.
inline constexpr std::size_t kLatestRecords = 200;

// Whether the question is about one device: it needs its IMEI.
bool NeedsImei(RecordsQuestion question);

// The query that asks it: `imei` where NeedsImei(); the days count from `nowMs` (UTC ms), in
// local time.
RecordQuery QueryFor(RecordsQuestion question, const std::string& imei, std::int64_t nowMs);

// Whether a record the query found belongs to the answer.
bool Answers(RecordsQuestion question, const Record& record);

}  // namespace wux::service
