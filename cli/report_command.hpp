// wuxctl report: the delivery report of an order or a time span, as a PDF. It opens no port.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "records/records.hpp"

namespace wux::cli {

struct ReportOptions {
  std::string file;                 // the PDF to write
  std::string url;                  // --records; empty: WUX_RECORDS, else the default database
  std::string order;                // --order FILE; empty: none
  std::string shop;                 // --shop
  wux::service::RecordQuery query;  // --since, --until, --station
  std::string sinceText;            // as given, for the report's head
  std::string untilText;
};

struct ReportParse {
  bool isReport = false;  // the command is report; the rest belongs to ParseArguments()
  bool ok = false;
  ReportOptions options;
  std::string error;
};

// Parses the arguments when their command is report. `nowMs` is the time that today and
// yesterday count from.
ReportParse ParseReportArguments(const std::vector<std::string>& args, std::int64_t nowMs);

// Writes the report; returns the exit code. Needs a QGuiApplication.
int RunReportCommand(const ReportOptions& options, std::FILE* out, std::FILE* err,
                     std::int64_t nowMs);

// Whether the arguments' command is report (the program then needs a QGuiApplication).
bool IsReportCommand(const std::vector<std::string>& args);

}  // namespace wux::cli
