// The station's journal: one JSON object a finished job, one a line, appended to a file and
// flushed to disk as the job ends. It never holds a password.
#pragma once

#include <string>

#include "records/job_facts.hpp"

namespace wux::service {

// A journal line holds the facts of the job's record that the two share (records/job_facts.hpp);
// its outcome is the record's word: "ok", "failed", "refused" or "interrupted".
using JournalEntry = JobFacts;

class JobView;

// The entry of a job that has ended: the facts of its record (RecordOf()).
JournalEntry EntryFor(const JobView& job);

// The entry as one line of JSON (without the line end), in the journal's order: start, end,
// port, portAfter, identityWords, label, labelHex, imei, versionBefore, versionAfter, steps,
// stepRunning, outcome, reason, backupFile. Unknown values are null (FactJson()).
std::string JournalLine(const JournalEntry& entry);

class Journal {
 public:
  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens FILE for appending, creating it when missing; an existing journal is added to. Anything
  // but a regular file (a named pipe, a device, a folder) is refused at once.
  bool Open(const std::string& path, std::string* error);
  bool isOpen() const { return fd_ >= 0; }
  // Writes the entry's line and flushes it to disk (fsync). When that fails (a full disk) the
  // file is cut back to its size before, so that no fragment runs into the next entry.
  bool Append(const JournalEntry& entry, std::string* error);

 private:
  int fd_ = -1;
  std::string path_;
  bool lineOpen_ = false;  // the file ends in a line cut short: the next entry starts a new one
};

}  // namespace wux::service
