// A delivery report's content: the records of a time span or an order, one line a device (its
// last job), the failures with their reasons, and the counts its chart shows. Plain data; the
// texts are escaped device text, ready to be shown.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace wux::report {

// An order: the IMEIs a customer handed in, from a file of one IMEI a line or a CSV whose first
// column is the IMEI. Blank lines and lines starting with # are skipped, and so is a header line
// whose first column is not digits (such as "imei,customer").
struct OrderParse {
  bool ok = false;
  std::vector<std::string> imeis;  // in the file's order, each once
  std::string error;               // what is wrong and where, when !ok
};
OrderParse ParseOrder(std::string_view text);
// Reads FILE (a regular file of at most 4 MiB) and parses it.
OrderParse ReadOrderFile(const std::string& path);

// One device of the report: its last job in the span, and how many jobs it had.
struct DeviceLine {
  std::string imei;                      // escaped; "-" when the job identified no device
  std::string versionBefore;             // escaped; "-" when none
  std::string versionAfter;              // escaped; the version before when no firmware changed it
  std::vector<std::string> networksSet;  // the SSIDs in use after a write, escaped; empty: none
  bool wroteNetworks = false;            // the job wrote the networks
  std::string result;                    // "ok", "failed", "refused", "interrupted"
  bool ok = false;
  std::string reason;  // why, for a job that did not end ok (the failures tell the rest)
  std::string when;    // when the last job ended, local time
  std::string station;
  std::string operatorName;
  int jobs = 0;
};

// One job that did not end ok.
struct FailureLine {
  std::string when;
  std::string imei;
  std::string port;
  std::string result;
  std::string reason;
};

struct Delivery {
  std::string shop;   // as given; may be empty
  std::string scope;  // what the report covers: "order orders.csv", "2026-12-16 to ..."
  std::string made;   // when it was made, local time
  std::vector<std::string> stations;     // every station of the jobs, escaped, each once
  std::vector<std::string> operators;    // likewise
  std::vector<DeviceLine> devices;       // in the order's order, else by the first job's start
  std::vector<std::string> notServiced;  // IMEIs of the order with no job in the records
  std::vector<FailureLine> failures;     // every job that did not end ok, oldest first
  int jobs = 0;
  int devicesOk = 0;
  // The chart: the devices done (last job ended) per local hour, ok and not, keyed by the hour's
  // start (UTC ms); and the last jobs' results by reason ("ok" for those that ended ok).
  std::map<std::int64_t, std::pair<int, int>> perHour;
  std::vector<std::pair<std::string, int>> byReason;  // most first
};

// The report of `records` (any order). With an order, only its IMEIs' jobs count, and its IMEIs
// without one are listed as not serviced. `nowMs` is when the report is made.
Delivery MakeDelivery(const std::vector<service::Record>& records,
                      const std::optional<std::vector<std::string>>& order, std::string shop,
                      std::string scope, std::int64_t nowMs);

// The hour's start (UTC ms) in local time of a UTC ms time.
std::int64_t LocalHourStart(std::int64_t ms);

// The devices done as the chart shows them: per hour for up to two days, per day for up to
// two months, else per week (from Monday), every bucket from the first to the last, empty ones
// too, so that a quiet time shows as one.
struct DoneBucket {
  std::string label;  // "06:00" ("12-16 06:00" over more than a day), "12-16", "week of 12-14"
  int ok = 0;
  int notOk = 0;
};
struct DoneChart {
  std::string unit;  // "hour", "day", "week"
  std::vector<DoneBucket> buckets;
};
DoneChart DoneByTime(const Delivery& delivery);

}  // namespace wux::report
