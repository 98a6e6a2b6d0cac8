// The station's journal: one JSON object a finished job, one a line, appended to a file and
// flushed to disk as the job ends. It never holds a password.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace wux::service {

struct JournalEntry {
  std::string start;  // UTC, ISO 8601 ("2026-12-16T05:30:00.123Z")
  std::string end;
  std::string port;       // where the job started
  std::string portAfter;  // where the device came back after its firmware; empty: not moved
  bool identified = false;
  std::array<std::uint32_t, 3> identityWords{};
  std::string label;  // device bytes
  std::string imei;   // decimal
  std::string versionBefore;
  std::string versionAfter;
  std::vector<std::string> steps;  // in the order done
  std::string stepRunning;         // the step running when the job ended; empty: none
  std::string outcome;             // "ok", "failed" or "interrupted"
  std::string reason;              // why, unless ok
  std::string backupFile;          // the backup's whole path, when one was written
};

class JobView;

// The entry of a job that has ended.
JournalEntry EntryFor(const JobView& job);

// The entry as one line of JSON (without the line end). Unknown values are null.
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
