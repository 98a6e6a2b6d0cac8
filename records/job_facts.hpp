// The facts of one job that its journal line and its record both hold, and the one JSON form of
// each. The station's journal line and the service record write them each in its own documented
// order and under its own names (the journal's "stepRunning" and "backupFile" are the record's
// "stepAtEnd" and "backupPath"), but every value comes from FactJson(), and a job's journal line
// is made from its record (FactsOf()): the two cannot disagree on the same job.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace wux::service {

struct JobFacts {
  std::string start;  // UTC, ISO 8601 ("2026-12-16T05:30:00.123Z")
  std::string end;
  std::string port;       // where the job started
  std::string portAfter;  // where the device came back after its firmware; empty: not moved
  bool identified = false;
  std::array<std::uint32_t, 3> identityWords{};  // the payload's order: the first word first
  std::string label;                             // device bytes
  std::string imei;                              // decimal
  std::string versionBefore;
  std::string versionAfter;
  std::vector<std::string> steps;  // in the order done
  std::string stepRunning;         // the step running when the job ended; empty: none
  std::string outcome;             // "ok", "failed", "refused" or "interrupted"
  std::string reason;              // why, unless ok
  std::string backupFile;          // the backup's whole path, when one was written
  std::string valuesSha256;        // the run's values list (its file's sha256); empty: none
  int valuesLine = 0;              // the device's line in it; 0: not on it, or none
  bool operator==(const JobFacts&) const = default;
};

// One fact, as a field of either form.
enum class Fact {
  Start,
  End,
  Port,
  PortAfter,
  IdentityWords,  // three strings of 8 hex digits
  Label,          // the label as text
  LabelHex,       // its exact bytes
  Imei,
  VersionBefore,
  VersionAfter,
  Steps,
  StepRunning,
  Outcome,
  Reason,
  BackupFile,
  ValuesSha256,
  ValuesLine,  // a number, or null
};

// The JSON value of one fact. What is not known is null: the identity of a device that never
// identified, a version not read, a step, reason or backup there was none of. The label of a
// device that identified is text even when it is empty.
std::string FactJson(const JobFacts& facts, Fact fact);

// The facts a record holds: its times as UTC text, its outcome as its word.
JobFacts FactsOf(const Record& record);

}  // namespace wux::service
