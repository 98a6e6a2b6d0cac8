// wuxctl station: the station of the service layer, shown on a terminal or in a log.
//
// On a terminal each running job has a live line (port, IMEI, step, a progress bar during
// uploads) below the lines that stay; elsewhere only the lines that stay, one a step. Every
// job that ends leaves one result line; the journal, when asked for, gets one JSON line a job.
#pragma once

#include <cstdio>
#include <string>

#include "cli/cli.hpp"
#include "cli/live_lines.hpp"
#include "service/journal.hpp"
#include "service/station.hpp"

namespace wux::cli {

class StationPrinter : public service::StationObserver {
 public:
  // `live`: draw live lines on `out` (a terminal of `width` columns).
  StationPrinter(std::FILE* out, bool live, int width);

  // Appends every counted job to `journal`; a failed append is said and fails the run.
  void setJournal(service::Journal* journal) { journal_ = journal; }
  bool journalFailed() const { return journalFailed_; }
  // A line of its own among the station's lines (a record that was not stored).
  void Say(const std::string& line) { lines_.Print(line); }
  // Quiet: no line a finished step, only the line of every finished job (and notes).
  void setQuiet(bool quiet) { quiet_ = quiet; }

  void Watching(const std::vector<std::string>& globs) override;
  void Stopping() override;
  void StationEnded(const service::StationCounts& counts, bool interrupted) override;
  void JobStarted(const service::JobView& job) override;
  void StepDone(const service::JobView& job, service::Step step, const std::string& line) override;
  void Progress(const service::JobView& job, unsigned position, unsigned max) override;
  void Notice(const service::JobView& job, const std::string& text) override;
  void JobEnded(const service::JobView& job) override;

 private:
  std::string LiveText(const service::JobView& job) const;

  LiveLines lines_;
  service::Journal* journal_ = nullptr;
  bool journalFailed_ = false;
  bool quiet_ = false;
};

// "600000000000001" once identified, "-" before.
std::string ImeiText(const service::JobView& job);
// The version after a firmware upload, else the version before, "-" while unknown.
std::string VersionText(const service::JobView& job);

// `wuxctl station`: runs the station on the current QCoreApplication.
int RunStation(const Options& options, std::FILE* out, std::FILE* err, int interruptFd);

}  // namespace wux::cli
