// wuxctl's questions to the service records: history, records, records import, records sync.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/records.hpp"
#include "records/records_keeper.hpp"

namespace wux::cli {

enum class RecordsAction { History, List, Import, Sync, OrderStatus };
enum class RecordsFormat { Text, Csv, Json };

struct RecordsOptions {
  RecordsAction action = RecordsAction::List;
  std::string url;                  // --records; empty: WUX_RECORDS, else the default database
  std::string file;                 // import: the journal; order status: the order's list
  wux::service::RecordQuery query;  // history: the IMEI; records: the filters
  RecordsFormat format = RecordsFormat::Text;
};

struct RecordsParse {
  bool isRecords =
      false;  // the command is history or records; the rest belongs to ParseArguments()
  bool ok = false;
  RecordsOptions options;
  std::string error;
};

// Parses the arguments when their command is history or records (in args.cpp). `nowMs` is the
// time that today and yesterday count from.
RecordsParse ParseRecordsArguments(const std::vector<std::string>& args, std::int64_t nowMs);

// The keeper of the records at `url` (empty: WUX_RECORDS, else the default) for a command that
// asks them; nothing when they cannot be opened or are off, which is then said on `err` (off:
// "there is nothing to `nothingTo`").
std::unique_ptr<wux::service::RecordKeeper> OpenRecordsToAsk(const std::string& url, std::FILE* err,
                                                             const char* nothingTo);

// Runs the command; returns the exit code. `terminal`: `out` is a terminal (an aligned table
// rather than one line a record).
// `interruptFd`: the read end of the program's signal pipe (SIGINT, SIGTERM), or -1; an import
// ends when it becomes readable.
int RunRecordsCommand(const RecordsOptions& options, std::FILE* out, std::FILE* err, bool terminal,
                      int interruptFd = -1);

}  // namespace wux::cli
